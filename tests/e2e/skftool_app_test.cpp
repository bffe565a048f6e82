// skftool's application, PIN, container and certificate commands, run as a
// program against its embedded virtual token with a kept store: what they
// print, their exit statuses, PINs from standard input never shown, DER
// and PEM certificates in and out.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/openssl_ref.h"
#include "support/skftool_runner.h"
#include "support/temp_dir.h"

namespace {

using skftool_run::run_result;  // out: standard output and standard error
using bytes_t = std::vector<unsigned char>;

// Every run() is a new process on the same store, so the tests also show what survives between
// commands, such as a PIN's remaining tries. The directory and the store belong to one test.
class SkftoolApps : public ::testing::Test {
 protected:
  // Runs skftool with a kept virtual store; `input` is standard input.
  run_result run(const std::string& arguments, const std::string& input = "") {
    // The input goes through a file that the shell redirects. The default is an empty file, so a
    // command that asks for a PIN unexpectedly meets end of file instead of waiting.
    std::string in = (dir_ / "stdin").string();
    {
      // The block closes the stream before the shell opens the file; otherwise the input could
      // still sit in the buffer. Truncating removes what an earlier call left.
      std::ofstream f(in, std::ios::trunc);
      f << input;
    }
    // Error messages join standard output, so the exact comparisons below also fail on a stray
    // warning.
    return skftool_run::run_shell(skftool_run::virtual_command(dir_ / "store", arguments) + " < " +
                                  in + " 2>&1");
  }
  // Returns the full path, ready to be appended to a command line. Binary mode keeps DER bytes and
  // line ends as given.
  std::string file(const std::string& name, const std::string& content) {
    std::filesystem::path p = dir_ / name;
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    return p.string();
  }
  std::string read(const std::string& name) {
    // A missing file reads as an empty string, which then fails the comparison with the expected
    // certificate.
    std::ifstream f(dir_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  // Declared before dir_, which is initialised from it.
  skf::test::temp_dir scratch_{"skftool-apps"};
  std::filesystem::path dir_ = scratch_.path();
};

TEST_F(SkftoolApps, ApplicationPinAndContainerCommands) {
  // The two prompts are answered in this order: first line the administrator's PIN, second line
  // the user's. The later verifications depend on it.
  auto r = run("app create DEMO --retries 4", "AdminSecret9\nUserSecret7\n");
  ASSERT_EQ(r.status, 0) << r.out;
  // Both PINs contain "Secret", so this one search covers an echo of either.
  EXPECT_EQ(r.out.find("Secret"), std::string::npos) << r.out;
  EXPECT_EQ(run("app list").out, "DEMO\n");

  // The application was created with 4 tries, so one wrong PIN leaves 3. The `pin info` that
  // follows reads the same count from a new process, which shows that it was stored.
  r = run("pin verify --app DEMO", "wrongpin\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("wrong PIN, 3 tries left"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("wrongpin"), std::string::npos);
  r = run("pin info --app DEMO");
  EXPECT_NE(r.out.find("retries left:   3"), std::string::npos) << r.out;
  r = run("pin verify --app DEMO", "UserSecret7\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("PIN accepted"), std::string::npos);
  r = run("pin verify --app DEMO --admin --pin AdminSecret9");
  EXPECT_EQ(r.status, 0) << r.out;
  // The correct user PIN above put the count back from 3 to 4.
  EXPECT_NE(run("pin info --app DEMO").out.find("retries left:   4"), std::string::npos);

  // A wrong PIN again, but the correct ones that follow restore the count, so `app open` below
  // still reports 4 of 4.
  EXPECT_EQ(run("container create --app DEMO --pin nope box").status, 1);
  r = run("container create --app DEMO box", "UserSecret7\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(run("container create --app DEMO --pin UserSecret7 second").status, 0);
  // The listing is compared as a whole, so order counts too: box was created before second.
  EXPECT_EQ(run("container list --app DEMO").out, "box\nsecond\n");
  r = run("container info --app DEMO box");
  EXPECT_NE(r.out.find("type:           empty (0)"), std::string::npos) << r.out;
  EXPECT_EQ(run("container delete --app DEMO --pin UserSecret7 second").status, 0);
  EXPECT_EQ(run("container list --app DEMO").out, "box\n");
  r = run("app open DEMO");
  EXPECT_NE(r.out.find("user PIN:      4 of 4 tries left, default PIN"), std::string::npos) << r.out;
  EXPECT_EQ(run("pin logout --app DEMO").status, 0);

  // Deleting authenticates the device first: a wrong key is refused.
  r = run("app delete --auth-key 00112233445566778899aabbccddeeff DEMO");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("wrong device authentication key, 9 tries left"), std::string::npos) << r.out;
  // The refused deletion must leave the application in place. Without --auth-key the same command
  // then goes through, and the list becomes empty.
  EXPECT_EQ(run("app list").out, "DEMO\n");
  r = run("app delete DEMO");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(run("app list").out, "");
  // An application that does not exist is a failed operation, status 1; the missing option on the
  // next line is a usage error, status 2.
  EXPECT_EQ(run("app open NOPE").status, 1);
  EXPECT_EQ(run("pin info").status, 2);  // --app is required
}

// A self-signed certificate with an EC P-256 key (quick to make), as DER.
bytes_t make_certificate(const char* common_name) {
  // Each call makes a new key, so two calls give different certificates even for the same name.
  // Tests therefore keep the bytes and compare with those instead of making the certificate again.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  // This pointer refers to the name inside the certificate, so adding an entry changes the
  // certificate directly, and the name must not be freed separately.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Issuer equals subject and the signature is made with the certificate's own key, which is what
  // makes it self-signed.
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  // Has to follow all the setters: the signature covers the fields, and a later change would
  // invalidate it.
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  // i2d_X509 returns a negative length on failure; that becomes an empty vector, which a caller
  // can test for.
  bytes_t out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::string pem_of(const bytes_t& der) {
  // d2i_X509 moves the pointer past what it parsed, so it gets a copy and not the vector's own
  // pointer.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  std::string out = ref::written_text([&](BIO* b) { PEM_write_bio_X509(b, x); });
  X509_free(x);
  return out;
}

TEST_F(SkftoolApps, CertificatesInDerAndPem) {
  ASSERT_EQ(run("app create C --admin-pin aaaaaa --user-pin uuuuuu").status, 0);
  ASSERT_EQ(run("container create --app C --pin uuuuuu k").status, 0);
  const bytes_t first = make_certificate("first"), second = make_certificate("second");
  ASSERT_FALSE(first.empty());
  // The iterator pair keeps zero bytes, which DER contains and which would end a C string early.
  std::string der_path = file("cert.der", std::string(first.begin(), first.end()));
  auto r = run("cert import --app C --container k --pin uuuuuu " + der_path);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(run("cert export --app C --container k --der --out " + (dir_ / "back.der").string()).status, 0);
  EXPECT_EQ(read("back.der"), std::string(first.begin(), first.end()));
  // "--out -" is standard output, not a file named "-".
  r = run("cert export --app C --container k --der --out -");
  ASSERT_EQ(r.status, 0);
  // Output and error text arrive merged, so equality also proves that nothing was printed besides
  // the certificate.
  EXPECT_EQ(r.out, std::string(first.begin(), first.end()));
  EXPECT_FALSE(std::filesystem::exists("-"));
  // PEM by default, on standard output or into a file.
  r = run("cert export --app C --container k");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out, pem_of(first));
  ASSERT_EQ(run("cert export --app C --container k --out " + (dir_ / "back.pem").string()).status, 0);
  EXPECT_EQ(read("back.pem"), pem_of(first));

  // Of a PEM chain the first certificate goes in, and the rest is named.
  std::string chain = file("chain.pem", "leading text\n" + pem_of(second) + pem_of(first));
  r = run("cert import --app C --container k --exchange --pin uuuuuu " + chain);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("holds 2 certificates; importing the first (/CN=second)"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("leaving out:\n  /CN=first"), std::string::npos) << r.out;
  // The chain was imported with --exchange, so it is exported the same way. The certificate
  // imported earlier without that option is separate and is checked again at the end.
  r = run("cert export --app C --container k --exchange --der --out -");
  EXPECT_EQ(r.out, std::string(second.begin(), second.end()));

  // What is not a certificate is refused, and the container keeps its own.
  const std::string refused[] = {
      file("text.txt", "just some text\n"),
      file("bad.pem", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"),
      file("key.pem", "-----BEGIN PUBLIC KEY-----\nMFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE\n"
                      "-----END PUBLIC KEY-----\n"),
      file("trailing.der", std::string(first.begin(), first.end()) + "x"),
  };
  // Four different ways to fail: plain text, a certificate label around invalid base64, a PEM
  // block with another label, and valid DER followed by one extra byte.
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    r = run("cert import --app C --container k --pin uuuuuu " + path);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("not an X.509 certificate (PEM or DER)"), std::string::npos) << r.out;
  }
  // After four refused imports the original certificate is still there byte for byte, so a refusal
  // did not clear or overwrite it.
  r = run("cert export --app C --container k --der --out -");
  EXPECT_EQ(r.out, std::string(first.begin(), first.end()));
  r = run("cert export --app C --container nothere");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("no container nothere in application C"), std::string::npos) << r.out;
}

TEST_F(SkftoolApps, ListingsAsJsonAndExclusivePinTypes) {
  ASSERT_EQ(run("app create J --admin-pin aaaaaa --user-pin uuuuuu --rights both").status, 0);
  ASSERT_EQ(run("container create --app J --pin uuuuuu box").status, 0);
  EXPECT_EQ(run("--json app list").out, "[\"J\"]\n");
  EXPECT_EQ(run("--json container list --app J").out, "[\"box\"]\n");
  // No --retries was given at creation, so the maximum of 10 here is the default, and no try has
  // been used yet.
  EXPECT_EQ(run("--json pin info --app J").out,
            "{\"max_retries\":10,\"retries_left\":10,\"default_pin\":\"yes\"}\n");
  auto r = run("--json info");
  EXPECT_NE(r.out.find("\"serial_number\":\"VIRT0001\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"max_buffer_size\":992"), std::string::npos) << r.out;
  r = run("container objects --app J");
  EXPECT_EQ(r.out, "Container box\n  (empty)\n");
  r = run("pin verify --app J --user --admin --pin uuuuuu");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("--user excludes --admin"), std::string::npos) << r.out;
  // The PIN from a file; standard input as data leaves no room for a prompt.
  EXPECT_EQ(run("pin verify --app J --pin-file " + file("pin", "uuuuuu\n")).status, 0);
  // This PIN file has no final newline, unlike the one above, and both forms work. The error
  // concerns the missing file and not the PIN, so the PIN came from its file while "-" took the
  // data from standard input.
  r = run("file write --app J --user-pin-file " + file("pin2", "uuuuuu") + " nofile -", "ab");
  EXPECT_NE(r.out.find("SAR_FILE_NOT_EXIST"), std::string::npos) << r.out;
  // Two sources for the same PIN are a usage error, although neither the file x nor nofile exists.
  r = run("file write --app J --user-pin uuuuuu --user-pin-file x nofile 00");
  EXPECT_EQ(r.status, 2);
  // Without a terminal (setsid), data on standard input and a PIN prompt
  // would compete for it: the PIN is refused rather than read from the data.
  file("data", "abc");
  // setsid starts the command in a new session with no controlling terminal to prompt on. It has
  // to stand before the program's name, so run() cannot be used and the redirections are written
  // out here.
  r = skftool_run::run_shell("setsid " + skftool_run::virtual_command(dir_ / "store", "sign --app J --container box -") +
                             " < " + (dir_ / "data").string() + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("standard input carries the data"), std::string::npos) << r.out;
}

}  // namespace
