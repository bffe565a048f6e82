// skftool's encrypt, decrypt and mac as a user runs them, with OpenSSL
// (computed here) as the reference for what they print.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/openssl_ref.h"
#include "support/ossl_ptr.h"
#include "support/skftool_runner.h"
#include "support/temp_dir.h"
#include "vtoken/app_model.h"
#include "vtoken/token.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

using skftool_run::run_result;
using skftool_run::slurp;

// Lowercase, two digits per byte. It serves both to build arguments and to state expected output,
// so results are compared as text and the case must match what skftool prints.
std::string hex(const bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

bytes unhex(const std::string& s) {
  bytes b;
  // Takes digits in pairs: "0f1" yields the single byte 0x0f, as the odd digit at the end is
  // dropped. A pair that does not begin with a hexadecimal digit makes stoi throw.
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Repeatable test data: seed 3 gives 3, 40, 77 and so on, modulo 256. As 37 is odd, the values
// repeat only after 256 bytes, so neighbouring cipher blocks differ and a swapped or repeated
// block shows.
bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 37);
  return b;
}

// The reference result, for either direction. An empty return means that some step failed, for
// instance unpadded data that is not whole blocks in a block mode. An empty IV is passed as null,
// as ECB takes none.
bytes openssl(const EVP_CIPHER* c, bool encrypt, const bytes& key, const bytes& iv, const bytes& in, bool pad) {
  ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough. The vector is cut to
  // the real length at the end.
  bytes out(in.size() + 32);
  int a = 0, b = 0;
  // The && chain stops at the first failure. Final writes behind the `a` bytes that Update
  // produced, and the total is a + b: 21 bytes with padding give 16 + 16 = 32.
  bool ok = EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out.data(), &a, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b) == 1;
  if (!ok) return {};
  out.resize(static_cast<size_t>(a + b));
  return out;
}

// Here the program is started without a shell, and standard output and standard error are kept
// apart, so results are read from r.out and messages from r.err.
class SkftoolCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both directories are made before run() passes them to the program, which keeps its temporary
    // files and its bus directory inside this test's own root.
    fs::create_directory(root_ / "tmp");
    scratch_.private_subdir("bus");
  }

  run_result run(const std::vector<std::string>& args) {
    // The arguments are a vector and reach the program as they are, so no quoting is needed for
    // spaces or special characters.
    return skftool_run::run_direct(args, root_, root_ / "tmp", root_ / "bus");
  }

  // The hex line a command printed.
  static std::string line(const run_result& r) {
    // Output without a final newline becomes a text that cannot equal any hex string, so the
    // comparison fails visibly. One newline is removed; further lines would stay in and fail as
    // well.
    return r.out.empty() || r.out.back() != '\n' ? "<no line>" : r.out.substr(0, r.out.size() - 1);
  }

  // Has to come before root_, which is initialised from it.
  skf::test::temp_dir scratch_{"skftoolcipher"};
  fs::path root_ = scratch_.path();
};

const bytes key = unhex("00112233445566778899aabbccddeeff");
const bytes iv = unhex("0f0e0d0c0b0a09080706050403020100");

