// skftool's key commands run as a program against its embedded virtual
// token with a kept store: generated public keys come out as PEM that
// OpenSSL reads, signatures verify with OpenSSL, the token's verification
// accepts good and refuses bad signatures, and wrong arguments are usage
// errors.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/openssl_ref.h"
#include "support/ossl_ptr.h"
#include "support/skftool_runner.h"
#include "support/temp_dir.h"

using ref::bytes;

namespace {

using skftool_run::run_result;  // out: standard output and standard error

// Each test starts with a new store that holds the application DEMO and a file msg to sign. Keys
// made by one run are found by the next, as run() names the same store each time.
class SkftoolKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application is made with the tool itself. If that fails, the assertion in SetUp keeps
    // the test body from running.
    ASSERT_EQ(run("app create DEMO --admin-pin Admin1234 --user-pin User1234").status, 0);
    file("msg", "the message to sign");
  }
  run_result run(const std::string& arguments) {
    // With standard input at end of file, a question for input cannot hang the test. Standard
    // error is merged into out, so error texts are looked for there, and an exact match of out
    // also shows that no warning was printed.
    return skftool_run::run_shell(skftool_run::virtual_command(dir_ / "store", arguments) +
                                  " < /dev/null 2>&1");
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  void file(const std::string& name, const std::string& content) {
    // An existing file is replaced, and the stream closes on return, so the next run sees the full
    // content.
    std::ofstream f(dir_ / name, std::ios::binary | std::ios::trunc);
    f << content;
  }
  bytes read(const std::string& name) {
    // A file that cannot be opened gives empty bytes, not an error.
    std::ifstream f(dir_ / name, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    return bytes(s.begin(), s.end());
  }
  ref::pkey_ptr pem_key(const std::string& pem) {
    // The BIO reads from pem's own memory without copying it, so pem must outlive it; it does, as
    // both last until the return.
    ossl::bio_ptr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Null when the text holds no readable public key; callers assert on the result before they
    // use it.
    EVP_PKEY* k = PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr);
    return ref::pkey_ptr(k);
  }
  skf::test::temp_dir scratch_{"skftool-keys"};
  std::filesystem::path dir_ = scratch_.path();
};

