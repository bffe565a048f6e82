// Mass-storage tokens through the shared library: a virtual token on the bus
// as a SCSI device beside a HID one, the device functions, a PIN login and a
// signature on it, and SM4 streams over its bulk transfer path compared with
// the command path of the HID token and with OpenSSL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/openssl_ref.h"
#include "support/skftool_runner.h"
#include "support/virtual_bus.h"

using skf_test::enum_names;
using skf_test::virtual_bus;

namespace {

using bytes = std::vector<uint8_t>;

bytes pattern(size_t n, uint8_t seed = 0) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return b;
}

bytes openssl_sm4_ecb(bool encrypt, const bytes& key, const bytes& data, bool padded) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bytes out(data.size() + 32);
  int a = 0, b = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, padded ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &a, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(a + b));
  return out;
}

BLOCKCIPHERPARAM param(uint32_t padding) {
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  p.PaddingType = padding;
  return p;
}

// Commands with this INS that the token ran.
size_t commands_with(vtoken::token& t, uint8_t ins) {
  size_t n = 0;
  for (const auto& r : t.history())
    if (r.parsed && r.ins == ins) ++n;
  return n;
}

constexpr uint8_t ins_encrypt_update = 0xA8;
constexpr uint8_t ins_decrypt_update = 0xB0;

// Token 1 on HID reports, token 2 a mass-storage device.
class ScsiToken : public ::testing::Test {
 protected:
  void SetUp() override {
    names = enum_names();
    ASSERT_EQ(names.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(names[i].c_str()), &dev[i]), SAR_OK) << names[i];
    }
  }
  void TearDown() override {
    for (DEVHANDLE d : dev)
      if (d) SKF_DisConnectDev(d);
  }
  // Which of the two handles is the SCSI token (the listing follows the
  // bus's order of socket names, not the server's).
  size_t scsi_index() {
    return names[0] == bus.token(1).name() ? 0 : 1;
  }

  virtual_bus bus{2, vtoken::report_class::chunked, {}, {vtoken::transport::hid, vtoken::transport::scsi}};
  std::vector<std::string> names;
  DEVHANDLE dev[2] = {nullptr, nullptr};
};

TEST_F(ScsiToken, ListedBesideTheHidTokenAndAnswersTheDeviceFunctions) {
  ASSERT_EQ(bus.server().transport_of(1), vtoken::transport::scsi);
  EXPECT_NE(bus.server().socket_path(1).filename().string().find("usbstor#cdrom&ven_tqvr&prod_vtoken#"),
            std::string::npos);
  const size_t s = scsi_index();
  EXPECT_EQ(names[s], bus.token(1).name());
  DEVHANDLE h = dev[s];

  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.SerialNumber)), bus.token(1).serial());
  char label[] = "mass-storage";
  ASSERT_EQ(SKF_SetLabel(h, label), SAR_OK);
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(info.Label), "mass-storage");
  bytes random(2500);
  ASSERT_EQ(SKF_GenRandom(h, random.data(), 2500), SAR_OK);
  EXPECT_NE(random, bytes(2500, 0));
  // A raw exchange: the reply's status word stays in the reply.
  BYTE cmd[] = {0x80, 0x50, 0x00, 0x00, 0x08};
  BYTE reply[64];
  ULONG reply_len = sizeof reply;
  ASSERT_EQ(SKF_Transmit(h, cmd, sizeof cmd, reply, &reply_len), SAR_OK);
  ASSERT_EQ(reply_len, 10u);
  EXPECT_EQ(reply[8], 0x90);
  EXPECT_EQ(reply[9], 0x00);
  // The commands reached the SCSI token, not the HID one.
  EXPECT_GE(commands_with(bus.token(1), 0x50), 3u);
  EXPECT_EQ(commands_with(bus.token(0), 0x50), 0u);
}

