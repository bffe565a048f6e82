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

#include "support/skftool_runner.h"
#include "support/temp_dir.h"

namespace {

using skftool_run::run_result;  // out: standard output and standard error

class SkftoolApps : public ::testing::Test {
 protected:
  // Runs skftool with a kept virtual store; `input` is standard input.
  run_result run(const std::string& arguments, const std::string& input = "") {
    std::string in = (dir_ / "stdin").string();
    {
      std::ofstream f(in, std::ios::trunc);
      f << input;
    }
    return skftool_run::run_shell(skftool_run::virtual_command(dir_ / "store", arguments) + " < " +
                                  in + " 2>&1");
  }
  std::string file(const std::string& name, const std::string& content) {
    std::filesystem::path p = dir_ / name;
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
    return p.string();
  }
  std::string read(const std::string& name) {
    std::ifstream f(dir_ / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  skf::test::temp_dir scratch_{"skftool-apps"};
  std::filesystem::path dir_ = scratch_.path();
};

TEST_F(SkftoolApps, ApplicationPinAndContainerCommands) {
  auto r = run("app create DEMO --retries 4", "AdminSecret9\nUserSecret7\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Secret"), std::string::npos) << r.out;
  EXPECT_EQ(run("app list").out, "DEMO\n");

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
  EXPECT_NE(run("pin info --app DEMO").out.find("retries left:   4"), std::string::npos);

  EXPECT_EQ(run("container create --app DEMO --pin nope box").status, 1);
  r = run("container create --app DEMO box", "UserSecret7\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(run("container create --app DEMO --pin UserSecret7 second").status, 0);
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
  EXPECT_EQ(run("app list").out, "DEMO\n");
  r = run("app delete DEMO");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(run("app list").out, "");
  EXPECT_EQ(run("app open NOPE").status, 1);
  EXPECT_EQ(run("pin info").status, 2);  // --app is required
}

TEST_F(SkftoolApps, CertificatesInDerAndPem) {
  ASSERT_EQ(run("app create C --admin-pin aaaaaa --user-pin uuuuuu").status, 0);
  ASSERT_EQ(run("container create --app C --pin uuuuuu k").status, 0);
  // Any bytes do as a DER file; 1500 of them travel in two pieces.
  std::string der;
  for (int i = 0; i < 1500; ++i) der.push_back(static_cast<char>((i * 31) & 0xFF));
  std::string der_path = file("cert.der", der);
  auto r = run("cert import --app C --container k --pin uuuuuu " + der_path);
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(run("cert export --app C --container k --out " + (dir_ / "back.der").string()).status, 0);
  EXPECT_EQ(read("back.der"), der);
  // Without --out: PEM on standard output; imported again as the exchange
  // certificate it comes back the same.
  r = run("cert export --app C --container k");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.out.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << r.out;
  std::string pem_path = file("cert.pem", "leading text\n" + r.out);
  EXPECT_EQ(run("cert import --app C --container k --exchange --pin uuuuuu " + pem_path).status, 0);
  ASSERT_EQ(run("cert export --app C --container k --exchange --out " +
                (dir_ / "exch.der").string())
                .status,
            0);
  EXPECT_EQ(read("exch.der"), der);
  EXPECT_EQ(run("cert import --app C --container k --pin uuuuuu " +
                file("bad.pem", "-----BEGIN X-----\n!!!\n-----END X-----\n"))
                .status,
            1);
  EXPECT_EQ(run("cert export --app C --container nothere").status, 1);
}

}  // namespace
