// The virtual HID bus client of the POSIX backend: finding tokens in the bus
// directory, the capability query, and report I/O over SOCK_SEQPACKET,
// against a small token server run by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/vbus.h"
#include "support/temp_dir.h"

namespace skf::platform {
namespace {

using bytes = std::vector<uint8_t>;

using skf::test::temp_dir;

int listen_at(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0) {
    std::abort();
  }
  return fd;
}

void send_msg(int fd, uint8_t type, const bytes& payload) {
  bytes m{type};
  m.insert(m.end(), payload.begin(), payload.end());
  ASSERT_EQ(::send(fd, m.data(), m.size(), MSG_NOSIGNAL), static_cast<ssize_t>(m.size()));
}

// One message from fd (type byte first), empty on time-out or close.
bytes recv_msg(int fd, int timeout_ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return {};
  bytes m(70000);
  ssize_t n = ::recv(fd, m.data(), m.size(), 0);
  m.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return m;
}

bytes caps_payload(int out, int in, int feature) {
  return {static_cast<uint8_t>(out), static_cast<uint8_t>(out >> 8), static_cast<uint8_t>(in),
          static_cast<uint8_t>(in >> 8), static_cast<uint8_t>(feature),
          static_cast<uint8_t>(feature >> 8)};
}

// Sends messages of a type nobody waits for to fd for up to `ms`
// milliseconds, or until *stop is set: batches of them, as fast as the
// socket takes them, so the reader's queue is never empty for long.
void flood(int fd, uint64_t ms, const std::atomic<bool>* stop) {
  uint8_t junk[8] = {0x7F, 1, 2, 3, 4, 5, 6, 7};
  constexpr unsigned batch = 64;
  iovec iov{junk, sizeof junk};
  mmsghdr msgs[batch] = {};
  for (mmsghdr& m : msgs) {
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  const uint64_t end = monotonic_ms() + ms;
  while (!stop->load() && monotonic_ms() < end) {
    if (::sendmmsg(fd, msgs, batch, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) return;
  }
}

// flood() from two threads.
void flood_hard(int fd, uint64_t ms, const std::atomic<bool>* stop) {
  std::thread second([&] { flood(fd, ms, stop); });
  flood(fd, ms, stop);
  second.join();
}

// A token on the bus: answers GET_CAPS with its capability payload, echoes
// every OUTPUT report as an INPUT report and answers GET_FEATURE with a
// feature report of 0xF0 bytes behind the requested ID. A flooding token
// answers GET_CAPS with a stream of messages of another type instead.
class fake_token {
 public:
  fake_token(const std::string& path, bytes caps, bool answer_caps = true, uint64_t flood_ms = 0)
      : path_(path), caps_(std::move(caps)), answer_caps_(answer_caps), flood_ms_(flood_ms) {
    listener_ = listen_at(path);
    if (::pipe2(stop_, O_CLOEXEC) != 0) std::abort();
    thread_ = std::thread([this] { run(); });
  }
  ~fake_token() {
    stopping_ = true;
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    ::unlink(path_.c_str());
  }
  std::vector<bytes> outputs() {
    std::lock_guard<std::mutex> g(lock_);
    return outputs_;
  }

 private:
  void run() {
    std::vector<int> conns;
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int c : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns.push_back(c);
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        int c = fds[i].fd;
        bytes m(4096);
        ssize_t n = ::recv(c, m.data(), m.size(), 0);
        if (n <= 0) {
          ::close(c);
          conns.erase(std::find(conns.begin(), conns.end(), c));
          break;  // the poll set changed
        }
        m.resize(static_cast<size_t>(n));
        handle(c, m);
      }
    }
    for (int c : conns) ::close(c);
  }

  void handle(int c, const bytes& m) {
    bytes payload(m.begin() + 1, m.end());
    bytes reply;
    switch (m[0]) {
      case vbus_get_caps:
        if (flood_ms_ > 0) flood_hard(c, flood_ms_, &stopping_);
        if (!answer_caps_) return;
        reply = {vbus_caps};
        reply.insert(reply.end(), caps_.begin(), caps_.end());
        break;
      case vbus_output: {
        std::lock_guard<std::mutex> g(lock_);
        outputs_.push_back(payload);
        reply = {vbus_input};
        reply.insert(reply.end(), payload.begin(), payload.end());
        break;
      }
      case vbus_get_feature:
        if (payload.size() != 1) return;
        reply = bytes(66, 0xF0);
        reply[0] = vbus_feature;
        reply[1] = payload[0];
        break;
      default:
        return;
    }
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  std::string path_;
  bytes caps_;
  bool answer_caps_;
  uint64_t flood_ms_;
  std::atomic<bool> stopping_{false};
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::mutex lock_;
  std::vector<bytes> outputs_;
};

// Keeps the bus variables of the environment as they were.
class Vbus : public ::testing::Test {
 protected:
  void SetUp() override {
    save("SKF_VBUS", &saved_bus_);
    save("XDG_RUNTIME_DIR", &saved_runtime_);
    ::setenv("SKF_VBUS", bus_.str().c_str(), 1);
  }
  void TearDown() override {
    restore("SKF_VBUS", saved_bus_);
    restore("XDG_RUNTIME_DIR", saved_runtime_);
  }
  std::string sock(const std::string& serial, const std::string& ids = "vid_1209&pid_0001") const {
    return bus_.str() + "/hid#" + ids + "#" + serial + ".sock";
  }

  // A capability query against a token that does not answer it (and floods
  // messages of other types for flood_ms instead) is given up after its 2 s.
  void expect_query_gives_up(const std::string& serial, uint64_t flood_ms) {
    fake_token token(sock(serial), caps_payload(65, 65, 65), /*answer_caps=*/false, flood_ms);
    hid_caps caps;
    uint64_t start = monotonic_ms();
    EXPECT_EQ(hid_query_caps("vbus:" + sock(serial), &caps), -2);
    uint64_t took = monotonic_ms() - start;
    EXPECT_GE(took, 1500u);
    EXPECT_LT(took, 4500u);
  }

  temp_dir bus_;

 private:
  struct saved {
    bool set = false;
    std::string value;
  };
  static void save(const char* name, saved* s) {
    const char* v = std::getenv(name);
    s->set = v != nullptr;
    if (v) s->value = v;
  }
  static void restore(const char* name, const saved& s) {
    if (s.set) {
      ::setenv(name, s.value.c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  saved saved_bus_, saved_runtime_;
};

TEST_F(Vbus, ListsListeningTokensByName) {
  // Created out of order; listed by file name.
  fake_token b(sock("B"), caps_payload(65, 65, 0));
  fake_token c(sock("A", "vid_abcd&pid_0102"), caps_payload(65, 65, 0));
  fake_token a(sock("A"), caps_payload(65, 65, 0));
  // A socket file whose server has gone.
  ::close(listen_at(sock("stale")));
  // Not tokens: a file with a token's name, sockets with other names.
  ::close(::open(sock("file").c_str(), O_CREAT | O_WRONLY, 0600));
  fake_token upper(bus_.str() + "/hid#vid_ABCD&pid_0001#X.sock", caps_payload(65, 65, 0));
  fake_token other(bus_.str() + "/something.sock", caps_payload(65, 65, 0));
  fake_token bad_serial(bus_.str() + "/hid#vid_1209&pid_0001#a.b.sock", caps_payload(65, 65, 0));

  std::vector<std::string> want = {"vbus:" + sock("A"), "vbus:" + sock("B"),
                                   "vbus:" + sock("A", "vid_abcd&pid_0102")};
  EXPECT_EQ(posix::vbus_enumerate(32), want);
  EXPECT_EQ(posix::vbus_enumerate(1), std::vector<std::string>{want[0]});
  EXPECT_TRUE(posix::vbus_enumerate(0).empty());

  // The public enumeration lists the bus first (real devices may follow).
  std::vector<std::string> all = hid_enumerate(32);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 3), want);
  EXPECT_EQ(hid_enumerate(1), std::vector<std::string>{want[0]});
}

TEST_F(Vbus, UnsafeBusDirectoryIsIgnored) {
  fake_token t(sock("A"), caps_payload(65, 65, 0));
  ASSERT_EQ(posix::vbus_enumerate(32).size(), 1u);

  ASSERT_EQ(::chmod(bus_.str().c_str(), 0777), 0);
  EXPECT_TRUE(posix::vbus_enumerate(32).empty()) << "group/other-writable directory";
  EXPECT_EQ(hid_open("vbus:" + sock("A")), nullptr);
  hid_caps caps;
  EXPECT_EQ(hid_query_caps("vbus:" + sock("A"), &caps), -1);
  ASSERT_EQ(::chmod(bus_.str().c_str(), 0720), 0);
  EXPECT_TRUE(posix::vbus_enumerate(32).empty()) << "group-writable directory";
  ASSERT_EQ(::chmod(bus_.str().c_str(), 0755), 0);
  EXPECT_EQ(posix::vbus_enumerate(32).size(), 1u) << "readable by others is fine";

  temp_dir elsewhere;
  std::string link = elsewhere.str() + "/bus";
  ASSERT_EQ(::symlink(bus_.str().c_str(), link.c_str()), 0);
  ::setenv("SKF_VBUS", link.c_str(), 1);
  EXPECT_TRUE(posix::vbus_enumerate(32).empty()) << "symbolic link";
  ::setenv("SKF_VBUS", (link + "//").c_str(), 1);
  EXPECT_TRUE(posix::vbus_enumerate(32).empty()) << "symbolic link with a trailing slash";
  ::setenv("SKF_VBUS", (bus_.str() + "/").c_str(), 1);
  EXPECT_EQ(posix::vbus_enumerate(32), std::vector<std::string>{"vbus:" + sock("A")});
  ::setenv("SKF_VBUS", sock("A").c_str(), 1);
  EXPECT_TRUE(posix::vbus_enumerate(32).empty()) << "not a directory";

  if (::geteuid() == 0) {
    ::setenv("SKF_VBUS", bus_.str().c_str(), 1);
    ASSERT_EQ(::chown(bus_.str().c_str(), 12345, 12345), 0);
    EXPECT_TRUE(posix::vbus_enumerate(32).empty()) << "another user's directory";
    ASSERT_EQ(::chown(bus_.str().c_str(), 0, 0), 0);
    EXPECT_EQ(posix::vbus_enumerate(32).size(), 1u);
  }
}

TEST_F(Vbus, DirectoryComesFromTheEnvironment) {
  temp_dir second;
  fake_token here(sock("HERE"), caps_payload(65, 65, 0));
  fake_token there(second.str() + "/hid#vid_1209&pid_0001#THERE.sock", caps_payload(65, 65, 0));
  EXPECT_EQ(posix::vbus_enumerate(32), std::vector<std::string>{"vbus:" + sock("HERE")});
  ::setenv("SKF_VBUS", second.str().c_str(), 1);
  EXPECT_EQ(posix::vbus_enumerate(32),
            std::vector<std::string>{"vbus:" + second.str() + "/hid#vid_1209&pid_0001#THERE.sock"});

  // Without SKF_VBUS (or with it empty): the per-user default; no other
  // variable moves it.
  ::setenv("SKF_VBUS", "", 1);
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  EXPECT_EQ(posix::vbus_directory(), "/tmp/skf-vbus-" + std::to_string(::geteuid()));
  ::unsetenv("SKF_VBUS");
  EXPECT_EQ(posix::vbus_directory(), "/tmp/skf-vbus-" + std::to_string(::geteuid()));
}

TEST(VbusNames, SocketNameTable) {
  struct row {
    const char* name;
    bool valid;
  } rows[] = {
      {"hid#vid_1209&pid_0001#T1.sock", true},
      {"hid#vid_abcd&pid_ef09#a-b_C.sock", true},
      {"hid#vid_1209&pid_0001#.sock", false},       // no serial
      {"hid#vid_ABCD&pid_0001#T1.sock", false},     // capital hex
      {"hid#vid_120&pid_0001#T1.sock", false},      // three digits
      {"hid#vid_1209&pid_00011#T1.sock", false},
      {"hid#vid_1209&pid_0001#T/1.sock", false},
      {"hid#vid_1209&pid_0001#T.1.sock", false},
      {"hid#vid_1209&pid_0001#T1.sockx", false},
      {"hid#vid_1209&pid_0001#T1", false},
      {"HID#vid_1209&pid_0001#T1.sock", false},
      {"", false},
  };
  for (const row& r : rows) EXPECT_EQ(posix::vbus_socket_name_valid(r.name), r.valid) << r.name;
}

TEST_F(Vbus, CapabilityQuery) {
  fake_token large(sock("L"), caps_payload(1093, 1093, 0));
  fake_token feature(sock("F"), caps_payload(65, 65, 65));
  fake_token short_caps(sock("S"), {65, 0, 65, 0, 65});
  fake_token long_caps(sock("G"), {65, 0, 65, 0, 65, 0, 0});
  ::close(listen_at(sock("stale")));

  hid_caps caps;
  EXPECT_EQ(hid_query_caps("vbus:" + sock("L"), &caps), 0);
  EXPECT_EQ(caps.output_report_length, 1093);
  EXPECT_EQ(caps.input_report_length, 1093);
  EXPECT_EQ(caps.feature_report_length, 0);
  EXPECT_EQ(hid_query_caps("vbus:" + sock("F"), &caps), 0);
  EXPECT_EQ(caps.output_report_length, 65);
  EXPECT_EQ(caps.input_report_length, 65);
  EXPECT_EQ(caps.feature_report_length, 65);

  for (const char* bad : {"S", "G"}) {
    caps.output_report_length = caps.feature_report_length = 99;
    EXPECT_EQ(hid_query_caps("vbus:" + sock(bad), &caps), -2) << bad;
    EXPECT_EQ(caps.output_report_length, 0);
    EXPECT_EQ(caps.feature_report_length, 0);
  }
  EXPECT_EQ(hid_query_caps("vbus:" + sock("stale"), &caps), -1);
  EXPECT_EQ(hid_query_caps("vbus:" + sock("absent"), &caps), -1);
  EXPECT_EQ(hid_query_caps("vbus:" + bus_.str() + "/other.sock", &caps), -1);
  EXPECT_EQ(hid_query_caps("something-else", &caps), -1);
}

TEST_F(Vbus, CapabilityQueryGivesUpOnASilentToken) { expect_query_gives_up("Q", 0); }

// Messages of other types do not hold the query past its 2 s: a token that
// floods them (for 6 s here) once held it as long as the flood lasted.
TEST_F(Vbus, CapabilityQueryDeadlineHoldsAgainstAFlood) { expect_query_gives_up("W", 6000); }

TEST_F(Vbus, OpenedTokenExchangesReports) {
  fake_token t(sock("T"), caps_payload(65, 65, 65));
  auto dev = hid_open("vbus:" + sock("T"));
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(dev->flush_input());

  bytes report(65);
  for (size_t i = 0; i < report.size(); ++i) report[i] = static_cast<uint8_t>(i * 7);
  report[0] = 0;
  ASSERT_EQ(dev->write_report(report.data(), report.size(), 1000), io_result::ok);
  uint8_t in[65] = {};
  size_t got = 0;
  ASSERT_EQ(dev->read_report(in, sizeof in, &got, 2000), io_result::ok);
  EXPECT_EQ(bytes(in, in + got), report);
  EXPECT_EQ(t.outputs(), std::vector<bytes>{report});

  uint8_t feature[65] = {3};
  ASSERT_EQ(dev->get_feature(feature, sizeof feature, &got, 2000), io_result::ok);
  ASSERT_EQ(got, 65u);
  EXPECT_EQ(feature[0], 3);
  EXPECT_EQ(feature[1], 0xF0);
  EXPECT_EQ(feature[64], 0xF0);

  EXPECT_EQ(hid_open("vbus:" + sock("absent")), nullptr);
  EXPECT_EQ(hid_open("vbus:relative.sock"), nullptr);
}

// Report I/O on a connected pair: the test plays the token on the other end.
class VbusDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_DFL);  // a send that raised it would end the test
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv_), 0);
    dev_ = hid_adopt(sv_[0]);
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    dev_.reset();
    // Adopted: the device object left the descriptor open.
    EXPECT_EQ(::fcntl(sv_[0], F_GETFD), FD_CLOEXEC);
    ::close(sv_[0]);
    if (sv_[1] >= 0) ::close(sv_[1]);
  }
  int token() const { return sv_[1]; }
  void hang_up() {
    ::close(sv_[1]);
    sv_[1] = -1;
  }

  int sv_[2] = {-1, -1};
  std::unique_ptr<hid_device> dev_;
};