TEST_F(SkftoolCipher, EncryptDecryptAndMacAgreeWithOpenSsl) {
  const struct {
    const char* alg;
    const EVP_CIPHER* c;
    bool uses_iv;
    bool pad;
    size_t n;
  } rows[] = {{"sm4-ecb", EVP_sm4_ecb(), false, true, 21},
              {"sm4-ecb", EVP_sm4_ecb(), false, false, 32},
              {"sm4-cbc", EVP_sm4_cbc(), true, true, 100},
              {"sm4-cfb", EVP_sm4_cfb128(), true, false, 37},
              {"sm4-ofb", EVP_sm4_ofb(), true, false, 1500}};
  // The lengths probe the block edges: 21 bytes pad to 32, 32 bytes without padding stay 32, 100
  // pad to 112, and the stream modes keep 37 and 1500 although neither is a multiple of 16.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.alg) + " " + std::to_string(row.n));
    bytes data = pattern(row.n, 3);
    bytes expect = openssl(row.c, true, key, row.uses_iv ? iv : bytes{}, data, row.pad);
    // An empty reference means that OpenSSL itself failed; without this check the fault would look
    // like skftool's.
    ASSERT_FALSE(expect.empty());
    std::vector<std::string> common = {"--alg", row.alg, "--key", hex(key), "--padding", row.pad ? "pkcs7" : "none"};
    // ECB rows leave out --iv, just as the reference call gets an empty IV.
    if (row.uses_iv) common.insert(common.end(), {"--iv", hex(iv)});

    std::vector<std::string> enc = {"--virtual", "encrypt"};
    enc.insert(enc.end(), common.begin(), common.end());
    enc.push_back(hex(data));
    run_result r = run(enc);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line(r), hex(expect));

    // The same in streaming calls of 7 bytes.
    enc.insert(enc.end() - 1, {"--chunk", "7"});
    r = run(enc);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line(r), hex(expect));

    std::vector<std::string> dec = {"--virtual", "decrypt"};
    dec.insert(dec.end(), common.begin(), common.end());
    // Decryption is fed OpenSSL's ciphertext, not skftool's own, so a mistake made the same way in
    // both directions would still be found.
    dec.push_back(hex(expect));
    r = run(dec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line(r), hex(data));
  }

  // CBC-MAC: the last block of SM4-CBC over the padded data, zero IV.
  bytes data = pattern(77, 9);
  // 77 bytes pad to 80, five blocks, and the MAC is the last 16 bytes of the ciphertext. No IV is
  // given to the command, which then has to match sixteen zero bytes.
  bytes ct = openssl(EVP_sm4_cbc(), true, key, bytes(16, 0), data, true);
  run_result r = run({"--virtual", "mac", "--key", hex(key), hex(data)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line(r), hex(bytes(ct.end() - 16, ct.end())));
  // A given IV and pieces of 10 bytes together: the result must equal the MAC computed in one go
  // from that IV.
  r = run({"--virtual", "mac", "--key", hex(key), "--iv", hex(iv), "--chunk", "10", hex(data)});
  ASSERT_EQ(r.status, 0) << r.err;
  ct = openssl(EVP_sm4_cbc(), true, key, iv, data, true);
  EXPECT_EQ(line(r), hex(bytes(ct.end() - 16, ct.end())));
}

