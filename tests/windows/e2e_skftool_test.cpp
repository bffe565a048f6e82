// skftool.exe against skf-vtoken.exe: listing, device information, a key
// pair made and a signature that OpenSSL verifies, the PIN read from
// standard input (the program runs without a console), and --version naming
// the skf.dll beside it; its own virtual tokens (--virtual) in a temporary
// folder that goes afterwards, and a private key file.
#include <windows.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/openssl_ref.h"
#include "windows/e2e_support.h"

namespace {

using ref::bytes;
using skf_wtest::run_result;

// "label:   value" lines into a map.
std::map<std::string, std::string> fields_of(const std::string& out) {
  std::map<std::string, std::string> f;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    size_t colon = l.find(':');
    if (colon == std::string::npos) continue;
    size_t v = l.find_first_not_of(' ', colon + 1);
    f[l.substr(0, colon)] = v == std::string::npos ? "" : l.substr(v);
  }
  return f;
}

ref::pkey_ptr pem_public_key(const std::string& pem) {
  ossl::bio_ptr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return ref::pkey_ptr(PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr));
}

// An environment variable of this process (and so of the programs it
// starts) set for a while.
class scoped_env {
 public:
  scoped_env(const char* name, const std::string& value) : name_(name) {
    char old[MAX_PATH];
    DWORD n = ::GetEnvironmentVariableA(name, old, sizeof old);
    if (n > 0 && n < sizeof old) old_ = std::string(old, n);
    ::SetEnvironmentVariableA(name, value.c_str());
  }
  ~scoped_env() { ::SetEnvironmentVariableA(name_, old_ ? old_->c_str() : nullptr); }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class Skftool : public skf_wtest::served_tokens {
 protected:
  run_result run(const std::vector<std::string>& args, const std::string& input = "") {
    return skf_wtest::run_program("skftool.exe", args, input);
  }
  std::string path(const char* name) const { return (scratch_.path() / name).string(); }

  skf::test::temp_dir scratch_{"skf-e2e"};
};

TEST_F(Skftool, ListsAndDescribesTheServedTokens) {
  const auto& tokens = served().tokens();
  run_result r = run({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output carries "\n" as it is, not "\r\n".
  EXPECT_EQ(r.out, tokens[0].name() + "\thid\n" + tokens[1].name() + "\thid\n");

  r = run({"--dev", tokens[1].name(), "info"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = fields_of(r.out);
  EXPECT_EQ(f["name"], tokens[1].name());
  EXPECT_EQ(f["serial number"], tokens[1].serial);
  EXPECT_EQ(f["transport"], "hid");

  r = run({"--dev", "VToken-NOSUCH", "info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no token named \"VToken-NOSUCH\"; present: " + tokens[0].name() + ", " +
                       tokens[1].name()),
            std::string::npos)
      << r.err;
}

TEST_F(Skftool, SignsWithAKeyPairItMadeAndOpenSslVerifies) {
  const std::string dev = served().tokens()[0].name(), app = fresh_name("TOOL");
  run_result r = run({"--dev", dev, "app", "create", app, "--admin-pin", "Admin1234", "--user-pin",
                      "User1234", "--retries", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::ofstream(path("pin"), std::ios::binary) << "User1234\n";
  r = run({"--dev", dev, "key", "gen", "sm2", "--app", app, "--container", "C", "--create",
           "--pin-file", path("pin")});
  ASSERT_EQ(r.status, 0) << r.err;
  ref::pkey_ptr key = pem_public_key(r.out);
  ASSERT_TRUE(key) << r.out;

  const bytes msg{'s', 'i', 'g', 'n', 'e', 'd', ' ', 'o', 'n', ' ', 'w', 'i', 'n', 'e'};
  std::ofstream(path("msg"), std::ios::binary).write(reinterpret_cast<const char*>(msg.data()),
                                                     static_cast<std::streamsize>(msg.size()));
  // No --pin: without a console the PIN is read from standard input.
  r = run({"--dev", dev, "sign", "--format", "der", "--app", app, "--container", "C", "--out",
           path("sig.der"), "@" + path("msg")},
          "User1234\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string der = skf_wtest::slurp(path("sig.der"));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::ecdsa_sig_ptr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(sig);
  bytes rb(32), sb(32);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rb.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), sb.data(), 32);
  EXPECT_TRUE(ref::sm2_verify_message(key.get(), "1234567812345678", msg, rb, sb));

  // A wrong PIN on standard input is refused with the tries left.
  r = run({"--dev", dev, "sign", "--app", app, "--container", "C", "@" + path("msg")}, "wrong\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("wrong PIN, 4 tries left"), std::string::npos) << r.err;
}

TEST_F(Skftool, VersionNamesTheDllBesideIt) {
  run_result r = run({"--version"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("skftool " SKF_TEST_VERSION "\nskf.dll (", 0), 0u) << r.out;
  std::string dll = (skf::test::bin_folder() / "skf.dll").string();
  std::string upper_out = r.out, upper_dll = dll;
  for (auto* s : {&upper_out, &upper_dll})
    for (char& c : *s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(upper_out.find("(" + upper_dll + ")\n"), std::string::npos) << r.out << " vs " << dll;
}

TEST_F(Skftool, ServesItsOwnVirtualTokensInATemporaryFolderThatGoes) {
  const auto tmp = scratch_.path() / "tmp";
  std::filesystem::create_directory(tmp);
  scoped_env temp_folder("TMP", tmp.string());
  run_result r = run({"--virtual", "--virtual-tokens", "2", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Its own bus, not the served one (which SKF_VBUS names).
  EXPECT_EQ(r.out, "VToken-VIRT0001\thid\nVToken-VIRT0002\thid\n");
  EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the temporary folder of --virtual stayed";

  // The folder is made under TMP: where it names none, there is no token.
  scoped_env missing("TMP", (scratch_.path() / "missing").string());
  r = run({"--virtual", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create a temporary directory"), std::string::npos) << r.err;
}

TEST_F(Skftool, WritesThePrivateKeyOfThePrintedPublicKey) {
  const std::string key_file = path("key.pem");
  run_result r = run({"--virtual", "ext", "gen", "sm2", "--out", key_file});
  ASSERT_EQ(r.status, 0) << r.err;
  ref::pkey_ptr pub = pem_public_key(r.out);
  ASSERT_TRUE(pub) << r.out;
  const std::string pem = skf_wtest::slurp(key_file);
  ossl::bio_ptr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  ref::pkey_ptr key(PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), pub.get()), 1) << "the printed public key is not the file's";
  EXPECT_EQ(pem.find('\r'), std::string::npos) << "the file was written in text mode";
}

}  // namespace
