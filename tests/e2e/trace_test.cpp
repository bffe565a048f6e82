// The APDU trace of the virtual token, seen from an application: the daemon
// and skftool --virtual with --trace, driven through the library; the trace
// shows every command as it arrived and never a PIN or key in clear.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/virtual_bus.h"
#include "support/temp_dir.h"

using skf_test::enum_names;

using skf::test::daemon_process;

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<uint8_t>;

// A distinctive PIN: neither its characters nor their hex may show up.
const std::string pin = "7364918250";
const std::string pin_hex = "37333634393138323530";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string xx(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "xx";
  return s;
}

// A scratch directory with a private bus that the library is pointed at.
class scratch {
 public:
  scratch() { setenv("SKF_VBUS", bus.c_str(), 1); }
  skf::test::temp_dir dir{"skftrace"};
  fs::path root = dir.path(), bus = dir.private_subdir("bus");
};


bytes hex_bytes(const std::string& h) {
  bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return b;
}

bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bytes text(const std::string& s, size_t width = 0) {
  bytes b(s.begin(), s.end());
  if (width > b.size()) b.resize(width, 0);
  return b;
}

bytes with_short_lc(const std::string& header, const bytes& data) {
  return hex_bytes(header) + bytes{static_cast<uint8_t>(data.size())} + data;
}

// The application record: name, administrator PIN, its retry count, user
// PIN, its retry count, rights, zero.
bytes app_record() {
  return text("TRACEAPP", 32) + text(pin, 16) + bytes{0, 0, 0, 6} + text(pin, 16) +
         bytes{0, 0, 0, 6} + bytes{0xFF, 0, 0, 0} + bytes(4, 0);
}

// Commands that carry the PIN or keys made of it, as an application would
// send them raw. The token need not know them: the trace shows them anyway.
std::vector<bytes> secret_commands() {
  const bytes app_id = {0x00, 0x01};
  return {
      with_short_lc("80200000", app_record()),                    // CreateApplication
      with_short_lc("c0620000", app_id + app_record()),           // UpdateApplication
      with_short_lc("80180101", app_id + text(pin)),              // VerifyPin_MS
      with_short_lc("84160101", app_id + text(pin) + text(pin)),  // ChangePin_ms
      with_short_lc("841a0001", app_id + text(pin) + text(pin)),  // UnblockPin_MS
      with_short_lc("c0120000",
                    app_id + app_id + hex_bytes("00000401") + text(pin, 32)),  // SetSessionKey
      with_short_lc("d0200100", app_id + app_id + text(pin + pin)),  // ImportExtRSAKeyPair, piece 1
      with_short_lc("c0200100", text(pin + pin + pin)),  // ImportExtRSAKeyPair, last piece
      with_short_lc("c0360000", text(pin, 16)),          // ChangeDevAuthKeyEx
  };
}

// Checks the shape of a trace: pairs of "> NAME hex" and "< NAME hex".
void expect_well_formed(const std::vector<std::string>& lines, const std::string& name) {
  ASSERT_EQ(lines.size() % 2, 0u);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string head = std::string(i % 2 == 0 ? "> " : "< ") + name + " ";
    ASSERT_EQ(lines[i].compare(0, head.size(), head), 0) << lines[i];
    std::string body = lines[i].substr(head.size());
    EXPECT_FALSE(body.empty()) << lines[i];
    EXPECT_EQ(body.find_first_not_of("0123456789abcdefx"), std::string::npos) << lines[i];
  }
}

}  // namespace

