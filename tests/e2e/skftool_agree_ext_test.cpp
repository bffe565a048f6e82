// skftool's agreement, session-key export, external-key, key-import,
// interactive-signing and e-seal commands run as a program against its
// embedded virtual tokens with a kept store, with OpenSSL as the reference
// for what comes out.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/e2e_keys.h"
#include "support/openssl_ref.h"
#include "support/ossl_ptr.h"
#include "support/skftool_runner.h"
#include "support/temp_dir.h"

using ref::bytes;

namespace {

using skftool_run::run_result;

// Two lowercase digits per byte, high half first, so 0xAB gives "ab". The case matters: the e-seal
// test compares this text directly with a line that skftool printed.
std::string hex_of(const bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) s += {d[v >> 4], d[v & 15]};
  return s;
}

// Each test gets its own temporary directory and token store. Every run() starts the program anew,
// so what one command leaves for the next (applications, containers, keys) travels through the
// store on disk.
class SkftoolAgreeExt : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, since without DEMO each later command
  // would fail for the wrong reason. Both PINs are given as options because standard input is
  // empty.
  void SetUp() override {
    ASSERT_EQ(run("app create DEMO --admin-pin Admin1234 --user-pin User1234").status, 0);
  }
  // The arguments go to a shell unquoted, so a space inside a path would split it. With /dev/null
  // as input a prompt meets end of file instead of hanging, and 2>&1 puts error messages into
  // r.out, where the tests look for them.
  run_result run(const std::string& arguments) {
    return skftool_run::run_shell(skftool_run::virtual_command(dir_ / "store", arguments) +
                                  " < /dev/null 2>&1");
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  bytes read(const std::string& name) {
    // A file that cannot be opened reads as empty bytes, so a missing output shows up later as a
    // failed decryption or verification, not here.
    std::ifstream f(dir_ / name, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return bytes(s.begin(), s.end());
  }
  // Writes an OpenSSL key's public part (or the private key) as PEM.
  void write_pem(EVP_PKEY* k, const std::string& name, bool private_key) {
    FILE* f = fopen(path(name).c_str(), "wb");
    // This leaves write_pem alone, not the calling test, which goes on without the file. The null
    // cipher below writes the private key unencrypted, so no passphrase is needed on import.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(private_key ? PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr)
                          : PEM_write_PUBKEY(f, k),
              1);
    fclose(f);
  }
  ref::pkey_ptr pem_public(const std::string& pem) {
    // The BIO reads straight from the string's memory without copying it, so `pem` has to outlive
    // it, as it does here. Text without a public key yields null, which the caller must check.
    ossl::bio_ptr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return ref::pkey_ptr(PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr));
  }
  // Without a newline find() gives npos and substr() returns the whole string, so one-line output
  // works either way.
  static std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

  // Must stay above dir_: members are initialised in order of declaration, and dir_ takes its
  // value from scratch_.path().
  skf::test::temp_dir scratch_{"skftool-agree"};
  std::filesystem::path dir_ = scratch_.path();
};

TEST_F(SkftoolAgreeExt, AgreeOnOneAndOnTwoTokens) {
  for (const char* c : {"A", "B"})
    ASSERT_EQ(
        run(std::string("key gen sm2 --app DEMO --create --pin User1234 --container ") + c).status,
        0);
  auto r = run("agree --app DEMO --container A --peer-container B --pin User1234");
  ASSERT_EQ(r.status, 0) << r.out;
  // rfind with position 0 can match only at the start, so this is a prefix test: the output has to
  // begin with "agreed: ".
  EXPECT_EQ(r.out.rfind("agreed: ", 0), 0u) << r.out;

  const std::string two = "--virtual-tokens 2 ";
  // The second token has an application DEMO of its own, so it must be created again there. Its
  // user PIN differs from the first token's, which keeps --pin and --peer-pin apart in the
  // agreement below.
  const std::string second = two + "--dev VToken-VIRT0002 ";
  ASSERT_EQ(run(second + "app create DEMO --admin-pin Admin1234 --user-pin User5678").status, 0);
  ASSERT_EQ(run(second + "key gen sm2 --app DEMO --container R --create --pin User5678").status, 0);
  r = run(two +
          "agree --app DEMO --container A --peer-dev VToken-VIRT0002 --peer-container R "
          "--pin User1234 --peer-pin User5678");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("agreed: ", 0), 0u) << r.out;
  // A container without a key pair cannot agree.
  ASSERT_EQ(run("container create EMPTY --app DEMO --pin User1234").status, 0);
  EXPECT_EQ(run("agree --app DEMO --container A --peer-container EMPTY --pin User1234").status, 1);
}