TEST_F(SkftoolKeys, Sm2KeySignAndVerify) {
  auto r = run("key gen sm2 --app DEMO --container C1 --create --pin User1234");
  ASSERT_EQ(r.status, 0) << r.out;
  // rfind with position 0 tests the start only: nothing may come before the PEM header.
  ASSERT_EQ(r.out.rfind("-----BEGIN PUBLIC KEY-----", 0), 0u) << r.out;
  ref::pkey_ptr key = pem_key(r.out);
  ASSERT_TRUE(key);
  // Exporting takes no PIN, and must give the very text that generation printed.
  auto exported = run("key export --app DEMO --container C1");
  EXPECT_EQ(exported.out, r.out);
  file("sm2.pem", r.out);

  ASSERT_EQ(
      run("sign --app DEMO --container C1 --pin User1234 --out " + path("sig") + " @" + path("msg"))
          .status,
      0);
  bytes sig = read("sig");
  // The raw form is r and s of 32 bytes each. This has to be an assertion, because the slices
  // below would run past the end of a shorter file.
  ASSERT_EQ(sig.size(), 64u);
  bytes msg = read("msg");
  // No --id was given when signing, so this also fixes the default user ID.
  EXPECT_TRUE(ref::sm2_verify_message(key.get(), "1234567812345678", msg,
                                      bytes(sig.begin(), sig.begin() + 32),
                                      bytes(sig.begin() + 32, sig.end())));
  // Another user ID gives another digest.
  r = run("sign --app DEMO --container C1 --pin User1234 --id alice@example --out " + path("sig2") +
          " @" + path("msg"));
  ASSERT_EQ(r.status, 0) << r.out;
  bytes sig2 = read("sig2");
  EXPECT_TRUE(ref::sm2_verify_message(key.get(), "alice@example", msg,
                                      bytes(sig2.begin(), sig2.begin() + 32),
                                      bytes(sig2.begin() + 32, sig2.end())));

  // Verification needs no PIN. The key comes from the container here and from the exported PEM
  // file next.
  r = run("verify --app DEMO --container C1 @" + path("msg") + " @" + path("sig"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "signature verified\n");
  EXPECT_EQ(
      run("verify --pubkey " + path("sm2.pem") + " @" + path("msg") + " @" + path("sig")).status,
      0);
  // The DER form of the signature is accepted too.
  bytes der = ref::sm2_signature_der(bytes(sig.begin(), sig.begin() + 32),
                                     bytes(sig.begin() + 32, sig.end()));
  file("sig.der", std::string(der.begin(), der.end()));
  EXPECT_EQ(run("verify --pubkey " + path("sm2.pem") + " @" + path("msg") + " @" + path("sig.der"))
                .status,
            0);
  // The signature is good but was made under the default ID. Another ID changes the digest, so the
  // token refuses it, and the message names the call that failed.
  r = run("verify --pubkey " + path("sm2.pem") + " --id other @" + path("msg") + " @" +
          path("sig"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("SKF_ECCVerify"), std::string::npos) << r.out;
}

// One container holds both key pairs, with different sizes so that a signature by the wrong one
// cannot pass unnoticed.
TEST_F(SkftoolKeys, RsaKeysSignWithEitherKeyPair) {
  auto r = run("key gen rsa --bits 1024 --app DEMO --container R1 --create --pin User1234 --out " +
               path("s.pem"));
  ASSERT_EQ(r.status, 0) << r.out;
  // No --create this time: the first command has already made R1.
  r = run("key gen rsa --exchange --bits 2048 --app DEMO --container R1 --pin User1234 --out " +
          path("x.pem"));
  ASSERT_EQ(r.status, 0) << r.out;
  auto s_pem = read("s.pem"), x_pem = read("x.pem");
  ref::pkey_ptr sk = pem_key(std::string(s_pem.begin(), s_pem.end()));
  ref::pkey_ptr xk = pem_key(std::string(x_pem.begin(), x_pem.end()));
  ASSERT_TRUE(sk && xk);
  EXPECT_EQ(EVP_PKEY_get_bits(sk.get()), 1024);
  EXPECT_EQ(EVP_PKEY_get_bits(xk.get()), 2048);
  bytes msg = read("msg");

  // With no options the signature key pair and SHA-256 are used. The key pointers are borrowed
  // from sk and xk, which live until the end of the test.
  struct {
    const char* opts;
    EVP_PKEY* key;
    const EVP_MD* md;
  } cases[] = {
      {"", sk.get(), EVP_sha256()},
      {"--hash sha1", sk.get(), EVP_sha1()},
      {"--exchange", xk.get(), EVP_sha256()},
      {"--exchange --hash sha1", xk.get(), EVP_sha1()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opts);
    // The same options go to sign and to verify, as both must choose the same key pair and hash.
    // OpenSSL checks the signature in between, so the two commands cannot merely agree with each
    // other.
    r = run(std::string("sign --app DEMO --container R1 --pin User1234 ") + c.opts + " --out " +
            path("sig") + " @" + path("msg"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(ref::rsa_verify_message(c.key, c.md, msg, read("sig")));
    r = run(std::string("verify --app DEMO --container R1 ") + c.opts + " @" + path("msg") + " @" +
            path("sig"));
    EXPECT_EQ(r.status, 0) << r.out;
  }
  // The hex form on standard output and a digest given directly.
  bytes h = ref::digest(EVP_sha256(), msg);
  std::string hex;
  for (uint8_t b : h) {
    // Two digits and the terminating zero.
    char t[3];
    snprintf(t, sizeof t, "%02x", b);
    hex += t;
  }
  // The digest is signed as given, not hashed again: the result must verify as a SHA-256 signature
  // of the message itself.
  r = run("sign --app DEMO --container R1 --pin User1234 --digest " + hex);
  ASSERT_EQ(r.status, 0) << r.out;
  // A 1024-bit key signs in 128 bytes, which is 256 digits and a newline. The newline is cut off
  // before the digits are decoded.
  ASSERT_EQ(r.out.size(), 257u);
  auto sig = ref::hex(r.out.substr(0, 256));
  EXPECT_TRUE(ref::rsa_verify_message(sk.get(), EVP_sha256(), msg, sig));
  // A signature of the wrong hash does not verify.
  r = run("verify --pubkey " + path("s.pem") + " --hash sha1 @" + path("msg") + " " +
          r.out.substr(0, 256));
  EXPECT_EQ(r.status, 1) << r.out;
}

// Wrong arguments give status 2 even though DEMO has no container C. Well-formed commands that
// fail, such as a login with a wrong PIN, give 1.
TEST_F(SkftoolKeys, ArgumentsAndLogin) {
  EXPECT_EQ(run("key gen dsa --app DEMO --container C").status, 2);
  EXPECT_EQ(run("key gen rsa --app DEMO").status, 2);
  EXPECT_EQ(run("key gen rsa --bits 4096 --app DEMO --container C --create --pin User1234").status,
            2);
  EXPECT_EQ(run("key gen sm2 --exchange --app DEMO --container C --create --pin User1234").status,
            2);
  EXPECT_EQ(run("key export --app DEMO --container C --sign --exchange").status, 2);
  EXPECT_EQ(run("sign --app DEMO --container C --hash md5 --pin User1234 00").status, 2);
  // Only one of the two operands, message and signature, is given.
  EXPECT_EQ(run("verify --app DEMO --container C 00").status, 2);
  auto r = run("key gen sm2 --app DEMO --container C --create --pin Wrong999");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("wrong PIN"), std::string::npos) << r.out;
  // out holds both streams, so this covers the error message as well as the normal output.
  EXPECT_EQ(r.out.find("Wrong999"), std::string::npos) << "the PIN is never printed";
  r = run("key export --app DEMO --container NOPE");
  EXPECT_EQ(r.status, 1);
  // An empty container has no public key.
  ASSERT_EQ(run("container create --app DEMO --pin User1234 EMPTY").status, 0);
  r = run("key export --app DEMO --container EMPTY");
  EXPECT_EQ(r.status, 1);
  // The container itself is found, and it is the export of the key that fails, so that call is
  // named.
  EXPECT_NE(r.out.find("SKF_ExportPublicKey"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// A container has one slot for signing and one for exchange. Generating into a filled slot needs
// --force, and a refusal must leave the old pair in place.
TEST_F(SkftoolKeys, KeyGenKeepsAnExistingKeyPairWithoutForce) {
  auto first = run("key gen sm2 --app DEMO --container K --create --pin User1234");
  ASSERT_EQ(first.status, 0) << first.out;
  auto again = run("key gen sm2 --app DEMO --container K --pin User1234");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("already holds a signature key pair (SM2 256); --force replaces it"),
            std::string::npos)
      << again.out;
  // The export still gives the first key, so the refused command changed nothing.
  EXPECT_EQ(run("key export --app DEMO --container K").out, first.out);
  // The exchange key pair is another slot: generating it is no replacement.
  auto rsa = run("key gen rsa --exchange --bits 1024 --app DEMO --container R --create --pin User1234");
  ASSERT_EQ(rsa.status, 0) << rsa.out;
  // The exchange slot is guarded in the same way once it is filled.
  EXPECT_EQ(run("key gen rsa --exchange --bits 1024 --app DEMO --container R --pin User1234").status, 1);
  auto forced = run("key gen sm2 --app DEMO --container K --pin User1234 --force");
  ASSERT_EQ(forced.status, 0) << forced.out;
  // A new pair was really made: the public key differs from the first, and the export below
  // returns the new one.
  EXPECT_NE(forced.out, first.out);
  EXPECT_EQ(run("key export --app DEMO --container K").out, forced.out);
  // Without --create a missing container is a failure; it is not made silently.
  EXPECT_EQ(run("key gen sm2 --app DEMO --container NONE --pin User1234").status, 1);
}

TEST_F(SkftoolKeys, Sm2SignatureInDerVerifiesWithOpenSsl) {
  auto r = run("key gen sm2 --app DEMO --container D --create --pin User1234");
  ASSERT_EQ(r.status, 0) << r.out;
  ref::pkey_ptr key = pem_key(r.out);
  ASSERT_TRUE(key);
  ASSERT_EQ(run("sign --format der --app DEMO --container D --pin User1234 --out " + path("sig.der") +
                " @" + path("msg"))
                .status,
            0);
  bytes der = read("sig.der");
  // A DER SEQUENCE of two INTEGERs, as openssl dgst -verify reads it.
  const unsigned char* p = der.data();
  // d2i_ECDSA_SIG moves p past what it has parsed, so p ending at the end of the data proves that
  // nothing follows the SEQUENCE.
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(p, der.data() + der.size());
  const BIGNUM *br = nullptr, *bs = nullptr;
  // br and bs still belong to s, so their values must be copied out before s is freed.
  ECDSA_SIG_get0(s, &br, &bs);
  bytes rb(32), sb(32);
  // A DER INTEGER has no fixed length, while the verifier takes 32 bytes for each half. A value of
  // 31 bytes gets one zero byte in front.
  BN_bn2binpad(br, rb.data(), 32);
  BN_bn2binpad(bs, sb.data(), 32);
  ECDSA_SIG_free(s);
  EXPECT_TRUE(ref::sm2_verify_message(key.get(), "1234567812345678", read("msg"), rb, sb));
  // verify is not told the format; it recognises DER by itself.
  EXPECT_EQ(run("verify --app DEMO --container D @" + path("msg") + " @" + path("sig.der")).status, 0);
  EXPECT_EQ(run("sign --format xml --app DEMO --container D --pin User1234 00").status, 2);
}

}  // namespace

namespace {

// With no cipher and no password the private key is written unencrypted, as PKCS#8.
std::string pkcs8_pem(EVP_PKEY* key) {
  return ref::written_text(
      [&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

// The form in which key import prints the public key, so the tests can compare the output whole.
std::string public_pem(EVP_PKEY* key) {
  return ref::written_text([&](BIO* b) { PEM_write_bio_PUBKEY(b, key); });
}

// Keys made by OpenSSL go into containers: an RSA key signs what OpenSSL
// verifies, an SM2 key (the exchange key pair) deciphers what OpenSSL
// enciphered to it.
TEST_F(SkftoolKeys, ImportsPkcs8KeysThatOpenSslMade) {
  ref::pkey_ptr rsa = ref::generate("RSA", 1024);
  ref::pkey_ptr sm2 = ref::generate("SM2");
  ASSERT_TRUE(rsa && sm2);
  file("rsa.pem", pkcs8_pem(rsa.get()));
  file("sm2.pem", pkcs8_pem(sm2.get()));

  ASSERT_EQ(run("container create --app DEMO --pin User1234 R").status, 0);
  auto r = run("key import --app DEMO --container R --pin User1234 " + path("rsa.pem"));
  ASSERT_EQ(r.status, 0) << r.out;
  // Import answers with the public key of what it stored, as generation does.
  EXPECT_EQ(r.out, public_pem(rsa.get()));
  ASSERT_EQ(run("sign --app DEMO --container R --pin User1234 --out " + path("sig") + " @" + path("msg")).status, 0);
  // Checked with the original OpenSSL key, which shows that the private half arrived intact too.
  EXPECT_TRUE(ref::rsa_verify_message(rsa.get(), EVP_sha256(), read("msg"), read("sig")));
  // The signature slot of R is filled now, so a second import is refused even for the same key.
  EXPECT_EQ(run("key import --app DEMO --container R --pin User1234 " + path("rsa.pem")).status, 1);

  // SM2: the exchange key pair, under the container's signature key pair.
  ASSERT_EQ(run("container create --app DEMO --pin User1234 S").status, 0);
  // S is still empty. An exchange key can go in only after the container has a signature key pair,
  // so the same command fails here and succeeds once one is generated.
  r = run("key import --app DEMO --container S --exchange --pin User1234 " + path("sm2.pem"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("generate that first"), std::string::npos) << r.out;
  ASSERT_EQ(run("key gen sm2 --app DEMO --container S --pin User1234").status, 0);
  r = run("key import --app DEMO --container S --exchange --pin User1234 " + path("sm2.pem"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, public_pem(sm2.get()));
  const bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
  // Enciphered outside the token with the public half, so only a correctly imported private key
  // can give the text back.
  auto der = ref::pkey_encrypt(sm2.get(), secret);
  ASSERT_TRUE(der);
  file("c.der", std::string(der->begin(), der->end()));
  // --exchange picks the imported pair, not the one generated for signing, and --format der
  // matches what OpenSSL writes.
  r = run("decrypt --sm2 --exchange --format der --app DEMO --container S --pin User1234 --out " +
          path("plain") + " @" + path("c.der"));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read("plain"), secret);

  // Without --exchange an SM2 import is a usage error, unlike the RSA import above, which filled
  // the signature slot.
  EXPECT_EQ(run("key import --app DEMO --container S --pin User1234 " + path("sm2.pem")).status, 2);
  EXPECT_EQ(run("key import --app DEMO --container S --exchange --pin User1234 " + path("msg")).status, 1);
}

}  // namespace