TEST_F(SkftoolCipher, FilesInAndOut) {
  bytes data = pattern(5000, 1);
  {
    // The stream is closed at the end of the block, so all 5000 bytes are on disk before skftool
    // reads them.
    std::ofstream f(root_ / "plain", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  // A leading @ makes the argument the name of a file that holds the data, instead of the data in
  // hexadecimal.
  std::string plain = "@" + (root_ / "plain").string();
  run_result r = run({"--virtual", "encrypt", "--key", hex(key), "--iv", hex(iv), "--out",
                      (root_ / "ct").string(), plain});
  ASSERT_EQ(r.status, 0) << r.err;
  // With --out the result goes to the file, as raw bytes and not as hex, and standard output stays
  // empty.
  EXPECT_EQ(r.out, "");
  std::string ct = slurp(root_ / "ct");
  // Neither --alg nor --padding was given, so this also fixes the defaults: SM4-CBC with padding,
  // 5008 bytes for 5000.
  EXPECT_EQ(bytes(ct.begin(), ct.end()), openssl(EVP_sm4_cbc(), true, key, iv, data, true));
  r = run({"--virtual", "decrypt", "--key", hex(key), "--iv", hex(iv), "--out", (root_ / "back").string(),
           "@" + (root_ / "ct").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string back = slurp(root_ / "back");
  EXPECT_EQ(bytes(back.begin(), back.end()), data);
}

TEST_F(SkftoolCipher, KeysInAContainerGeneratedOrGiven) {
  // A store with an application and a container, as a user would have made
  // them before.
  fs::path store = root_ / "store";
  fs::create_directories(store);
  {
    // The token is opened inside this test process. The block ends its life before skftool is
    // started on the same store.
    auto t = vtoken::token::open(store / "token-1", "VIRT0001", {}, vtoken::dispatcher::standard(), {.sync = false});
    vtoken::application_record a;
    a.id = 1;
    a.name = "APP";
    const uint8_t pin[] = "12345678";
    // The length 8 leaves out the terminating zero of the string literal; counting it would set a
    // PIN that "12345678" on the command line does not match.
    vtoken::apps::set_pin(a.admin_pin, pin, 8);
    vtoken::apps::set_pin(a.user_pin, pin, 8);
    vtoken::container_record c;
    c.id = 1;
    c.name = "CON";
    // push_back copies the record, so c must be filled in before, and likewise a before it joins
    // the token's applications.
    a.containers.push_back(c);
    vtoken::apps::state(*t).apps.push_back(a);
    // The records were inserted directly with id 1, so the counters are moved on by hand; left
    // behind, they could hand out 1 a second time.
    vtoken::apps::state(*t).next_app_id = 2;
    vtoken::apps::state(*t).next_container_id = 2;
    // Writes the changed state to the store, which is all that the separate skftool process gets
    // to see.
    vtoken::apps::commit(*t);
  }
  std::vector<std::string> where = {"--virtual", "--virtual-store", store.string(), "encrypt", "--app", "APP", "--container",
                                    "CON", "--pin", "12345678"};
  std::vector<std::string> gen = where;
  gen.insert(gen.end(), {"--generate", "--alg", "sm4-ecb", hex(pattern(20, 5))});
  run_result a = run(gen);
  ASSERT_EQ(a.status, 0) << a.err;
  run_result b = run(gen);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(line(a).size(), 64u);  // 20 bytes padded: two blocks
  // ECB has no IV, so equal data under an equal key would give equal output. The difference
  // therefore proves a new key for each run.
  EXPECT_NE(line(a), line(b));     // a fresh key each time

  // With a given key the container changes nothing in the result: it equals plain SM4-ECB under
  // that key.
  std::vector<std::string> given = where;
  given.insert(given.end(), {"--key", hex(key), "--alg", "sm4-ecb", hex(pattern(20, 5))});
  run_result c = run(given);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(line(c), hex(openssl(EVP_sm4_ecb(), true, key, {}, pattern(20, 5), true)));

  // An unknown container is named with its application.
  std::vector<std::string> wrong = {"--virtual", "--virtual-store", store.string(), "encrypt", "--app", "APP",
                                    "--container", "NONE", "--key", hex(key), "--alg", "sm4-ecb", "00"};
  run_result d = run(wrong);
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.err.find("no container NONE in application APP"), std::string::npos) << d.err;
}

// CFB and OFB are stream modes: without --padding nothing is added, as with
// openssl enc; a block mode without padding says what the data must be.
TEST_F(SkftoolCipher, StreamModesDefaultToNoPadding) {
  // 37 bytes are two blocks and 5 bytes over, so the expected output of 37 bytes would grow to 48
  // if padding were added.
  bytes data = pattern(37, 9);
  for (auto [alg, c] : {std::pair{"sm4-cfb", EVP_sm4_cfb128()}, std::pair{"sm4-ofb", EVP_sm4_ofb()}}) {
    SCOPED_TRACE(alg);
    run_result r = run({"--virtual", "encrypt", "--alg", alg, "--key", hex(key), "--iv", hex(iv), hex(data)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line(r), hex(openssl(c, true, key, iv, data, false)));
  }
  // Two bytes cannot form a block, and no padding may fill them up, so the command fails with an
  // explanation and status 1, not as a usage error.
  run_result r = run({"--virtual", "encrypt", "--alg", "sm4-ecb", "--key", hex(key), "--padding", "none", "0011"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the data must be whole 16-byte blocks"), std::string::npos) << r.err;
}

TEST_F(SkftoolCipher, UsageAndFailures) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } rows[] = {
      {{"--virtual", "encrypt", "00"}, 2, "--key HEX or --generate"},
      {{"--virtual", "encrypt", "--key", hex(key), "--generate", "--app", "A", "--container", "C", "00"}, 2,
       "--key excludes --generate"},
      {{"--virtual", "encrypt", "--generate", "00"}, 2, "--generate needs --app"},
      {{"--virtual", "encrypt", "--key", "0011", "00"}, 2, "16 are needed"},
      {{"--virtual", "encrypt", "--key", hex(key), "00"}, 2, "needs --iv"},
      {{"--virtual", "encrypt", "--alg", "sm5-ecb", "--key", hex(key), "00"}, 2, "unknown algorithm"},
      {{"--virtual", "encrypt", "--alg", "sm4-ecb", "--key", hex(key), "--padding", "zero", "00"}, 2, "zero not in {pkcs7,none}"},
      {{"--virtual", "decrypt", "00"}, 2, "--key HEX is needed"},
      {{"--virtual", "decrypt", "--generate", "00"}, 2, "not expected: --generate"},
      {{"--virtual", "mac", "--key", hex(key), "--app", "A", "00"}, 2, "--app requires --container"},
      {{"--virtual", "encrypt", "--alg", "sm4-ecb", "--key", hex(key), "--padding", "none", "0011"}, 1,
       "SAR_INVALIDPARAMERR"},
      {{"--virtual", "decrypt", "--alg", "sm4-ecb", "--key", hex(key), "0011"}, 1, "SAR_INDATALENERR"},
      {{"--virtual", "encrypt", "--alg", "sm1-ecb", "--key", hex(key), "00"}, 1, "SKF_SetSymmKey"},
  };
  // Status 2 marks a command line turned down as such: missing, conflicting or malformed options,
  // like a key of 2 bytes where 16 are needed. Status 1 marks one that was accepted and then
  // failed, with the SAR_ code or the SKF_ function in the message.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.says);
    run_result r = run(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    // A failed command prints nothing on standard output, so a script reading it does not take an
    // error text for a result.
    EXPECT_EQ(r.out, "");
  }
  // The key never appears in what skftool prints.
  run_result r = run({"--virtual", "encrypt", "--key", hex(key), "--alg", "sm1-ecb", "00"});
  EXPECT_EQ(r.err.find(hex(key)), std::string::npos);
}

// Returns null both when the file cannot be opened and when it holds no public key. The caller
// asserts on the result before use.
ref::pkey_ptr read_pem(const fs::path& p) {
  FILE* f = fopen(p.c_str(), "r");
  if (f == nullptr) return nullptr;
  EVP_PKEY* k = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  fclose(f);
  return ref::pkey_ptr(k);
}

TEST_F(SkftoolCipher, PublicKeyModesWithContainerKeyPairs) {
  fs::path store = root_ / "store";
  fs::create_directories(store);
  auto tool = [&](std::vector<std::string> args) {
    // `args` is a copy owned by the lambda, so the global options can be put in front without
    // touching the caller's list. All calls share one store and find each other's keys there.
    args.insert(args.begin(), {"--virtual", "--virtual-store", store.string()});
    return run(args);
  };
  const std::string pin = "12345678";
  ASSERT_EQ(tool({"app", "create", "APP", "--admin-pin", "admin123", "--user-pin", pin}).status, 0);
  for (const char* c : {"RSA", "SM2"}) ASSERT_EQ(tool({"container", "create", "--app", "APP", "--pin", pin, c}).status, 0);
  // --exchange makes this the container's encryption key pair; the SM2 pair below is made without
  // it and is the signature pair. The later commands have to repeat that choice.
  run_result g = tool({"key", "gen", "rsa", "--app", "APP", "--container", "RSA", "--exchange", "--bits", "1024",
                       "--pin", pin, "--out", (root_ / "rsa.pem").string()});
  ASSERT_EQ(g.status, 0) << g.err;
  g = tool({"key", "gen", "sm2", "--app", "APP", "--container", "SM2", "--pin", pin, "--out",
            (root_ / "sm2.pem").string()});
  ASSERT_EQ(g.status, 0) << g.err;
  ref::pkey_ptr rsa = read_pem(root_ / "rsa.pem");
  ref::pkey_ptr sm2 = read_pem(root_ / "sm2.pem");
  ASSERT_TRUE(rsa && sm2);
  const bytes secret = pattern(24, 0x3A);

  // RSA: what OpenSSL enciphers to the exported key, the token deciphers;
  // what the token enciphers comes back the same.
  auto to_rsa = ref::pkey_encrypt(rsa.get(), secret, true);
  ASSERT_TRUE(to_rsa);
  run_result r = tool({"decrypt", "--rsa", "--exchange", "--app", "APP", "--container", "RSA", "--pin", pin, hex(*to_rsa)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line(r), hex(secret));
  // No --pin here: enciphering uses the public key alone and works without a login, unlike the
  // decryption that follows.
  r = tool({"encrypt", "--rsa", "--exchange", "--app", "APP", "--container", "RSA", hex(secret)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line(r).size(), 256u);  // one 1024-bit block
  run_result back = tool({"decrypt", "--rsa", "--exchange", "--app", "APP", "--container", "RSA", "--pin", pin, line(r)});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(line(back), hex(secret));
  // Decryption is the user's: without the PIN the library refuses.
  r = tool({"decrypt", "--rsa", "--exchange", "--app", "APP", "--container", "RSA", hex(*to_rsa)});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("SAR_USER_NOT_LOGGED_IN"), std::string::npos) << r.err;

  // SM2 (the signature key pair): an ECCCIPHERBLOB made from OpenSSL's
  // ciphertext is deciphered; the token's own ciphertext comes back.
  auto der = ref::pkey_encrypt(sm2.get(), secret);
  ASSERT_TRUE(der);
  // OpenSSL writes SM2 ciphertext as DER. Its four parts, the point's x and y, the hash and the
  // ciphertext proper, are taken out to be laid down in the fixed layout.
  auto parts = ref::split_sm2_der(*der);
  ASSERT_TRUE(parts);
  // Fixed part of 164 bytes: x in 0 to 63, y in 64 to 127, hash in 128 to 159, length in 160 to
  // 163, then the ciphertext. With 24 bytes of secret the blob is 188 bytes.
  bytes blob(164 + parts->c.size(), 0);
  // The coordinate fields are 64 bytes wide but the values are 32, so they sit at the right end,
  // at 32 and 96. The zeros from the constructor fill the left halves.
  std::copy(parts->x.begin(), parts->x.end(), blob.begin() + 32);
  std::copy(parts->y.begin(), parts->y.end(), blob.begin() + 96);
  std::copy(parts->hash.begin(), parts->hash.end(), blob.begin() + 128);
  uint32_t n = static_cast<uint32_t>(parts->c.size());
  // The length is copied in the machine's own byte order, as a C structure holds it, and counts
  // the ciphertext part without the 164 bytes before it.
  memcpy(blob.data() + 160, &n, 4);
  std::copy(parts->c.begin(), parts->c.end(), blob.begin() + 164);
  r = tool({"decrypt", "--sm2", "--app", "APP", "--container", "SM2", "--pin", pin, hex(blob)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line(r), hex(secret));
  r = tool({"encrypt", "--sm2", "--app", "APP", "--container", "SM2", hex(secret)});
  ASSERT_EQ(r.status, 0) << r.err;
  // SM2 ciphertext is as long as the plaintext, so 164 + 24 = 188 bytes, or 376 digits.
  EXPECT_EQ(line(r).size(), 2 * (164 + secret.size()));
  bytes token_blob = unhex(line(r));
  // OpenSSL deciphers nothing without the private key, but the layout is
  // checked by the token reading it back.
  back = tool({"decrypt", "--sm2", "--app", "APP", "--container", "SM2", "--pin", pin, line(r)});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(line(back), hex(secret));
  // One byte short: the length field still says 24 while 23 bytes follow, and the tool refuses the
  // blob because the two disagree.
  token_blob.resize(token_blob.size() - 1);
  r = tool({"decrypt", "--sm2", "--app", "APP", "--container", "SM2", "--pin", pin, hex(token_blob)});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not an SM2 ciphertext"), std::string::npos) << r.err;

  // The GM/T 0009 DER form, as OpenSSL writes it, goes in and comes out.
  r = tool({"decrypt", "--sm2", "--format", "der", "--app", "APP", "--container", "SM2", "--pin", pin, hex(*der)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line(r), hex(secret));
  r = tool({"encrypt", "--sm2", "--format", "der", "--app", "APP", "--container", "SM2", hex(secret)});
  ASSERT_EQ(r.status, 0) << r.err;
  // Parsing the token's DER with the same helper checks its structure apart from the token's own
  // reading, which the decryption below covers.
  auto own = ref::split_sm2_der(unhex(line(r)));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->c.size(), secret.size());
  back = tool({"decrypt", "--sm2", "--format", "der", "--app", "APP", "--container", "SM2", "--pin", pin, line(r)});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(line(back), hex(secret));
  // The fixed-layout blob given as DER: it begins with a zero byte, where DER has the tag of a
  // sequence, so it is refused and not quietly read as the other format.
  r = tool({"decrypt", "--sm2", "--format", "der", "--app", "APP", "--container", "SM2", "--pin", pin, hex(blob)});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not an SM2 ciphertext in the DER form"), std::string::npos) << r.err;

  // Usage.
  r = tool({"encrypt", "--rsa", "--sm2", "--app", "APP", "--container", "RSA", "00"});
  EXPECT_EQ(r.status, 2);
  r = tool({"encrypt", "--rsa", "00"});
  EXPECT_EQ(r.status, 2);
  r = tool({"encrypt", "--rsa", "--app", "APP", "--container", "RSA", "--iv", "00", "00"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("do not go with --rsa or --sm2"), std::string::npos) << r.err;
}

}  // namespace