TEST_F(SkftoolAgreeExt, ExportedSessionKeysDecryptWithOpenSsl) {
  ASSERT_EQ(run("key gen sm2 --app DEMO --container A --create --pin User1234").status, 0);
  ref::pkey_ptr sm2 = ref::generate("SM2");
  ref::pkey_ptr rsa = ref::generate("RSA", 2048);
  write_pem(sm2.get(), "sm2.pub", false);
  write_pem(rsa.get(), "rsa.pub", false);
  auto r = run("export-session-key --app DEMO --container A --sm2 " + path("sm2.pub") + " --out " +
               path("w1"));
  ASSERT_EQ(r.status, 0) << r.out;
  // The tool writes SM2 ciphertext as a blob, which OpenSSL does not read, so it is turned into
  // DER first. The RSA file further down goes to OpenSSL as it is.
  auto key = ref::pkey_decrypt(sm2.get(), skf_test::der_of_cipher_blob(read("w1")));
  ASSERT_TRUE(key);
  // The session key's value is nowhere printed, so the test settles for a decryption that succeeds
  // and yields 16 bytes.
  EXPECT_EQ(key->size(), 16u);
  r = run("export-session-key --app DEMO --container A --rsa " + path("rsa.pub") + " --out " +
          path("w2"));
  ASSERT_EQ(r.status, 0) << r.out;
  key = ref::pkey_decrypt(rsa.get(), read("w2"), true);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);
  // Status 1 is a command that was well formed but failed, here an SM2 key where RSA is asked for.
  // Status 2 on the next line is a usage error: no recipient key was named at all.
  EXPECT_EQ(run("export-session-key --app DEMO --container A --rsa " + path("sm2.pub")).status, 1);
  EXPECT_EQ(run("export-session-key --app DEMO --container A").status, 2);
}

TEST_F(SkftoolAgreeExt, ImportedKeysSignForTheirOpenSslKeys) {
  ref::pkey_ptr rsa = ref::generate("RSA", 1024);
  // PKCS#8 PEM and PKCS#1 DER of the same key.
  write_pem(rsa.get(), "rsa.pem", true);
  unsigned char* p = nullptr;
  // With p null, i2d_PrivateKey allocates the buffer itself and returns its length, or a value of
  // zero or less on failure. The owner below takes the buffer before the assertion, so it is freed
  // even if the test stops there.
  int n = i2d_PrivateKey(rsa.get(), &p);
  ossl::openssl_bytes_ptr owner(p);
  ASSERT_GT(n, 0);
  {
    // The enclosing block closes the stream and so flushes the file before skftool is started to
    // read it.
    std::ofstream f(path("rsa.der"), std::ios::binary);
    f.write(reinterpret_cast<char*>(p), n);
  }
  ASSERT_EQ(run("container create K --app DEMO --pin User1234").status, 0);
  // Both files go into the same container one after the other, so the second pass also shows that
  // an import is accepted where a key pair already exists.
  for (const char* file : {"rsa.pem", "rsa.der"}) {
    SCOPED_TRACE(file);
    auto r = run(std::string("key import-der --app DEMO --container K --exchange --pin User1234 ") +
                 path(file));
    ASSERT_EQ(r.status, 0) << r.out;
    r = run("sign --app DEMO --container K --exchange --pin User1234 --out " + path("sig") +
            " 0102");
    ASSERT_EQ(r.status, 0) << r.out;
    // The argument 0102 is hexadecimal, so the signed message is the two bytes 1 and 2. OpenSSL
    // verifies with the original key, which ties the imported private key to it.
    EXPECT_TRUE(ref::rsa_verify_message(rsa.get(), EVP_sha256(), bytes{1, 2}, read("sig")));
  }
  // A well-formed RSA key of a size that is refused: 3072 bits end with status 1, while the
  // 1024-bit key above went in.
  ref::pkey_ptr big = ref::generate("RSA", 3072);
  write_pem(big.get(), "big.pem", true);
  EXPECT_EQ(run("key import-der --app DEMO --container K --pin User1234 " + path("big.pem")).status,
            1);
}