TEST_F(VbusDevice, WriteSendsOneOutputMessage) {
  bytes report = {0, 1, 2, 3, 250};
  ASSERT_EQ(dev_->write_report(report.data(), report.size(), 1000), io_result::ok);
  EXPECT_EQ(recv_msg(token()), (bytes{0x01, 0, 1, 2, 3, 250}));
  EXPECT_EQ(dev_->write_report(report.data(), 0, 1000), io_result::failed);
  EXPECT_EQ(dev_->write_report(nullptr, 5, 1000), io_result::failed);
}

TEST_F(VbusDevice, ReadSkipsOtherMessagesAndTimesOut) {
  send_msg(token(), vbus_caps, caps_payload(65, 65, 0));
  send_msg(token(), vbus_feature, {0, 9, 9});
  send_msg(token(), 0x7F, {1, 2});
  send_msg(token(), vbus_input, {0, 0xAA, 0x55});
  uint8_t in[65];
  size_t got = 99;
  ASSERT_EQ(dev_->read_report(in, sizeof in, &got, 1000), io_result::ok);
  EXPECT_EQ(bytes(in, in + got), (bytes{0, 0xAA, 0x55}));

  uint64_t start = monotonic_ms();
  EXPECT_EQ(dev_->read_report(in, sizeof in, &got, 100), io_result::timeout);
  uint64_t took = monotonic_ms() - start;
  EXPECT_GE(took, 90u);
  EXPECT_LT(took, 3000u);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(dev_->read_report(in, 0, &got, 100), io_result::failed);
}

