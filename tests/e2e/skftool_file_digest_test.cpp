// skftool's file and digest commands, run as a program against its embedded
// virtual token with a kept store (the application is put into the store
// beforehand), checked against the data given and OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/skftool_runner.h"
#include "support/sm2_reference.h"
#include "support/temp_dir.h"
#include "vtoken/app_model.h"
#include "vtoken/token.h"

using bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

namespace {

using result = skftool_run::run_result;  // out: standard output only

// Two lowercase digits per byte, high half first, with no separators: 0xA1 gives "a1". The tests
// add the closing newline themselves when they compare this with the tool's output.
std::string hex(const bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s.push_back(d[v >> 4]);
    s.push_back(d[v & 15]);
  }
  return s;
}

// Each test gets its own scratch directory, which holds the store, the captured standard error and
// the data files. The runs are separate processes, so a file made by one run reaches the next
// through the store.
class SkftoolFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    store = root / "store";
    fs::create_directories(store);
    // The token the tool will serve, with one application in it.
    auto t = vtoken::token::open(store / "token-1", "VIRT0001", {}, vtoken::dispatcher::standard(),
                                 {.sync = false});
    vtoken::application_record a;
    a.id = 1;
    a.name = "APP";
    const uint8_t admin[] = "admin-pin", user[] = "user-pin";
    // sizeof counts the terminating zero of the literal: "admin-pin" takes 10 bytes, so 9 go into
    // the PIN. Without the -1 the PINs typed on the command line would not match.
    vtoken::apps::set_pin(a.admin_pin, admin, sizeof admin - 1);
    vtoken::apps::set_pin(a.user_pin, user, sizeof user - 1);
    a.create_file_rights = 0x10;
    vtoken::apps::state(*t).apps.push_back(a);
    // The record above took id 1, so the next application must get 2.
    vtoken::apps::state(*t).next_app_id = 2;
    // Committed before SetUp returns, since the tool works from the store and not from this
    // object.
    vtoken::apps::commit(*t);
  }
  result run(const std::string& arguments) {
    // The shell splits the arguments at blanks, and "2>" empties the file for each run, so err()
    // tells of the latest run only.
    return skftool_run::run_shell(skftool_run::virtual_command(store, arguments) + " 2>" +
                                  (root / "stderr").string());
  }
  std::string err() {
    std::ifstream f(root / "stderr");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Declared before root, which is initialised from its path; members are initialised in this
  // order.
  skf::test::temp_dir scratch_{"skftoolf"};
  fs::path root = scratch_.path(), store;
};

}  // namespace