TEST_F(SkftoolAgreeExt, ExternalKeysAndInteractiveSigning) {
  auto r = run("ext gen sm2 --out " + path("ext.pem"));
  ASSERT_EQ(r.status, 0) << r.out;
  // The private key goes to the --out file and the public key to standard output, so the public
  // half is parsed from what the command printed.
  ref::pkey_ptr pub = pem_public(r.out);
  ASSERT_TRUE(pub);
  // Masking with group_read leaves one permission bit, which has to be clear because ext.pem holds
  // a private key.
  EXPECT_EQ(
      std::filesystem::status(path("ext.pem")).permissions() & std::filesystem::perms::group_read,
      std::filesystem::perms::none);
  r = run("ext sign --key " + path("ext.pem") + " 616263");
  ASSERT_EQ(r.status, 0) << r.out;
  bytes sig = ref::hex(first_line(r.out));
  // 64 bytes are r followed by s, 32 bytes each, which is why the verification below splits the
  // signature at byte 32.
  ASSERT_EQ(sig.size(), 64u);
  // 616263 is "abc" in hexadecimal. The 16-character string is the customary default SM2 user ID;
  // it is hashed in with the message, so another ID would make the verification fail.
  EXPECT_TRUE(ref::sm2_verify_message(pub.get(), "1234567812345678", bytes{'a', 'b', 'c'},
                                      bytes(sig.begin(), sig.begin() + 32),
                                      bytes(sig.begin() + 32, sig.end())));
  write_pem(pub.get(), "ext.pub", false);
  r = run("ext encrypt --pubkey " + path("ext.pub") + " 00112233445566778899");
  ASSERT_EQ(r.status, 0) << r.out;
  // The ciphertext line printed by the encryption is passed back as an argument, so the two
  // commands have to agree on its format.
  r = run("ext decrypt --key " + path("ext.pem") + " " + first_line(r.out));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(first_line(r.out), "00112233445566778899");

  // Nobody confirms on the embedded token: its time-out ends the signature.
  ASSERT_EQ(run("key gen sm2 --app DEMO --container S --create --pin User1234").status, 0);
  // A time-out of 0 gives up without waiting, which keeps the test quick. Next, --timeout without
  // --interactive is a usage error.
  r = run("sign --app DEMO --container S --pin User1234 --interactive --timeout 0 abcd");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("SKF_SAR_CANCELLED"), std::string::npos) << r.out;
  EXPECT_EQ(run("sign --app DEMO --container S --pin User1234 --timeout 5 abcd").status, 2);
}

TEST_F(SkftoolAgreeExt, EsealRoundTripAndDiversifiedCipher) {
  ref::pkey_ptr sm2 = ref::generate("SM2");
  write_pem(sm2.get(), "sm2.pem", true);
  write_pem(sm2.get(), "sm2.pub", false);
  ASSERT_EQ(run("container create E --app DEMO --pin User1234").status, 0);
  ASSERT_EQ(
      run("key import-der --app DEMO --container E --exchange --pin User1234 " + path("sm2.pem"))
          .status,
      0);
  // This symmetric key reaches the token wrapped: it is enciphered to the SM2 public key whose
  // private half was just imported with --exchange, and import-key places it at index 7.
  bytes key = ref::hex("00112233445566778899AABBCCDDEEFF");
  auto r = run("ext encrypt --pubkey " + path("sm2.pub") + " " + hex_of(key));
  ASSERT_EQ(r.status, 0) << r.out;
  r = run("eseal import-key --app DEMO --container E --key-index 7 --pin User1234 " +
          first_line(r.out));
  ASSERT_EQ(r.status, 0) << r.out;

  // 32 bytes, exactly two SM4 blocks, so ECB needs no padding and the ciphertext has the same
  // length.
  bytes seal = ref::hex("5345414C2044415441202D2D20312E3053454C4C20444154412D2D2D2D2D2D21");
  bytes sealed = skf_test::sm4(true, EVP_sm4_ecb(), key, seal, false);
  // The seal is enciphered here and written as ciphertext. Reading it with key index 7 has to
  // return the plaintext, which works only if the token holds the same key as `key`.
  ASSERT_EQ(run("eseal write --app DEMO --user-pin User1234 " + hex_of(sealed)).status, 0);
  r = run("eseal read --app DEMO --key-index 7 --user-pin User1234");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(first_line(r.out), hex_of(seal));

  // 32 bytes of diversification data, used as two 16-byte blocks.
  bytes div = ref::hex("0102030405060708090A0B0C0D0E0F10F0E0D0C0B0A090807060504030201000");
  bytes k = key;
  // Each block is enciphered under the key so far and the result becomes the next key: k1 =
  // SM4(key, bytes 0 to 15), then k2 = SM4(k1, bytes 16 to 31). The order matters, since swapping
  // the blocks gives another key.
  for (size_t i = 0; i < 2; ++i)
    k = skf_test::sm4(
        true, EVP_sm4_ecb(), k,
        bytes(div.begin() + 16 * static_cast<long>(i), div.begin() + 16 * static_cast<long>(i + 1)),
        false);
  r = run("eseal encrypt --app DEMO --key-index 7 --user-pin User1234 --div " + hex_of(div) + " " +
          hex_of(seal));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(first_line(r.out), hex_of(skf_test::sm4(true, EVP_sm4_ecb(), k, seal, false)));
  // 66 digits are 33 bytes, and an IV of that length is turned away as a usage error, status 2.
  EXPECT_EQ(run("eseal mac --app DEMO --key-index 7 --iv " + std::string(66, '0') + " 00").status,
            2);
}

}  // namespace