// Once the deadline has passed a message of another type ends the wait: it
// is not a reason to take the next one. A wanted message already queued is
// still taken.
TEST_F(VbusDevice, PassedDeadlineTakesNoMoreMessages) {
  uint8_t in[65];
  size_t got = 0;
  send_msg(token(), vbus_input, {0, 0x11});
  ASSERT_EQ(dev_->read_report(in, sizeof in, &got, 0), io_result::ok);
  EXPECT_EQ(bytes(in, in + got), (bytes{0, 0x11}));

  for (int k = 0; k < 3; ++k) send_msg(token(), 0x7F, {1, 2});
  send_msg(token(), vbus_input, {0, 0x22});
  EXPECT_EQ(dev_->read_report(in, sizeof in, &got, 0), io_result::timeout);
  // One message was taken: two more of the other type, then the report.
  ASSERT_EQ(dev_->read_report(in, sizeof in, &got, 1000), io_result::ok);
  EXPECT_EQ(bytes(in, in + got), (bytes{0, 0x22}));
}

// The read's deadline holds while messages of other types keep arriving.
TEST_F(VbusDevice, ReadDeadlineHoldsAgainstAFlood) {
  std::atomic<bool> stop{false};
  std::thread flooder([&] { flood_hard(token(), 4000, &stop); });
  uint8_t in[65];
  size_t got = 99;
  uint64_t start = monotonic_ms();
  io_result r = dev_->read_report(in, sizeof in, &got, 200);
  uint64_t took = monotonic_ms() - start;
  uint8_t feature[65] = {0};
  uint64_t start_feature = monotonic_ms();
  io_result f = dev_->get_feature(feature, sizeof feature, &got, 200);
  uint64_t took_feature = monotonic_ms() - start_feature;
  stop = true;
  flooder.join();
  EXPECT_EQ(r, io_result::timeout);
  EXPECT_EQ(f, io_result::timeout);
  EXPECT_LT(took, 2000u);
  EXPECT_LT(took_feature, 2000u);
}

