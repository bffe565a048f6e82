// skftool as a user runs it: the program with its arguments, its output and
// its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/skftool_runner.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using skftool_run::run_result;

// A scratch directory for one test: TMPDIR of the runs (so that leftovers of
// --virtual would show), an empty private bus and room for files.
class SkftoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = root_ / "tmp";
    fs::create_directory(tmp_);
    bus_ = scratch_.private_subdir("bus");
  }

  // Runs skftool with the arguments; stdout and stderr are kept apart.
  // Without --virtual skftool sees the private bus, with nothing on it.
  run_result run(const std::vector<std::string>& args) {
    return skftool_run::run_direct(args, root_, tmp_, bus_);
  }

  bool tmp_is_empty() const { return fs::is_empty(tmp_); }

  skf::test::temp_dir scratch_{"skftooltest"};
  fs::path root_ = scratch_.path(), tmp_, bus_;
};

// The value of "key:   value" in info's output.
std::string info_value(const std::string& out, const std::string& key) {
  std::smatch m;
  std::regex re("(^|\n)" + key + ": +([^\n]*)");
  if (!std::regex_search(out, m, re)) return "<missing>";
  return m[2];
}

bool is_lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

TEST_F(SkftoolTest, ListAndInfoOfTheVirtualToken) {
  auto r = run({"--virtual", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "VToken-VIRT0001\thid\n");
  EXPECT_EQ(r.err, "");

  r = run({"--virtual", "--virtual-tokens", "2", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "VToken-VIRT0001\thid\nVToken-VIRT0002\thid\n");

  for (const char* report : {"large", "chunked", "feature"}) {
    r = run({"--virtual", "--virtual-report", report, "info"});
    EXPECT_EQ(r.status, 0) << report << ": " << r.err;
    EXPECT_EQ(info_value(r.out, "name"), "VToken-VIRT0001") << report;
    EXPECT_EQ(info_value(r.out, "serial number"), "VIRT0001") << report;
    EXPECT_EQ(info_value(r.out, "manufacturer"), "skf virtual token") << report;
    EXPECT_EQ(info_value(r.out, "max buffer size"), "992 bytes") << report;
    EXPECT_EQ(info_value(r.out, "max ECC buffer size"), "923 bytes") << report;
    std::string hw = info_value(r.out, "hardware serial");
    EXPECT_EQ(hw.size(), 32u) << report;
    EXPECT_TRUE(is_lower_hex(hw)) << hw;
  }
  // The second token by name.
  r = run({"--virtual", "--virtual-tokens", "2", "--dev", "VToken-VIRT0002", "info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(info_value(r.out, "serial number"), "VIRT0002");
  // Every run removed its temporary bus and store.
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SkftoolTest, RandomBytesInHexOrToAFile) {
  auto a = run({"--virtual", "random", "2500"});
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(a.out.size(), 5001u);
  EXPECT_EQ(a.out.back(), '\n');
  a.out.pop_back();
  EXPECT_TRUE(is_lower_hex(a.out));
  auto b = run({"--virtual", "random", "2500"});
  ASSERT_EQ(b.status, 0) << b.err;
  b.out.pop_back();
  EXPECT_NE(a.out, b.out);

  std::string file = (root_ / "random.bin").string();
  auto c = run({"--virtual", "random", "--out", file, "100"});
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(fs::file_size(file), 100u);
}

TEST_F(SkftoolTest, LabelIsKeptInAStoreAcrossRuns) {
  std::string store = (root_ / "store").string();
  auto r = run({"--virtual", "--virtual-store", store, "label", "cli label"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run({"--virtual", "--virtual-store", store, "info"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(info_value(r.out, "label"), "cli label");
  // Without the store each run starts from a fresh token.
  r = run({"--virtual", "info"});
  EXPECT_EQ(info_value(r.out, "label"), "VToken");
  // 31 characters go; 32 are refused before anything is sent.
  r = run({"--virtual", "--virtual-store", store, "label", std::string(31, 'x')});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"--virtual", "--virtual-store", store, "label", std::string(32, 'x')});
  EXPECT_EQ(r.status, 2);
  r = run({"--virtual", "--virtual-store", store, "info"});
  EXPECT_EQ(info_value(r.out, "label"), std::string(31, 'x'));
}

TEST_F(SkftoolTest, FailuresHaveTheirExitStatusAndNamedStatusCodes) {
  struct row {
    std::vector<std::string> args;
    int status;
    const char* err;  // text stderr must hold
  } rows[] = {
      {{}, 2, "usage:"},
      {{"--virtual"}, 2, "usage:"},
      {{"--virtual", "frobnicate"}, 2, "unknown command"},
      {{"--bogus", "list"}, 2, "unknown option"},
      {{"--virtual", "random"}, 2, "usage: skftool [options] random"},
      {{"--virtual", "random", "0"}, 2, "N must be"},
      {{"--virtual", "random", "12x"}, 2, "N must be"},
      {{"--virtual", "list", "extra"}, 2, "no arguments"},
      {{"--virtual-report", "large", "list"}, 2, "need --virtual"},
      {{"--virtual", "--virtual-report", "tiny", "list"}, 2, "unknown report class"},
      {{"--virtual", "--dev", "nope", "info"}, 1, "SAR_DEVICE_REMOVED (0x0A000023)"},
      // No token on the (empty) bus.
      {{"info"}, 1, "no token found"},
      {{"random", "8"}, 1, "no token found"},
  };
  for (const auto& r : rows) {
    std::string line;
    for (const auto& a : r.args) line += a + " ";
    auto got = run(r.args);
    EXPECT_EQ(got.status, r.status) << line << "\n" << got.err;
    EXPECT_NE(got.err.find(r.err), std::string::npos) << line << "\n" << got.err;
  }
  // An empty bus is an empty list, not a failure.
  auto got = run({"list"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(SkftoolTest, HelpListsTheOptionsAndCommands) {
  auto r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* s :
       {"--dev NAME", "--virtual", "--trace FILE", "list", "info", "random", "label"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s;
  r = run({"random", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: skftool [options] random [--out FILE] N"), std::string::npos);
}