TEST_F(ScsiToken, PinLoginAndAnSm2SignatureThatOpenSslVerifies) {
  DEVHANDLE h = dev[scsi_index()];
  char app_name[] = "SCSIAPP", admin[] = "Admin-000", user[] = "User-0000", cont_name[] = "sig";
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(h, app_name, admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app), SAR_OK);
  ULONG retry = 0;
  char wrong[] = "User-0001";
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, wrong, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 4u);
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, user, &retry), SAR_OK);
  HCONTAINER cont = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, cont_name, &cont), SAR_OK);
  ECCPUBLICKEYBLOB pub;
  ASSERT_EQ(SKF_GenECCKeyPair(cont, SGD_SM2_1, &pub), SAR_OK);
  ref::bytes x(pub.XCoordinate + 32, pub.XCoordinate + 64), y(pub.YCoordinate + 32, pub.YCoordinate + 64);
  const ref::bytes message = {'s', 'c', 's', 'i'};
  ref::bytes e = ref::sm2_e(x, y, "1234567812345678", message);
  ECCSIGNATUREBLOB sig;
  ASSERT_EQ(SKF_ECCSignData(cont, e.data(), static_cast<ULONG>(e.size()), &sig), SAR_OK);
  ref::pkey_ptr key = ref::sm2_key(x, y);
  ASSERT_TRUE(key);
  EXPECT_TRUE(ref::sm2_verify_message(key.get(), "1234567812345678", message,
                                      ref::bytes(sig.r + 32, sig.r + 64), ref::bytes(sig.s + 32, sig.s + 64)));
  SKF_CloseContainer(cont);
  SKF_CloseApplication(app);
}

// The same SM4-ECB stream on both tokens: the HID token takes the command
// path, the SCSI token the bulk transfer (its transfer size, 4096, exceeds
// its command buffer). Lengths around the transfer size and the 512-byte
// unit, one-shot and in update calls, with and without padding.
TEST_F(ScsiToken, Sm4StreamsOverTheBulkPathEqualTheCommandPathAndOpenSsl) {
  const size_t s = scsi_index();
  const bytes key = pattern(16, 0x5C);
  HANDLE k[2] = {nullptr, nullptr};
  for (size_t i = 0; i < 2; ++i)
    ASSERT_EQ(SKF_SetSymmKey(dev[i], const_cast<BYTE*>(key.data()), SGD_SM4_ECB, &k[i]), SAR_OK);
  const size_t lengths[] = {16, 496, 512, 528, 1008, 1024, 4080, 4096, 4112, 8192, 8208, 12304};
  for (uint32_t padding : {0u, 1u}) {
    for (size_t n : lengths) {
      for (size_t extra : {size_t{0}, size_t{7}}) {
        if (padding == 0 && extra != 0) continue;  // ECB without padding takes whole blocks
        const size_t len = n + extra;
        SCOPED_TRACE("padding " + std::to_string(padding) + " length " + std::to_string(len));
        bytes data = pattern(len, static_cast<uint8_t>(len));
        bytes expect = openssl_sm4_ecb(true, key, data, padding == 1);
        ASSERT_FALSE(expect.empty());
        for (size_t i = 0; i < 2; ++i) {
          SCOPED_TRACE(i == s ? "bulk path" : "command path");
          // One shot.
          ASSERT_EQ(SKF_EncryptInit(k[i], param(padding)), SAR_OK);
          bytes ct(expect.size() + 16);
          ULONG got = static_cast<ULONG>(ct.size());
          ASSERT_EQ(SKF_Encrypt(k[i], data.data(), static_cast<ULONG>(len), ct.data(), &got), SAR_OK);
          ct.resize(got);
          EXPECT_EQ(ct, expect);
          // Updates of 1000 bytes and the final call.
          ASSERT_EQ(SKF_EncryptInit(k[i], param(padding)), SAR_OK);
          bytes streamed;
          for (size_t at = 0; at < len; at += 1000) {
            size_t piece = std::min<size_t>(1000, len - at);
            bytes out(piece + 32);
            got = static_cast<ULONG>(out.size());
            ASSERT_EQ(SKF_EncryptUpdate(k[i], data.data() + at, static_cast<ULONG>(piece), out.data(), &got),
                      SAR_OK);
            streamed.insert(streamed.end(), out.begin(), out.begin() + got);
          }
          bytes tail(32);
          got = static_cast<ULONG>(tail.size());
          ASSERT_EQ(SKF_EncryptFinal(k[i], tail.data(), &got), SAR_OK);
          streamed.insert(streamed.end(), tail.begin(), tail.begin() + got);
          EXPECT_EQ(streamed, expect);
          // Back: one-shot decryption of OpenSSL's ciphertext.
          ASSERT_EQ(SKF_DecryptInit(k[i], param(padding)), SAR_OK);
          bytes plain(expect.size());
          got = static_cast<ULONG>(plain.size());
          ASSERT_EQ(SKF_Decrypt(k[i], expect.data(), static_cast<ULONG>(expect.size()), plain.data(), &got),
                    SAR_OK);
          plain.resize(got);
          EXPECT_EQ(plain, data);
          // And in update calls of 2048 bytes.
          ASSERT_EQ(SKF_DecryptInit(k[i], param(padding)), SAR_OK);
          bytes back;
          for (size_t at = 0; at < expect.size(); at += 2048) {
            size_t piece = std::min<size_t>(2048, expect.size() - at);
            bytes out(piece + 16);
            got = static_cast<ULONG>(out.size());
            ASSERT_EQ(SKF_DecryptUpdate(k[i], expect.data() + at, static_cast<ULONG>(piece), out.data(), &got),
                      SAR_OK);
            back.insert(back.end(), out.begin(), out.begin() + got);
          }
          bytes last(32);
          got = static_cast<ULONG>(last.size());
          ASSERT_EQ(SKF_DecryptFinal(k[i], last.data(), &got), SAR_OK);
          back.insert(back.end(), last.begin(), last.begin() + got);
          EXPECT_EQ(back, data);
        }
      }
    }
  }
  // The SCSI token ciphered everything in bulk transfers: it ran no update
  // command; the HID token ran them all.
  EXPECT_EQ(commands_with(bus.token(1), ins_encrypt_update), 0u);
  EXPECT_EQ(commands_with(bus.token(1), ins_decrypt_update), 0u);
  EXPECT_GT(commands_with(bus.token(0), ins_encrypt_update), 0u);
  EXPECT_GT(commands_with(bus.token(0), ins_decrypt_update), 0u);
  SKF_CloseHandle(k[0]);
  SKF_CloseHandle(k[1]);
}