TEST_F(VbusDevice, ReportsThatDoNotFitFailWithoutOverflow) {
  uint8_t area[65 + 16];
  std::memset(area, 0xCC, sizeof area);
  size_t got = 0;
  send_msg(token(), vbus_input, bytes(100, 0x11));  // larger than the buffer
  EXPECT_EQ(dev_->read_report(area, 65, &got, 1000), io_result::failed);
  for (size_t i = 65; i < sizeof area; ++i) ASSERT_EQ(area[i], 0xCC) << "written past the buffer at " << i;

  send_msg(token(), vbus_input, {});  // no report at all
  EXPECT_EQ(dev_->read_report(area, 65, &got, 1000), io_result::failed);

  // The stream goes on with the next good report.
  send_msg(token(), vbus_input, bytes(65, 0x22));
  ASSERT_EQ(dev_->read_report(area, 65, &got, 1000), io_result::ok);
  EXPECT_EQ(got, 65u);
  EXPECT_EQ(area[64], 0x22);
  EXPECT_EQ(area[65], 0xCC);

  // The same for feature reports.
  std::thread answer([&] {
    recv_msg(token());
    send_msg(token(), vbus_feature, bytes(66, 0x33));
  });
  area[0] = 0;
  EXPECT_EQ(dev_->get_feature(area, 65, &got, 2000), io_result::failed);
  answer.join();
  EXPECT_EQ(area[65], 0xCC);
}

