// skftool's encrypt, decrypt and mac as a user runs them, with OpenSSL
// (computed here) as the reference for what they print.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vtoken/app_model.h"
#include "vtoken/token.h"

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

struct run_result {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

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
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

bytes pattern(size_t n, uint8_t seed) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 37);
  return b;
}

bytes openssl(const EVP_CIPHER* c, bool encrypt, const bytes& key, const bytes& iv, const bytes& in, bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bytes out(in.size() + 32);
  int a = 0, b = 0;
  bool ok = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &a, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(a + b));
  return out;
}

class SkftoolCipher : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/skftoolcipher.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directory(root_ / "tmp");
    fs::create_directory(root_ / "bus");
    chmod((root_ / "bus").c_str(), 0700);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  run_result run(const std::vector<std::string>& args) {
    run_result r;
    fs::path out = root_ / "out", err = root_ / "err";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) _exit(126);
      dup2(o, 1);
      dup2(e, 2);
      setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
      setenv("SKF_VBUS", (root_ / "bus").c_str(), 1);
      std::vector<char*> argv{const_cast<char*>(SKF_SKFTOOL_EXE)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(SKF_SKFTOOL_EXE, argv.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // The hex line a command printed.
  static std::string line(const run_result& r) {
    return r.out.empty() || r.out.back() != '\n' ? "<no line>" : r.out.substr(0, r.out.size() - 1);
  }

  fs::path root_;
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
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.alg) + " " + std::to_string(row.n));
    bytes data = pattern(row.n, 3);
    bytes expect = openssl(row.c, true, key, row.uses_iv ? iv : bytes{}, data, row.pad);
    ASSERT_FALSE(expect.empty());
    std::vector<std::string> common = {"--alg", row.alg, "--key", hex(key), "--padding", row.pad ? "pkcs7" : "none"};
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
    dec.push_back(hex(expect));
    r = run(dec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(line(r), hex(data));
  }

  // CBC-MAC: the last block of SM4-CBC over the padded data, zero IV.
  bytes data = pattern(77, 9);
  bytes ct = openssl(EVP_sm4_cbc(), true, key, bytes(16, 0), data, true);
  run_result r = run({"--virtual", "mac", "--key", hex(key), hex(data)});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line(r), hex(bytes(ct.end() - 16, ct.end())));
  r = run({"--virtual", "mac", "--key", hex(key), "--iv", hex(iv), "--chunk", "10", hex(data)});
  ASSERT_EQ(r.status, 0) << r.err;
  ct = openssl(EVP_sm4_cbc(), true, key, iv, data, true);
  EXPECT_EQ(line(r), hex(bytes(ct.end() - 16, ct.end())));
}

TEST_F(SkftoolCipher, FilesInAndOut) {
  bytes data = pattern(5000, 1);
  {
    std::ofstream f(root_ / "plain", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string plain = "@" + (root_ / "plain").string();
  run_result r = run({"--virtual", "encrypt", "--key", hex(key), "--iv", hex(iv), "--out",
                      (root_ / "ct").string(), plain});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::string ct = slurp(root_ / "ct");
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
    auto t = vtoken::token::open(store / "token-1", "VIRT0001", {}, vtoken::dispatcher::standard(), {.sync = false});
    vtoken::application_record a;
    a.id = 1;
    a.name = "APP";
    const uint8_t pin[] = "12345678";
    vtoken::apps::set_pin(a.admin_pin, pin, 8);
    vtoken::apps::set_pin(a.user_pin, pin, 8);
    vtoken::container_record c;
    c.id = 1;
    c.name = "CON";
    a.containers.push_back(c);
    vtoken::apps::state(*t).apps.push_back(a);
    vtoken::apps::state(*t).next_app_id = 2;
    vtoken::apps::state(*t).next_container_id = 2;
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
  EXPECT_NE(line(a), line(b));     // a fresh key each time

  std::vector<std::string> given = where;
  given.insert(given.end(), {"--key", hex(key), "--alg", "sm4-ecb", hex(pattern(20, 5))});
  run_result c = run(given);
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(line(c), hex(openssl(EVP_sm4_ecb(), true, key, {}, pattern(20, 5), true)));

  // An unknown container is the library's failure.
  std::vector<std::string> wrong = {"--virtual", "--virtual-store", store.string(), "encrypt", "--app", "APP",
                                    "--container", "NONE", "--key", hex(key), "--alg", "sm4-ecb", "00"};
  run_result d = run(wrong);
  EXPECT_EQ(d.status, 1);
  EXPECT_NE(d.err.find("SKF_OpenContainer"), std::string::npos) << d.err;
}

TEST_F(SkftoolCipher, UsageAndFailures) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } rows[] = {
      {{"--virtual", "encrypt", "00"}, 2, "--key HEX or --generate"},
      {{"--virtual", "encrypt", "--key", hex(key), "--generate", "--app", "A", "--container", "C", "00"}, 2,
       "either"},
      {{"--virtual", "encrypt", "--generate", "00"}, 2, "--generate needs --app"},
      {{"--virtual", "encrypt", "--key", "0011", "00"}, 2, "16 are needed"},
      {{"--virtual", "encrypt", "--key", hex(key), "00"}, 2, "needs --iv"},
      {{"--virtual", "encrypt", "--alg", "sm5-ecb", "--key", hex(key), "00"}, 2, "unknown algorithm"},
      {{"--virtual", "encrypt", "--alg", "sm4-ecb", "--key", hex(key), "--padding", "zero", "00"}, 2, "pkcs7 or none"},
      {{"--virtual", "decrypt", "--generate", "00"}, 2, "--key HEX is needed"},
      {{"--virtual", "mac", "--key", hex(key), "--app", "A", "00"}, 2, "go together"},
      {{"--virtual", "encrypt", "--alg", "sm4-ecb", "--key", hex(key), "--padding", "none", "0011"}, 1,
       "SAR_INVALIDPARAMERR"},
      {{"--virtual", "decrypt", "--alg", "sm4-ecb", "--key", hex(key), "0011"}, 1, "SAR_INDATALENERR"},
      {{"--virtual", "encrypt", "--alg", "sm1-ecb", "--key", hex(key), "00"}, 1, "SKF_SetSymmKey"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.says);
    run_result r = run(row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The key never appears in what skftool prints.
  run_result r = run({"--virtual", "encrypt", "--key", hex(key), "--alg", "sm1-ecb", "00"});
  EXPECT_EQ(r.err.find(hex(key)), std::string::npos);
}

}  // namespace