// A chained mode needs its IV at the token, which the bulk transfer cannot
// carry: such a stream on the SCSI token takes the command path and still
// agrees with OpenSSL.
TEST_F(ScsiToken, CbcStreamsKeepTheCommandPath) {
  DEVHANDLE h = dev[scsi_index()];
  const bytes key = pattern(16, 0x21), iv = pattern(16, 0x77);
  HANDLE k = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(h, const_cast<BYTE*>(key.data()), SGD_SM4_CBC, &k), SAR_OK);
  BLOCKCIPHERPARAM p = param(1);
  memcpy(p.IV, iv.data(), 16);
  p.IVLen = 16;
  bytes data = pattern(5000);
  ASSERT_EQ(SKF_EncryptInit(k, p), SAR_OK);
  bytes ct(5016);
  ULONG got = static_cast<ULONG>(ct.size());
  ASSERT_EQ(SKF_Encrypt(k, data.data(), 5000, ct.data(), &got), SAR_OK);
  ct.resize(got);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bytes expect(5032);
  int a = 0, b = 0;
  ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data()), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, expect.data(), &a, data.data(), 5000), 1);
  ASSERT_EQ(EVP_EncryptFinal_ex(ctx, expect.data() + a, &b), 1);
  EVP_CIPHER_CTX_free(ctx);
  expect.resize(static_cast<size_t>(a + b));
  EXPECT_EQ(ct, expect);
  EXPECT_GT(commands_with(bus.token(1), ins_encrypt_update), 0u);
  SKF_CloseHandle(k);
}

