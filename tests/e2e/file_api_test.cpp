// Files through the shared library against virtual tokens: sizes around the
// piece length written and read back, plainly and through a session key,
// rights against logins, name and offset rules, the file list, persistence,
// and the digest of a file.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/openssl_ref.h"
#include "support/sm2_reference.h"
#include "support/virtual_bus.h"

using skf_test::connect_first;
using skf_test::virtual_bus;
using bytes = std::vector<uint8_t>;

namespace {

char admin_pin[] = "admin-pin-0";
char user_pin[] = "user-pin-0";

bytes pattern(size_t n, uint8_t seed = 1) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 8));
  return b;
}

struct setup {
  vtoken::report_class report;
  uint16_t buffer_size;
  // The piece length of "WriteFile" with a 4-byte name and of "ReadFile":
  // the buffer less 32, cut to what the class's command frame carries
  // (writes) or its reply frame (reads).
  size_t write_piece;
  size_t read_piece;
  const char* name;
};

class Files : public ::testing::Test {
 protected:
  explicit Files(vtoken::report_class report = vtoken::report_class::chunked,
                 uint16_t buffer_size = 1024)
      : bus(1, report, settings(buffer_size)) {}
  static vtoken::token_settings settings(uint16_t buffer_size) {
    vtoken::token_settings s;
    s.buffer_size = buffer_size;
    return s;
  }
  void SetUp() override {
    dev = connect_first();
    ASSERT_NE(dev, nullptr);
    char name[] = "FILES";
    ASSERT_EQ(SKF_CreateApplication(dev, name, admin_pin, 10, user_pin, 10, SECURE_USER_ACCOUNT, &app),
              SAR_OK);
  }
  void login(ULONG type) {
    ULONG retries = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, type, type == USER_TYPE ? user_pin : admin_pin, &retries), SAR_OK);
  }
  bytes read_all(const char* name, ULONG offset, ULONG size, ULONG* status = nullptr) {
    bytes out(size + 1);
    ULONG len = size;
    ULONG s = SKF_ReadFile(app, const_cast<char*>(name), offset, size, out.data(), &len);
    if (status) *status = s;
    EXPECT_TRUE(status != nullptr || s == SAR_OK) << std::hex << s;
    out.resize(s == SAR_OK ? len : 0);
    return out;
  }
  virtual_bus bus;
  DEVHANDLE dev = nullptr;
  HAPPLICATION app = nullptr;
};

class EachSetup : public Files, public ::testing::WithParamInterface<setup> {
 protected:
  EachSetup() : Files(GetParam().report, GetParam().buffer_size) {}
};

}  // namespace