TEST(ApduTrace, DaemonTracesListingConnectRandomAndHidesPins) {
  scratch s;
  fs::path trace = s.root / "trace.log";
  daemon_process d({"--bus", s.bus.string(), "--store", (s.root / "store").string(), "--serial",
                    "TRC", "--no-sync", "--trace", trace.string()});
  ASSERT_TRUE(d.ready());

  auto names = enum_names();
  ASSERT_EQ(names.size(), 1u);
  const std::string name = names[0];
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(name.c_str()), &h), SAR_OK);
  std::vector<BYTE> random(2500);
  ASSERT_EQ(SKF_GenRandom(h, random.data(), static_cast<ULONG>(random.size())), SAR_OK);
  for (const bytes& c : secret_commands()) {
    BYTE reply[300];
    ULONG len = sizeof reply;
    bytes cmd = c;
    ASSERT_EQ(SKF_Transmit(h, cmd.data(), static_cast<ULONG>(cmd.size()), reply, &len), SAR_OK);
  }
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);

  // Read while the daemon still runs: every line is in the file already.
  std::string all = read_file(trace);
  auto lines = lines_of(all);
  expect_well_formed(lines, name);
  EXPECT_EQ(name, "VToken-TRC0001");

  // The listing (for the size query and for the list), the connect and the
  // random bytes, in order.
  std::vector<std::string> commands;
  for (size_t i = 0; i < lines.size(); i += 2) commands.push_back(lines[i].substr(name.size() + 3));
  ASSERT_GE(commands.size(), 8u);
  for (size_t k : {0u, 2u}) {
    EXPECT_EQ(commands[k], "c00a0080000080");      // family field
    EXPECT_EQ(commands[k + 1], "80040100000000");  // short device information
  }
  EXPECT_EQ(commands[4], "80040000000000");  // device information, at connect
  // 2500 random bytes: three commands with Le 1024, 1024 and 452.
  EXPECT_EQ(commands[5], "80500000000400");
  EXPECT_EQ(commands[6], "80500000000400");
  EXPECT_EQ(commands[7], "805000000001c4");
  for (size_t k = 5; k < 8; ++k) {
    const std::string reply = lines[2 * k + 1].substr(name.size() + 3);
    size_t le = k < 7 ? 1024 : 452;
    EXPECT_EQ(reply.size(), 2 * (le + 2));
    EXPECT_EQ(reply.substr(reply.size() - 4), "9000");
  }

  // The secret-carrying commands, each as it arrived with the secrets hidden.
  ASSERT_EQ(commands.size(), 8 + secret_commands().size());
  EXPECT_EQ(commands[8], "8020000050" + std::string("5452414345415050") + std::string(48, '0') +
                             xx(16) + "00000006" + xx(16) + "00000006" + "ff000000" + "00000000");
  EXPECT_EQ(commands[10], "801801010c0001" + xx(10));
  EXPECT_EQ(commands[11], "84160101160001" + xx(20));
  EXPECT_EQ(commands[12], "841a0001160001" + xx(20));
  EXPECT_EQ(commands[13],
            "c012000028"
            "0001000100000401" +
                xx(32));
  EXPECT_EQ(commands[14], "d020010018" + xx(24));
  EXPECT_EQ(commands[15], "c02001001e" + xx(30));
  EXPECT_EQ(commands[16], "c036000010" + xx(16));
  // Nothing of the PIN anywhere, in hex or as text.
  EXPECT_EQ(all.find(pin_hex), std::string::npos);
  EXPECT_EQ(all.find(pin), std::string::npos);
  EXPECT_EQ(all.find(pin_hex.substr(0, 8)), std::string::npos);
}

TEST(ApduTrace, SkftoolVirtualTracesItsRun) {
  scratch s;
  fs::path trace = s.root / "tool.log";
  std::string cmd = std::string(SKF_SKFTOOL_EXE) + " --virtual --trace " + trace.string() +
                    " random 2500 >/dev/null 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  auto lines = lines_of(read_file(trace));
  expect_well_formed(lines, "VToken-VIRT0001");
  std::vector<std::string> randoms;
  for (size_t i = 0; i < lines.size(); i += 2)
    if (lines[i].find(" 8050") != std::string::npos) randoms.push_back(lines[i]);
  EXPECT_EQ(randoms, (std::vector<std::string>{"> VToken-VIRT0001 80500000000400",
                                               "> VToken-VIRT0001 80500000000400",
                                               "> VToken-VIRT0001 805000000001c4"}));
  // A second run appends.
  ASSERT_EQ(system(cmd.c_str()), 0);
  EXPECT_EQ(lines_of(read_file(trace)).size(), 2 * lines.size());
  struct stat st {};
  ASSERT_EQ(stat(trace.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