// The transfer size the token reports decides the pieces: with 1536 bytes a
// 5000-byte stream still agrees with OpenSSL; with 512 (not above the
// command buffer) the command path is taken.
TEST(ScsiTransferSize, PiecesFollowTheReportedSize) {
  for (uint32_t size : {1536u, 512u}) {
    SCOPED_TRACE("transfer size " + std::to_string(size));
    virtual_bus bus{1, vtoken::report_class::chunked, {}, {vtoken::transport::scsi}};
    bus.server().set_transfer_size(0, size);
    DEVHANDLE h = skf_test::connect_first();
    ASSERT_NE(h, nullptr);
    const bytes key = pattern(16, 0x33);
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(h, const_cast<BYTE*>(key.data()), SGD_SM4_ECB, &k), SAR_OK);
    bytes data = pattern(5000);
    ASSERT_EQ(SKF_EncryptInit(k, param(1)), SAR_OK);
    bytes ct(5016);
    ULONG got = static_cast<ULONG>(ct.size());
    ASSERT_EQ(SKF_Encrypt(k, data.data(), 5000, ct.data(), &got), SAR_OK);
    ct.resize(got);
    EXPECT_EQ(ct, openssl_sm4_ecb(true, key, data, true));
    size_t updates = commands_with(bus.token(), ins_encrypt_update);
    if (size == 512) {
      EXPECT_GT(updates, 0u);
    } else {
      EXPECT_EQ(updates, 0u);
    }
    SKF_CloseHandle(k);
    SKF_DisConnectDev(h);
  }
}

// skftool names each token's transport in its list and info.
TEST(SkftoolTransport, ListAndInfoShowEachTokensTransport) {
  virtual_bus bus{2, vtoken::report_class::chunked, {}, {vtoken::transport::hid, vtoken::transport::scsi}};
  const std::filesystem::path scratch = bus.store_dir().parent_path() / "scratch";
  std::filesystem::create_directory(scratch);
  auto r = skftool_run::run_direct({"list"}, scratch, scratch, bus.bus_dir());
  ASSERT_EQ(r.status, 0) << r.err;
  // The bus lists its sockets by name: "hid#..." before "usbstor#...".
  EXPECT_EQ(r.out, bus.token(0).name() + "\thid\n" + bus.token(1).name() + "\tscsi\n");
  for (size_t i = 0; i < 2; ++i) {
    r = skftool_run::run_direct({"--dev", bus.token(i).name(), "info"}, scratch, scratch, bus.bus_dir());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("transport:             ") + (i == 0 ? "hid" : "scsi") + "\n"),
              std::string::npos)
        << r.out;
  }
}

// A mass-storage token the application opened itself: a name with
// "usbstor" gives the SCSI transport around the application's handle, which
// the library never closes.
TEST(ScsiAttach, ADeviceTheApplicationOpenedWorksAndStaysOpen) {
  virtual_bus bus{1, vtoken::report_class::chunked, {}, {vtoken::transport::scsi}};
  int fd = skf_test::open_token_socket(bus.server().socket_path(0));
  ASSERT_GE(fd, 0);
  char name[] = "usbstor#cdrom&ven_tqvr&prod_vtoken";
  DEVHANDLE h = nullptr;
  ASSERT_EQ(VKF_AddConnectedDev(name, reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)), &h), SAR_OK);
  bytes random(1500);
  EXPECT_EQ(SKF_GenRandom(h, random.data(), 1500), SAR_OK);
  EXPECT_GE(commands_with(bus.token(), 0x50), 2u);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  // A descriptor that is no SCSI device gives no device object.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  DEVHANDLE hp = nullptr;
  EXPECT_EQ(VKF_AddConnectedDev(name, reinterpret_cast<HANDLE>(static_cast<intptr_t>(p[0])), &hp),
            static_cast<ULONG>(SAR_FAIL));
  EXPECT_NE(fcntl(p[0], F_GETFD), -1);
  close(p[0]);
  close(p[1]);
  close(fd);
}

}  // namespace