// One file is followed through its life, so the steps depend on each other: data must stay equal
// to what doc holds on the token for the later digests to match.
TEST_F(SkftoolFiles, CreateWriteReadListHashDelete) {
  const std::string app = "--app APP --user-pin user-pin";
  bytes data(5000);
  // The values wrap at 256 (index 36 gives 253, index 37 gives 4) and repeat only after 256 bytes,
  // so a read from a slightly wrong offset shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  {
    // The inner block closes the stream, so the content is written out before the tool reads the
    // file.
    std::ofstream f(root / "in.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
  }
  EXPECT_EQ(run("file create --app APP doc 5000").status, 1);  // the user must be logged in
  EXPECT_NE(err().find("SAR_USER_NOT_LOGGED_IN"), std::string::npos);
  ASSERT_EQ(run("file create " + app + " --read user --write user doc 5000").status, 0) << err();
  ASSERT_EQ(run("file write " + app + " doc @" + (root / "in.bin").string()).status, 0) << err();

  // doc was created with --read user, so without a PIN the read is refused.
  EXPECT_EQ(run("file read --app APP doc").status, 1);
  EXPECT_NE(err().find("SAR_USER_NOT_LOGGED_IN"), std::string::npos);
  ASSERT_EQ(run("file read " + app + " doc --out " + (root / "out.bin").string()).status, 0) << err();
  {
    std::ifstream f(root / "out.bin", std::ios::binary);
    bytes back((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(back, data);
  }
  // Without --size the read runs to the end: 5000 - 4990 leaves 10 bytes, printed as 20 digits.
  result r = run("file read " + app + " --offset 4990 doc");
  ASSERT_EQ(r.status, 0) << err();
  EXPECT_EQ(r.out, hex(bytes(data.begin() + 4990, data.end())) + "\n");
  r = run("file write " + app + " --offset 2 doc a1b2");
  ASSERT_EQ(r.status, 0) << err();
  // The same two bytes are changed in the expected copy; the digest of the whole file below then
  // also proves that the partial write left the rest alone.
  data[2] = 0xA1;
  data[3] = 0xB2;

  r = run("file info --app APP doc");
  ASSERT_EQ(r.status, 0) << err();
  EXPECT_NE(r.out.find("5000 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("read rights:   user"), std::string::npos) << r.out;
  ASSERT_EQ(run("file create " + app + " notes 10").status, 0) << err();
  r = run("file list --app APP");
  ASSERT_EQ(r.status, 0) << err();
  EXPECT_EQ(r.out, "doc\nnotes\n");

  // Hashes on the token, as OpenSSL computes them.
  r = run("digest --file doc " + app);
  ASSERT_EQ(r.status, 0) << err();
  EXPECT_EQ(r.out, hex(sm2_ref::digest(EVP_sm3(), data)) + "\n");
  // With an offset, the hash covers the remaining 4000 bytes.
  r = run("digest --alg sha1 --file doc --offset 1000 " + app);
  ASSERT_EQ(r.status, 0) << err();
  EXPECT_EQ(r.out, hex(sm2_ref::digest(EVP_sha1(), bytes(data.begin() + 1000, data.end()))) + "\n");
  const std::string m = sm2_ref::example_message;
  // The key is given as x followed by y. With a key and a user ID the result is SM2's e, which
  // also depends on both of these, not the plain SM3 of the message.
  r = run("digest --pubkey " + hex(sm2_ref::example_x) + hex(sm2_ref::example_y) + " --id " +
          sm2_ref::example_id + " " + hex(bytes(m.begin(), m.end())));
  ASSERT_EQ(r.status, 0) << err();
  EXPECT_EQ(r.out, hex(sm2_ref::example_e) + "\n");
  r = run("digest --alg sha256 --display 616263");
  ASSERT_EQ(r.status, 0) << err();
  EXPECT_EQ(r.out, hex(sm2_ref::digest(EVP_sha256(), {'a', 'b', 'c'})) + "\n");

  ASSERT_EQ(run("file delete " + app + " doc").status, 0) << err();
  r = run("file list --app APP");
  EXPECT_EQ(r.out, "notes\n");
  EXPECT_EQ(run("file info --app APP doc").status, 1);
  EXPECT_NE(err().find("SAR_FILE_NOT_EXIST"), std::string::npos);
}

// Status 2 marks wrong arguments, against 1 for a command that fails in its work. No row logs in
// and doc does not exist here.
TEST_F(SkftoolFiles, UsageErrors) {
  const char* bad[] = {
      "file create doc 10",                       // no --app
      "file create --app APP doc 70000",          // size
      "file create --app APP --read often doc 1",  // rights
      "file read --app APP",                      // no name
      "file write --app APP --offset 70000 doc 00",
      "digest --alg md4 00",
      "digest --pubkey 0011 00",
      "digest --id x 00",
      "digest --offset 5 00",
      "file list --app APP --user-pin a --admin-pin b",
  };
  for (const char* args : bad) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args).status, 2);
  }
}

// A read at or past the end of a file gives nothing or an error, never
// bytes the file does not hold.
TEST_F(SkftoolFiles, ReadsNeverGoPastTheEnd) {
  // The byte at offset n is n times 0x11, so the output itself tells where a read began: offset 12
  // starts with cc.
  const std::string app = "--app APP --user-pin user-pin";
  ASSERT_EQ(run("file create " + app + " f16 16").status, 0) << err();
  ASSERT_EQ(run("file write " + app + " f16 00112233445566778899aabbccddeeff").status, 0) << err();
  // out is compared whole, error is looked for within standard error. For offset 12 and size 10
  // only 16 - 12 = 4 bytes are left: they are printed, the status stays 0 and the shortfall is
  // reported. Offset 16, just at the end, still succeeds, while 100 fails.
  const struct {
    const char* options;
    int status;
    const char* out;    // standard output
    const char* error;  // text standard error holds
  } rows[] = {
      {"--offset 16", 0, "\n", ""},
      {"--size 0", 0, "\n", ""},
      {"--offset 100", 1, "", "offset 100 is past the end of f16 (16 bytes)"},
      {"--offset 12 --size 10", 0, "ccddeeff\n", "4 bytes of f16 from offset 12, not 10"},
      {"--offset 4 --size 2", 0, "4455\n", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.options);
    result r = run("file read " + app + " " + row.options + " f16");
    EXPECT_EQ(r.status, row.status) << err();
    EXPECT_EQ(r.out, row.out);
    EXPECT_NE(err().find(row.error), std::string::npos) << err();
  }
  // To a file, an empty read is an empty file; "--out -" the raw bytes.
  ASSERT_EQ(run("file read " + app + " --offset 16 --out " + (root / "empty").string() + " f16").status, 0);
  EXPECT_EQ(fs::file_size(root / "empty"), 0u);
  // Two bytes are left from offset 14, and they come out as they are, without hex digits or a
  // newline.
  result r = run("file read " + app + " --offset 14 --out - f16");
  EXPECT_EQ(r.out, std::string("\xee\xff"));
}
