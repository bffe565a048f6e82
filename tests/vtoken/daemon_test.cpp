// The skf-vtoken daemon as a separate process: --help, option errors,
// readiness lines, serving, settings that persist, and clean shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>

#include "support/piped_process.h"
#include "bus_client.h"
#include "vt_helpers.h"

using namespace vt_test;

namespace {

// skf-vtoken run by the test. `env`: variables set for the daemon (an empty
// value unsets one).
struct daemon_proc : skf::test::piped_process {
  explicit daemon_proc(const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& env = {})
      : piped_process(SKF_VTOKEN_EXE, args, env) {}
};

struct ready_line {
  std::string serial;
  std::string path;
};

// Splits a line of the form "token <num> <serial> <path>". The number has to be present, but its
// value isn't checked.
std::optional<ready_line> parse_ready(const std::string& l) {
  std::istringstream in(l);
  std::string word, num;
  ready_line r;
  if (!(in >> word >> num >> r.serial) || word != "token") return std::nullopt;
  // The path is the rest of the line, so it may contain spaces. The extraction above stops before
  // the separating space, which is why the path must begin with one that is then removed.
  std::getline(in, r.path);
  if (r.path.empty() || r.path[0] != ' ') return std::nullopt;
  r.path.erase(0, 1);
  return r;
}

}  // namespace

TEST(Daemon, HelpDocumentsEveryOption) {
  daemon_proc d({"--help"});
  std::string out = d.all_output();
  EXPECT_EQ(d.wait(), 0);
  for (const char* opt : {"--bus", "--store", "--tokens", "--report", "--vid", "--pid", "--serial",
                          "--label", "--family", "--buffer-size", "--caps", "--caps2",
                          "--not-ready", "--silent", "--script-reply", "--no-sync", "--help",
                          "--transport", "--vendor", "--product", "--transfer-size"}) {
    // The two spaces before and the one after make this match the option's own entry: "--caps"
    // isn't found inside "--caps2".
    EXPECT_NE(out.find(std::string("  ") + opt + " "), std::string::npos) << opt;
  }
  for (const char* cls : {"large", "chunked", "feature"}) EXPECT_NE(out.find(cls), std::string::npos);
}

