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
      {{"--bogus", "list"}, 2, "not expected: --bogus"},
      {{"--virtual", "random"}, 2, "usage: skftool random [options] N"},
      {{"--virtual", "random", "0"}, 2, "not in range 1 to 1048576"},
      {{"--virtual", "random", "12x"}, 2, "not in range 1 to 1048576"},
      {{"--virtual", "list", "extra"}, 2, "not expected: extra"},
      {{"--virtual-report", "large", "list"}, 2, "requires --virtual"},
      {{"--virtual", "--virtual-report", "tiny", "list"}, 2, "tiny not in {large,chunked,feature}"},
      {{"--virtual", "--dev", "nope", "info"}, 1, "no token named \"nope\"; present: VToken-VIRT0001"},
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
  EXPECT_NE(r.out.find("usage: skftool random [options] N"), std::string::npos);
  EXPECT_NE(r.out.find("--out FILE"), std::string::npos);
  // A family's help lists its commands; a command's shows its defaults and
  // warns about PINs on the command line.
  r = run({"app", "--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* s : {"usage: skftool app [options] COMMAND", "create", "list", "open", "delete"})
    EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
  r = run({"app", "create", "--help"});
  EXPECT_NE(r.out.find("--retries N:INT in [1 - 15]=10"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("visible to other users"), std::string::npos) << r.out;
  r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("skftool " SKF_TEST_VERSION "\nlibskf " SKF_TEST_VERSION " (", 0), 0u) << r.out;
}

// A bus the library skips is named with the reason; file errors carry the
// system's text.
TEST_F(SkftoolTest, SaysWhyNothingWasFound) {
  const fs::path open_bus = root_ / "open-bus";
  fs::create_directory(open_bus);
  fs::permissions(open_bus, fs::perms::all);
  const struct {
    fs::path bus;
    const char* says;
  } rows[] = {
      {open_bus, "is writable by others and was skipped"},
      {root_ / "missing", "does not exist"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.says);
    auto r = skftool_run::run_direct({"list"}, root_, tmp_, row.bus);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("the virtual bus " + row.bus.string() + " " + row.says), std::string::npos)
        << r.err;
    r = skftool_run::run_direct({"info"}, root_, tmp_, row.bus);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no token found (the virtual bus"), std::string::npos) << r.err;
  }
  auto r = run({"--virtual", "digest", "@" + (root_ / "nothere").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read " + (root_ / "nothere").string() + ": No such file or directory"),
            std::string::npos)
      << r.err;
  // --progress reports long work on standard error, the data stays on standard output.
  {
    std::ofstream big(root_ / "big", std::ios::binary);
    big << std::string(64 * 1024, 'x');
  }
  r = run({"--virtual", "--progress", "encrypt", "--alg", "sm4-ecb", "--key",
           "00112233445566778899aabbccddeeff", "--chunk", "4096", "@" + (root_ / "big").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("encrypting: 100%"), std::string::npos) << r.err.substr(0, 200);
  EXPECT_TRUE(is_lower_hex(r.out.substr(0, r.out.size() - 1)));
}