TEST_P(EachSetup, SizesAroundThePieceLengthComeBackEqual) {
  login(USER_TYPE);
  const size_t W = GetParam().write_piece, R = GetParam().read_piece;
  const size_t sizes[] = {0, 1, W - 1, W, W + 1, R - 1, R, R + 1, 65535};
  int i = 0;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string name = "fil" + std::to_string(i++ % 10);  // four bytes
    bytes data = pattern(size, static_cast<uint8_t>(i));
    ASSERT_EQ(SKF_CreateFile(app, name.data(), static_cast<ULONG>(size), SECURE_USER_ACCOUNT,
                             SECURE_USER_ACCOUNT),
              SAR_OK);
    bus.token().clear_history();
    ASSERT_EQ(SKF_WriteFile(app, name.data(), 0, data.data(), static_cast<ULONG>(size)), SAR_OK);
    // Whole pieces of exactly the piece length, then the rest.
    size_t writes = 0;
    for (const auto& rec : bus.token().history()) {
      if (rec.ins != 0x3A) continue;
      EXPECT_LE(rec.lc, 12 + W);
      ++writes;
    }
    EXPECT_EQ(writes, (size + W - 1) / W);
    bus.token().clear_history();
    EXPECT_EQ(read_all(name.c_str(), 0, static_cast<ULONG>(size)), data);
    size_t reads = 0;
    for (const auto& rec : bus.token().history())
      if (rec.ins == 0x38) ++reads;
    EXPECT_EQ(reads, (size + R - 1) / R);
    ASSERT_EQ(SKF_DeleteFile(app, name.data()), SAR_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, EachSetup,
    ::testing::Values(setup{vtoken::report_class::chunked, 1024, 992, 992, "chunked_1024"},
                      setup{vtoken::report_class::large, 1024, 992, 992, "large_1024"},
                      setup{vtoken::report_class::large, 2048, 1069 - 9 - 12, 1069 - 2, "large_2048"},
                      setup{vtoken::report_class::chunked, 4096, 2025 - 9 - 12, 1089 - 2, "chunked_4096"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Files, RightsAreCheckedAgainstTheLogins) {
  char name[] = "secret";
  // Creating needs the application's create-file rights (the user).
  EXPECT_EQ(SKF_CreateFile(app, name, 16, SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT),
            SAR_USER_NOT_LOGGED_IN);
  login(USER_TYPE);
  ASSERT_EQ(SKF_CreateFile(app, name, 16, SECURE_USER_ACCOUNT, SECURE_ADM_ACCOUNT), SAR_OK);
  bytes data = pattern(16);
  EXPECT_EQ(SKF_WriteFile(app, name, 0, data.data(), 16), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(read_all(name, 0, 16), bytes(16, 0));  // created zero-filled
  login(ADMIN_TYPE);
  ASSERT_EQ(SKF_WriteFile(app, name, 0, data.data(), 16), SAR_OK);
  EXPECT_EQ(read_all(name, 0, 16), data);

  // A second application handle without the user login: the host refuses
  // the read; an administrator-only file refuses the user.
  char app_name[] = "FILES";
  HAPPLICATION fresh = nullptr;
  ASSERT_EQ(SKF_OpenApplication(dev, app_name, &fresh), SAR_OK);
  bytes out(16);
  ULONG len = 16;
  EXPECT_EQ(SKF_ReadFile(fresh, name, 0, 16, out.data(), &len), SAR_USER_NOT_LOGGED_IN);
  char admin_only[] = "admin";
  ASSERT_EQ(SKF_CreateFile(app, admin_only, 4, SECURE_ADM_ACCOUNT, SECURE_NEVER_ACCOUNT), SAR_OK);
  len = 4;
  EXPECT_EQ(SKF_ReadFile(fresh, admin_only, 0, 4, out.data(), &len), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_WriteFile(app, admin_only, 0, data.data(), 4), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(SKF_CloseApplication(fresh), SAR_OK);
}

TEST_F(Files, NameOffsetAndListRules) {
  login(USER_TYPE);
  char name33[34];
  memset(name33, 'n', 33);
  name33[33] = '\0';
  EXPECT_EQ(SKF_CreateFile(app, name33, 10, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_NAMELENERR);
  char name32[33];
  memset(name32, 'm', 32);
  name32[32] = '\0';
  ASSERT_EQ(SKF_CreateFile(app, name32, 100, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
  EXPECT_EQ(SKF_CreateFile(app, name32, 100, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
            SAR_FILE_ALREADY_EXIST);
  FILEATTRIBUTE fa;
  ASSERT_EQ(SKF_GetFileInfo(app, name32, &fa), SAR_OK);
  EXPECT_EQ(std::string(fa.FileName, 32), std::string(32, 'm'));
  EXPECT_EQ(fa.FileSize, 100u);
  EXPECT_EQ(fa.ReadRights, SECURE_ANYONE_ACCOUNT);
  char missing[] = "missing";
  EXPECT_EQ(SKF_GetFileInfo(app, missing, &fa), SAR_FILE_NOT_EXIST);
  EXPECT_EQ(SKF_DeleteFile(app, missing), SAR_FILE_NOT_EXIST);
  bytes data = pattern(100);
  // Offsets: within the file; past its end the token has no room; beyond
  // the 16-bit space the library refuses.
  ASSERT_EQ(SKF_WriteFile(app, name32, 90, data.data(), 10), SAR_OK);
  EXPECT_EQ(SKF_WriteFile(app, name32, 95, data.data(), 10), SAR_NO_ROOM);
  EXPECT_EQ(SKF_WriteFile(app, name32, 0xFFFF, data.data(), 2), SAR_INDATALENERR);
  EXPECT_EQ(read_all(name32, 90, 10), bytes(data.begin(), data.begin() + 10));
  EXPECT_EQ(read_all(name32, 95, 50).size(), 5u);  // the file ends
  ULONG status = 0;
  read_all(name32, 0xFFF0, 0x20, &status);
  EXPECT_EQ(status, SAR_INDATALENERR);

  // The list, longer than one reply of the token.
  std::string want(name32, 32);
  want.push_back('\0');
  for (int i = 0; i < 12; ++i) {
    std::string n = "file-number-" + std::to_string(i);
    ASSERT_EQ(SKF_CreateFile(app, n.data(), 1, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    want += n;
    want.push_back('\0');
  }
  want.push_back('\0');
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
  ASSERT_EQ(size, want.size());
  std::vector<char> list(size);
  ULONG short_size = size - 1;
  EXPECT_EQ(SKF_EnumFiles(app, list.data(), &short_size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(short_size, size);
  ASSERT_EQ(SKF_EnumFiles(app, list.data(), &size), SAR_OK);
  EXPECT_EQ(std::string(list.data(), size), want);
  ASSERT_EQ(SKF_DeleteFile(app, name32), SAR_OK);
  ASSERT_EQ(SKF_EnumFiles(app, list.data(), &size), SAR_OK);
  EXPECT_EQ(std::string(list.data(), size), want.substr(33));
}

// Done when: a file stored on the token is read back equal after the token
// was unplugged and plugged in again, and hashes with SM3 as OpenSSL says,
// on the token from the file and on the host-read bytes.
TEST_F(Files, StoreReadBackAndHashWithSm3) {
  login(USER_TYPE);
  char name[] = "report.bin";
  const bytes data = pattern(3000, 7);
  ASSERT_EQ(SKF_CreateFile(app, name, 3000, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  ASSERT_EQ(SKF_WriteFile(app, name, 0, const_cast<BYTE*>(data.data()), 3000), SAR_OK);

  ASSERT_EQ(SKF_DisConnectDev(dev), SAR_OK);
  bus.stop();
  bus.start();
  dev = connect_first();
  ASSERT_NE(dev, nullptr);
  char app_name[] = "FILES";
  ASSERT_EQ(SKF_OpenApplication(dev, app_name, &app), SAR_OK);
  login(USER_TYPE);
  const bytes back = read_all(name, 0, 3000);
  ASSERT_EQ(back, data);

  const bytes want = sm2_ref::digest(EVP_sm3(), data);
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
  ASSERT_EQ(SKF_DigestFile(h, app, name, 0), SAR_OK);
  BYTE out[32];
  ULONG len = sizeof out;
  ASSERT_EQ(SKF_DigestFinal(h, out, &len), SAR_OK);
  EXPECT_EQ(bytes(out, out + len), want);
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
  len = sizeof out;
  ASSERT_EQ(SKF_Digest(h, const_cast<BYTE*>(back.data()), 3000, out, &len), SAR_OK);
  EXPECT_EQ(bytes(out, out + len), want);
  // From an offset, after some data of the host.
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
  ASSERT_EQ(SKF_DigestUpdate(h, (BYTE*)"head", 4), SAR_OK);
  ASSERT_EQ(SKF_DigestFile(h, app, name, 1000), SAR_OK);
  len = sizeof out;
  ASSERT_EQ(SKF_DigestFinal(h, out, &len), SAR_OK);
  bytes tail = {'h', 'e', 'a', 'd'};
  tail.insert(tail.end(), data.begin() + 1000, data.end());
  EXPECT_EQ(bytes(out, out + len), sm2_ref::digest(EVP_sm3(), tail));
  EXPECT_EQ(SKF_DigestFile(h, app, name, 3001), SAR_INVALIDPARAMERR);
  // Without the read right the token refuses to hash the file.
  ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  ASSERT_EQ(SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &h), SAR_OK);
  EXPECT_EQ(SKF_DigestFile(h, app, name, 0), SAR_USER_NOT_LOGGED_IN);
}

// The virtual token's processing of "CryptReadFile"/"CryptWriteFile" is SM4
// in counter mode from a zero counter, addressed by the file position.
using ref::sm4_ctr;

TEST_F(Files, KeyProcessedReadsAndWritesRoundTrip) {
  login(USER_TYPE);
  char cont_name[] = "keys";
  HCONTAINER cont = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, cont_name, &cont), SAR_OK);
  bytes key = pattern(16, 0x42);
  HANDLE hkey = nullptr;
  ASSERT_EQ(SKF_SetSessionKey(cont, key.data(), SGD_SM4_ECB, &hkey), SAR_OK);

  // The key names the file's application: the file is in the key's
  // application. H = N / 2 = 496 on this token.
  const size_t H = 496;
  int i = 0;
  for (size_t size : {size_t{0}, size_t{1}, H - 1, H, H + 1, 2 * H, 2 * H + 7, size_t{40000}}) {
    // Two rounds: the key's processing does not depend on what went before.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(testing::Message() << "size " << size << " round " << round);
      const HANDLE k = hkey;
      const bytes* kv = &key;
      std::string name = "enc" + std::to_string(i++);
      ASSERT_EQ(SKF_CreateFile(app, name.data(), static_cast<ULONG>(size), SECURE_USER_ACCOUNT,
                               SECURE_USER_ACCOUNT),
                SAR_OK);
      const bytes plain = pattern(size, static_cast<uint8_t>(i));
      const bytes cipher = sm4_ctr(*kv, plain);
      // Written enciphered, stored in clear.
      ASSERT_EQ(SKF_EncryptWriteFile(k, name.data(), 0, const_cast<BYTE*>(cipher.data()),
                                     static_cast<ULONG>(size)),
                SAR_OK);
      EXPECT_EQ(read_all(name.c_str(), 0, static_cast<ULONG>(size)), plain);
      // Read back enciphered.
      bytes out(size + 8, 0xA5);
      ULONG len = static_cast<ULONG>(size);
      ASSERT_EQ(SKF_EncryptReadFile(k, name.data(), 0, static_cast<ULONG>(size), out.data(), &len),
                SAR_OK);
      EXPECT_EQ(len, size);
      EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(len)), cipher);
      EXPECT_EQ(bytes(out.begin() + static_cast<long>(size), out.end()), bytes(8, 0xA5));
      ASSERT_EQ(SKF_DeleteFile(app, name.data()), SAR_OK);
    }
  }

  // Asking past the end of a file gives what the file has.
  char name[] = "short";
  ASSERT_EQ(SKF_CreateFile(app, name, 600, SECURE_USER_ACCOUNT, SECURE_USER_ACCOUNT), SAR_OK);
  const bytes plain = pattern(600, 3);
  ASSERT_EQ(SKF_WriteFile(app, name, 0, const_cast<BYTE*>(plain.data()), 600), SAR_OK);
  bytes out(1200, 0xA5);
  ULONG len = 1200;
  ASSERT_EQ(SKF_EncryptReadFile(hkey, name, 100, 1100, out.data(), &len), SAR_OK);
  ASSERT_EQ(len, 500u);
  const bytes cipher = sm4_ctr(key, plain);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 500), bytes(cipher.begin() + 100, cipher.end()));
  // The key goes, its handle with it.
  ASSERT_EQ(SKF_CloseHandle(hkey), SAR_OK);
  len = 10;
  EXPECT_EQ(SKF_EncryptReadFile(hkey, name, 0, 10, out.data(), &len), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseContainer(cont), SAR_OK);
}

namespace {

// A file of `size` bytes written to and read back from one token, with a
// file name of `name_length` characters; the largest command data sent.
struct written_file {
  ULONG write_status = SAR_FAIL;
  bytes back;
  size_t largest_lc = 0;
};

written_file write_and_read(virtual_bus& bus, size_t token, DEVHANDLE dev, size_t size,
                            size_t name_length) {
  written_file w;
  HAPPLICATION app = nullptr;
  char app_name[] = "PIECES";
  if (SKF_CreateApplication(dev, app_name, admin_pin, 10, user_pin, 10, SECURE_USER_ACCOUNT,
                            &app) != SAR_OK)
    return w;
  ULONG retries = 0;
  if (SKF_VerifyPIN(app, USER_TYPE, user_pin, &retries) != SAR_OK) return w;
  std::string name(name_length, 'n');
  if (SKF_CreateFile(app, name.data(), static_cast<ULONG>(size), SECURE_USER_ACCOUNT,
                     SECURE_USER_ACCOUNT) != SAR_OK)
    return w;
  const bytes data = pattern(size, 9);
  bus.token(token).clear_history();
  w.write_status = SKF_WriteFile(app, name.data(), 0, const_cast<BYTE*>(data.data()),
                                 static_cast<ULONG>(size));
  for (const auto& rec : bus.token(token).history()) {
    w.largest_lc = std::max<size_t>(w.largest_lc, rec.lc);
  }
  w.back.resize(size);
  ULONG len = static_cast<ULONG>(size);
  const ULONG read = SKF_ReadFile(app, name.data(), 0, static_cast<ULONG>(size), w.back.data(), &len);
  w.back.resize(read == SAR_OK ? len : 0);
  SKF_CloseApplication(app);
  return w;
}

}  // namespace

TEST(FilePieces, EachTokenKeepsItsOwnPieceLength) {
  // A token with a 512-byte buffer connected first, then one with a
  // 2048-byte buffer: the small token's file still goes in its own pieces.
  virtual_bus bus(2);
  bus.token(0).set_buffer_size(512);
  bus.token(1).set_buffer_size(2048);
  std::vector<std::string> names = skf_test::enum_names();
  ASSERT_EQ(names.size(), 2u);
  DEVHANDLE devs[2] = {};
  for (size_t i = 0; i < 2; ++i)
    ASSERT_EQ(SKF_ConnectDev(names[i].data(), &devs[i]), SAR_OK);
  for (size_t i = 0; i < 2; ++i) {
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(devs[i], &info), SAR_OK);
    const ULONG max_buffer = info.MaxBufferSize;  // packed field: read by value
    const size_t token = max_buffer == 512 - 32 ? 0 : 1;
    SCOPED_TRACE(max_buffer);
    written_file w = write_and_read(bus, token, devs[i], 1500, 4);
    EXPECT_EQ(w.write_status, SAR_OK);
    EXPECT_EQ(w.back, pattern(1500, 9));
    EXPECT_LE(w.largest_lc, token == 0 ? 512u : 2048u);
    if (token == 1) {
      EXPECT_GT(w.largest_lc, 1024u) << "the large buffer is used";
    }
  }
  for (DEVHANDLE d : devs) SKF_DisConnectDev(d);
}

TEST(FilePieces, NameAndOffsetFitTheBufferWithTheData) {
  // The longest name with a buffer just above the default: header and data
  // together stay within the token's buffer.
  for (uint16_t buffer : {uint16_t{1056}, uint16_t{600}}) {
    SCOPED_TRACE(buffer);
    vtoken::token_settings s;
    s.buffer_size = buffer;
    virtual_bus bus(1, vtoken::report_class::chunked, s);
    DEVHANDLE dev = connect_first();
    ASSERT_NE(dev, nullptr);
    written_file w = write_and_read(bus, 0, dev, 3000, 32);
    EXPECT_EQ(w.write_status, SAR_OK);
    EXPECT_EQ(w.back, pattern(3000, 9));
    EXPECT_LE(w.largest_lc, buffer);
    SKF_DisConnectDev(dev);
  }
}