TEST(Daemon, RefusesBadArguments) {
  temp_dir t;
  // After the first row, each case gives a bus and a store and then one bad option, so the last
  // argument names the case in the trace.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--report", "huge"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--tokens", "0"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--tokens", "x"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--serial", "a/b"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--label", std::string(33, 'l')},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--buffer-size", "70000"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--vid", "12345"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--script-reply", "9"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--transport", "usb"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--transport", "hid,"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--vendor", "TQVR"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--vendor", "ninechars"},
      {"--bus", (t / "b").string(), "--store", (t / "s").string(), "--product", "a#b"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    daemon_proc d(args);
    // Usage errors exit with 2; a well-formed command line that is refused at startup, as with an
    // unsafe bus directory, exits with 1.
    EXPECT_EQ(d.wait(), 2);
    EXPECT_NE(d.errors().find("skf-vtoken:"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(t / "b")) << "nothing is created on a usage error";
}

// Without --bus the daemon serves on the library's bus (SKF_VBUS, else the
// user's default), without --store in the user's data directory.
TEST(Daemon, DefaultsToTheLibrarysBusAndAPerUserStore) {
  temp_dir t;
  const struct {
    std::string xdg;                  // XDG_DATA_HOME, empty: unset
    std::filesystem::path store;      // where the token's state goes
  } rows[] = {
      {"", t / "home" / ".local/share/skf-vtoken"},
      {(t / "xdg").string(), t / "xdg" / "skf-vtoken"},
  };
  // HOME is set in both rows, so the second also shows that XDG_DATA_HOME takes precedence over
  // it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.store.string());
    daemon_proc d({"--no-sync"}, {{"SKF_VBUS", (t / "bus").string()},
                                  {"HOME", (t / "home").string()},
                                  {"XDG_DATA_HOME", row.xdg}});
    // Waiting for the readiness line comes first: the store directory is looked up only after the
    // daemon has reported its token.
    auto l = d.line();
    ASSERT_TRUE(l) << d.errors();
    auto r = parse_ready(*l);
    ASSERT_TRUE(r) << *l;
    EXPECT_EQ(std::filesystem::path(r->path).parent_path(), t / "bus");
    EXPECT_TRUE(std::filesystem::is_directory(row.store / "token-1"));
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
  }
  daemon_proc v({"--version"});
  EXPECT_EQ(v.all_output(), "skf-vtoken " SKF_TEST_VERSION "\n");
  EXPECT_EQ(v.wait(), 0);
}

TEST(Daemon, RefusesAnUnsafeBusDirectory) {
  temp_dir t;
  std::filesystem::create_directory(t / "bus");
  // The mode is set by chmod because the umask could strip the group and other write bits from a
  // newly created directory.
  chmod((t / "bus").c_str(), 0722);
  daemon_proc d({"--bus", (t / "bus").string(), "--store", (t / "s").string()});
  EXPECT_EQ(d.wait(), 1);
  EXPECT_NE(d.errors().find("writable by group or others"), std::string::npos);
}

// Runs the daemon twice on one store. The first run sets serial, label, buffer size and
// capabilities for two tokens; the second passes none of these and must still show the first
// token's serial, label and buffer size. Each run has its own block, so its client and process
// objects are gone before the next starts.
TEST(Daemon, ServesUntilSignalledAndKeepsSettings) {
  temp_dir t;
  const std::string bus = (t / "bus").string(), store = (t / "store").string();
  std::vector<std::string> paths;
  {
    daemon_proc d({"--bus", bus, "--store", store, "--tokens", "2", "--report", "feature",
                   "--serial", "DMN", "--label", "daemon label", "--buffer-size", "2048",
                   "--caps", "0x0002", "--vid", "abcd", "--pid", "00EF", "--no-sync"});
    // One readiness line per token, in order; the serial is the given prefix and a four-digit
    // number, here DMN0001 and DMN0002.
    for (int i = 0; i < 2; ++i) {
      auto l = d.line();
      ASSERT_TRUE(l) << d.errors();
      auto r = parse_ready(*l);
      ASSERT_TRUE(r) << *l;
      EXPECT_EQ(r->serial, "DMN000" + std::to_string(i + 1));
      // The vendor and product IDs appear in lower case whatever the option's case: 00EF becomes
      // 00ef. The serial keeps its capitals.
      EXPECT_EQ(std::filesystem::path(r->path).filename().string(),
                "hid#vid_abcd&pid_00ef#" + r->serial + ".sock");
      paths.push_back(r->path);
    }
    struct stat st {};
    ASSERT_EQ(stat(bus.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the bus directory is created private";

    // Connecting to the second token shows that the settings reach every token, not just the
    // first.
    bus_client c(paths[1]);
    auto caps = c.caps();
    ASSERT_TRUE(caps);
    EXPECT_EQ((*caps)[2], 65) << "feature class";
    c.send_chunked(apdu2e(0x80, 0x04, 0, 0, 0), 12);
    auto r = c.read_feature();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->seq, 12);
    bytes info = data_of(r->reply);
    ASSERT_EQ(info.size(), 288u);
    // The string is read up to its first zero byte, so the comparison also fails if the label
    // isn't terminated right after its text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[132])), "daemon label");
    // The buffer size is stored high byte first: 2048 is 0x0800, so 08 comes before 00. Offset 227
    // holds the low byte of the capabilities value 0x0002.
    EXPECT_EQ(info[224], 0x08);
    EXPECT_EQ(info[225], 0x00);
    EXPECT_EQ(info[227], 0x02);

    // The client is still connected here, so an open connection must not hold up the shutdown or
    // the removal of the socket files.
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0);
    for (auto& p : paths) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  }
  {
    // Reopened with no settings: the stored ones stay; SIGINT stops it too.
    daemon_proc d({"--bus", bus, "--store", store, "--report", "large", "--vid", "abcd",
                   "--pid", "00ef", "--no-sync"});
    auto l = d.line();
    ASSERT_TRUE(l) << d.errors();
    auto rl = parse_ready(*l);
    ASSERT_TRUE(rl);
    // The serial is part of the file name and isn't passed this time, so an equal path shows that
    // it came from the store.
    EXPECT_EQ(rl->path, paths[0]);
    bus_client c(rl->path);
    c.send_large(apdu2e(0x80, 0x04, 0, 0, 0), 1);
    auto r = c.read_large();
    ASSERT_TRUE(r);
    bytes info = data_of(r->reply);
    ASSERT_EQ(info.size(), 288u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info[132])), "daemon label");
    EXPECT_EQ(info[224], 0x08);
    d.signal(SIGINT);
    EXPECT_EQ(d.wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(rl->path));
  }
}