TEST_F(VbusDevice, FlushDiscardsQueuedMessages) {
  for (int i = 0; i < 3; ++i) send_msg(token(), vbus_input, bytes(65, static_cast<uint8_t>(i)));
  send_msg(token(), vbus_feature, bytes(65, 9));
  EXPECT_TRUE(dev_->flush_input());
  uint8_t in[65];
  size_t got = 0;
  EXPECT_EQ(dev_->read_report(in, sizeof in, &got, 50), io_result::timeout);
  EXPECT_TRUE(dev_->flush_input()) << "nothing queued";
  send_msg(token(), vbus_input, bytes(65, 7));
  ASSERT_EQ(dev_->read_report(in, sizeof in, &got, 1000), io_result::ok);
  EXPECT_EQ(in[1], 7);
}

TEST_F(VbusDevice, GetFeatureAsksAndIgnoresStaleAnswers) {
  // An answer left over from an earlier request is queued already.
  send_msg(token(), vbus_feature, bytes(65, 0x11));
  std::atomic<bool> asked_right{false};
  std::thread answer([&] {
    bytes request = recv_msg(token());
    asked_right = request == bytes{vbus_get_feature, 5};
    send_msg(token(), vbus_input, bytes(65, 0x44));  // not the answer
    bytes reply(65, 0x22);
    reply[0] = 5;
    send_msg(token(), vbus_feature, reply);
  });
  uint8_t buf[65] = {5};
  size_t got = 0;
  EXPECT_EQ(dev_->get_feature(buf, sizeof buf, &got, 2000), io_result::ok);
  answer.join();
  EXPECT_TRUE(asked_right.load());
  ASSERT_EQ(got, 65u);
  EXPECT_EQ(buf[0], 5);
  EXPECT_EQ(buf[1], 0x22);

  uint64_t start = monotonic_ms();
  EXPECT_EQ(dev_->get_feature(buf, sizeof buf, &got, 100), io_result::timeout);
  EXPECT_GE(monotonic_ms() - start, 90u);
  EXPECT_EQ(recv_msg(token()), (bytes{vbus_get_feature, 5}));
}

TEST_F(VbusDevice, TokenThatHungUpFailsEverything) {
  send_msg(token(), vbus_input, bytes(65, 1));
  hang_up();
  uint8_t in[65];
  size_t got = 0;
  // What was queued before the hang-up is still delivered.
  EXPECT_EQ(dev_->read_report(in, sizeof in, &got, 1000), io_result::ok);
  EXPECT_EQ(dev_->read_report(in, sizeof in, &got, 1000), io_result::failed);
  EXPECT_FALSE(dev_->flush_input());
  bytes report(65, 0);
  EXPECT_EQ(dev_->write_report(report.data(), report.size(), 1000), io_result::failed);  // no SIGPIPE
  in[0] = 0;
  EXPECT_EQ(dev_->get_feature(in, sizeof in, &got, 1000), io_result::failed);
}

TEST(VbusAdopt, OnlySeqpacketSocketsAndCharacterDevices) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(hid_adopt(sv[0]), nullptr);
  ::close(sv[0]);
  ::close(sv[1]);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(hid_adopt(p[0]), nullptr);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(hid_adopt(-1), nullptr);
  EXPECT_EQ(hid_adopt(intptr_t{1} << 40), nullptr);
}

}  // namespace
}  // namespace skf::platform