// Three tokens with two transports listed: the first token is mass storage, the second HID, and
// the last transport in the list serves for the third as well. Serial numbers run on across both
// kinds.
TEST(Daemon, ServesHidAndMassStorageTokensSideBySide) {
  temp_dir t;
  daemon_proc d({"--bus", (t / "bus").string(), "--store", (t / "store").string(), "--tokens", "3",
                 "--transport", "scsi,hid", "--vendor", "tqvr", "--product", "disk-1",
                 "--transfer-size", "0x2000", "--serial", "MIX", "--no-sync"});
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto l = d.line();
    // A missing line ends the test here, so the three names read after the loop are sure to exist.
    ASSERT_TRUE(l) << d.errors();
    auto r = parse_ready(*l);
    ASSERT_TRUE(r) << *l;
    names.push_back(std::filesystem::path(r->path).filename().string());
    if (i == 0) {
      // The transfer-size CDB (F9) as a SCSI_COMMAND; the answer says 0x2000.
      int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      // The structure was zeroed, so copying at most one byte less than the array keeps the path
      // terminated.
      strncpy(a.sun_path, r->path.c_str(), sizeof a.sun_path - 1);
      ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      // After the type come the CDB length 12 at offset 2, the 12 CDB bytes starting with F9, and
      // the data length 4 as a little-endian 32-bit number.
      bytes m = {0x11, 2, 12, 0xF9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0};
      ASSERT_EQ(send(fd, m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
      uint8_t answer[64];
      ssize_t n = recv(fd, answer, sizeof answer, 0);
      close(fd);
      // Seven bytes before the data and the four data bytes asked for; 00 20 00 00 is 0x2000 in
      // little-endian order.
      ASSERT_EQ(n, 11);
      EXPECT_EQ(answer[0], 0x91);
      EXPECT_EQ(bytes(answer + 7, answer + 11), (bytes{0x00, 0x20, 0x00, 0x00}));
    }
  }
  EXPECT_EQ(names[0], "usbstor#cdrom&ven_tqvr&prod_disk-1#MIX0001.sock");
  EXPECT_EQ(names[1], "hid#vid_1209&pid_0001#MIX0002.sock");
  EXPECT_EQ(names[2], "hid#vid_1209&pid_0001#MIX0003.sock");
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

TEST(Daemon, ScriptedReplyAndNotReadyOptions) {
  temp_dir t;
  // The scripted bytes are the whole reply, status word included: data 01 02 03 and then 6A82.
  daemon_proc d({"--bus", (t / "bus").string(), "--store", (t / "store").string(), "--report",
                 "feature", "--not-ready", "2", "--script-reply", "0102036A82", "--no-sync"});
  auto l = d.line();
  ASSERT_TRUE(l) << d.errors();
  auto rl = parse_ready(*l);
  ASSERT_TRUE(rl);
  bus_client c(rl->path);
  c.send_chunked(apdu2e(0x80, 0x04, 0, 0, 0), 1);
  unsigned empties = 0;
  // The two not-ready polls come before the scripted reply, so the reader counts two empty chunks
  // and then completes the frame.
  auto r = c.read_feature(&empties);
  ASSERT_TRUE(r);
  EXPECT_EQ(empties, 2u);
  EXPECT_EQ(r->reply, (bytes{1, 2, 3, 0x6A, 0x82}));
  c.send_chunked(apdu2e(0x80, 0x04, 0, 0, 0), 2);
  r = c.read_feature(&empties);
  ASSERT_TRUE(r);
  // The second command gets the normal device information again: 288 bytes of data and the
  // two-byte status word.
  EXPECT_EQ(r->reply.size(), 290u) << "the script answers one command";
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}
