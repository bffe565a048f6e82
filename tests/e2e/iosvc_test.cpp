// Tokens reached only through skf-iosvc. The virtual tokens are served by an
// skf-vtoken process on a private bus that only the service is told about;
// this process names an empty bus of its own and the service's socket
// ($SKF_IOSVC, which turns pipe mode on), so every token it reaches came
// through the service. Messages the test writes itself (offsets below)
// check the service's strictness, its peers and its device IDs.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "skf/skf.h"
#include "support/openssl_ref.h"
#include "support/piped_process.h"
#include "support/skftool_runner.h"
#include "support/iosvc_bytes.h"
#include "support/temp_dir.h"
#include "support/virtual_bus.h"

namespace {

using bytes = std::vector<uint8_t>;
using skf::test::piped_process;

constexpr size_t small_size = 2096, large_size = 16420;

using namespace skf::test::iosvc_bytes;

// One request and what came back before the service closed the connection.
std::optional<bytes> ask_service(const std::string& socket_path, const bytes& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return std::nullopt;
  }
  shutdown(fd, SHUT_WR);  // a short message ends here
  bytes reply;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.insert(reply.end(), buf, buf + n);
  close(fd);
  return reply;
}

size_t open_fds(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

class IoService : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    root_ = std::make_unique<skf::test::temp_dir>("skfiosvc");
    bus_ = root_->private_subdir("bus");
    empty_bus_ = root_->private_subdir("empty");
    // Reachable by other users (the peer checks are the service's own).
    sock_dir_ = *root_ / "svc";
    std::filesystem::create_directory(sock_dir_);
    chmod(root_->str().c_str(), 0711);
    chmod(sock_dir_.c_str(), 0711);
    socket_ = (sock_dir_ / "iosvc.sock").string();
    vtoken_ = std::make_unique<piped_process>(
        SKF_VTOKEN_EXE, std::vector<std::string>{"--bus", bus_.string(), "--store",
                                                 (*root_ / "store").string(), "--tokens", "2",
                                                 "--transport", "hid,scsi"});
    for (int i = 0; i < 2; ++i) {
      auto l = vtoken_->line();
      ASSERT_TRUE(l && l->rfind("token ", 0) == 0) << vtoken_->errors();
    }
    std::vector<std::string> args{"--foreground", "--socket", socket_};
    // As root the service also serves the group of uid 65534's peers, so
    // the ownership of IDs can be seen between two users it serves.
    if (geteuid() == 0) args.insert(args.end(), {"--group", "65534"});
    service_ = start_service(args);
    ASSERT_NE(service_, nullptr);
    chmod(socket_.c_str(), 0666);
    setenv("SKF_VBUS", empty_bus_.c_str(), 1);
    setenv("SKF_IOSVC", socket_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (service_) {
      service_->signal(SIGTERM);
      EXPECT_EQ(service_->wait(), 0) << "the service ends cleanly on SIGTERM";
      EXPECT_FALSE(std::filesystem::exists(socket_)) << "and removes its socket";
    }
    service_.reset();
    vtoken_.reset();
    root_.reset();
  }

  // A service on the fixture's bus; null when it does not come up.
  static std::unique_ptr<piped_process> start_service(const std::vector<std::string>& args) {
    auto p = std::make_unique<piped_process>(SKF_IOSVC_EXE, args,
                                             std::vector<std::pair<std::string, std::string>>{
                                                 {"SKF_VBUS", bus_.string()}, {"SKF_IOSVC", ""}});
    auto l = p->err_line();
    if (!l || l->find("listening on") == std::string::npos) {
      ADD_FAILURE() << "skf-iosvc: " << (l ? *l : "no line");
      return nullptr;
    }
    return p;
  }

  // The paths the service lists (a message of the test's own).
  static std::vector<std::string> listed_paths() {
    bytes m = message(1000, small_size);
    memcpy(&m[16], "tqvr", 4);
    auto r = ask_service(socket_, m);
    std::vector<std::string> out;
    if (!r || r->size() != small_size) return out;
    uint32_t count = get32(*r, 8);
    for (uint32_t i = 0; i < count && i < 8; ++i)
      out.emplace_back(reinterpret_cast<const char*>(&(*r)[48 + 256 * i]));
    return out;
  }
  static bytes open_request(const std::string& path) {
    bytes m = message(1001, small_size);
    memcpy(&m[16], path.data(), path.size());
    return m;
  }
  // A device ID for the path; -1 when refused.
  static int32_t open_id(const std::string& path) {
    auto r = ask_service(socket_, open_request(path));
    if (!r || r->size() != small_size || get32(*r, 8) != 0) return -1;
    return static_cast<int32_t>(get32(*r, 276));
  }
  // GenRandom of n bytes through the ID: the result and the reply.
  static std::pair<uint32_t, bytes> gen_random(int32_t id, uint16_t n) {
    bytes m = message(1005, small_size);
    put32(m, 16, static_cast<uint32_t>(id));
    const uint8_t apdu[] = {0x80, 0x50, 0x00, 0x00, 0x00, static_cast<uint8_t>(n >> 8),
                            static_cast<uint8_t>(n)};
    put32(m, 20, sizeof apdu);
    memcpy(&m[24], apdu, sizeof apdu);
    auto r = ask_service(socket_, m);
    if (!r || r->size() != small_size) return {~0u, {}};
    uint32_t len = get32(*r, 20);
    if (len > 2072) return {~0u, {}};
    return {get32(*r, 8), bytes(r->begin() + 24, r->begin() + 24 + len)};
  }
  static bool close_id(int32_t id) {
    bytes m = message(1002, small_size);
    put32(m, 16, static_cast<uint32_t>(id));
    auto r = ask_service(socket_, m);
    return r && r->size() == small_size && get32(*r, 8) == 0;
  }

  // A child process (under `uid` and its group when given) that opens the
  // path and holds the ID until it is killed; *id the ID, -1 when refused.
  static pid_t hold_id_in_child(const std::string& path, std::optional<uid_t> uid, int32_t* id) {
    bytes open_msg = open_request(path);
    std::string sock = socket_;
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
      // Only system calls here.
      if (uid && (setgroups(0, nullptr) != 0 || setresgid(*uid, *uid, *uid) != 0 ||
                  setresuid(*uid, *uid, *uid) != 0))
        _exit(1);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(1);
      if (write(fd, open_msg.data(), open_msg.size()) != static_cast<ssize_t>(open_msg.size()))
        _exit(1);
      static uint8_t reply[small_size];
      size_t got = 0;
      while (got < sizeof reply) {
        ssize_t n = read(fd, reply + got, sizeof reply - got);
        if (n <= 0) _exit(1);
        got += static_cast<size_t>(n);
      }
      int32_t held = reply[8] == 0 ? static_cast<int32_t>(reply[276] | reply[277] << 8 |
                                                          reply[278] << 16 | reply[279] << 24)
                                   : -1;
      if (write(ready[1], &held, sizeof held) != sizeof held) _exit(1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    if (read(ready[0], id, sizeof *id) != static_cast<ssize_t>(sizeof *id)) *id = -1;
    close(ready[0]);
    return child;
  }

  static std::unique_ptr<skf::test::temp_dir> root_;
  static std::filesystem::path bus_, empty_bus_, sock_dir_;
  static std::string socket_;
  static std::unique_ptr<piped_process> vtoken_, service_;
};
std::unique_ptr<skf::test::temp_dir> IoService::root_;
std::filesystem::path IoService::bus_, IoService::empty_bus_, IoService::sock_dir_;
std::string IoService::socket_;
std::unique_ptr<piped_process> IoService::vtoken_, IoService::service_;

ref::bytes blob_tail(const BYTE* field, size_t width, size_t bits) {
  return ref::bytes(field + width - bits / 8, field + width);
}

// A pipe-mode process works with both tokens (HID and mass-storage) as a
// direct one does: PIN login, SM2 signature (OpenSSL verifies), a file
// written and read, an SM4 stream (OpenSSL's result compared).
TEST_F(IoService, ProcessInPipeModeUsesTokensOnlyThroughTheService) {
  ASSERT_TRUE(std::filesystem::is_empty(empty_bus_)) << "this process's own bus has no token";
  std::vector<std::string> names = skf_test::enum_names();
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(name.c_str()), &dev), SAR_OK);
    char app_name[] = "PIPE", admin[] = "Admin-000", user[] = "User-0000", cont[] = "c";
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_CreateApplication(dev, app_name, admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app),
              SAR_OK);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, user, &retry), SAR_OK);

    HCONTAINER c = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, cont, &c), SAR_OK);
    ECCPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenECCKeyPair(c, SGD_SM2_1, &pub), SAR_OK);
    ref::bytes x = blob_tail(pub.XCoordinate, sizeof pub.XCoordinate, 256);
    ref::bytes y = blob_tail(pub.YCoordinate, sizeof pub.YCoordinate, 256);
    const std::string id = "1234567812345678";
    ref::bytes msg = {'p', 'i', 'p', 'e'};
    ref::bytes e = ref::sm2_e(x, y, id, msg);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF_ECCSignData(c, e.data(), static_cast<ULONG>(e.size()), &sig), SAR_OK);
    auto key = ref::sm2_key(x, y);
    EXPECT_TRUE(ref::sm2_verify_message(key.get(), id, msg, blob_tail(sig.r, sizeof sig.r, 256),
                                        blob_tail(sig.s, sizeof sig.s, 256)));

    char file[] = "data";
    ASSERT_EQ(SKF_CreateFile(app, file, 3000, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT), SAR_OK);
    ref::bytes content(3000);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_EQ(SKF_WriteFile(app, file, 0, content.data(), static_cast<ULONG>(content.size())), SAR_OK);
    ref::bytes back(content.size());
    ULONG got = static_cast<ULONG>(back.size());
    ASSERT_EQ(SKF_ReadFile(app, file, 0, static_cast<ULONG>(back.size()), back.data(), &got), SAR_OK);
    back.resize(got);
    EXPECT_EQ(back, content);

    ref::bytes sm4_key(16, 0x5A);
    HANDLE k = nullptr;
    ASSERT_EQ(SKF_SetSymmKey(dev, sm4_key.data(), SGD_SM4_ECB, &k), SAR_OK);
    BLOCKCIPHERPARAM p{};
    ASSERT_EQ(SKF_EncryptInit(k, p), SAR_OK);
    ref::bytes plain(4096);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
    ref::bytes ct(plain.size() + 16);
    ULONG ct_len = static_cast<ULONG>(ct.size());
    ASSERT_EQ(SKF_Encrypt(k, plain.data(), static_cast<ULONG>(plain.size()), ct.data(), &ct_len),
              SAR_OK);
    ct.resize(ct_len);
    EXPECT_EQ(ct, ref::sm4_ecb_encrypt(sm4_key, plain));
    SKF_CloseHandle(k);

    SKF_CloseContainer(c);
    SKF_CloseApplication(app);
    EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
  }
  EXPECT_TRUE(std::filesystem::is_empty(empty_bus_));
}

// skftool --iosvc: the tokens through the service, and it says so.
TEST_F(IoService, SkftoolIosvcListsThroughTheService) {
  skf::test::temp_dir scratch("skfiosvctool");
  unsetenv("SKF_IOSVC");
  auto r = skftool_run::run_direct({"--iosvc", socket_, "list"}, scratch.path(), scratch.path(),
                                   empty_bus_);
  setenv("SKF_IOSVC", socket_.c_str(), 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, skf_test::enum_names()[0] + "\tpipe\n" + skf_test::enum_names()[1] + "\tpipe\n");
  EXPECT_NE(r.err.find("pipe mode: tokens reached through the I/O service at " + socket_),
            std::string::npos)
      << r.err;
  // Without the option (and not sandboxed) the same empty bus lists nothing.
  unsetenv("SKF_IOSVC");
  auto direct = skftool_run::run_direct({"list"}, scratch.path(), scratch.path(), empty_bus_);
  setenv("SKF_IOSVC", socket_.c_str(), 1);
  EXPECT_EQ(direct.out, "");
}

// Clients at once on one token, each with its own ID: every reply is whole
// and its own (interleaved frames would give wrong lengths or statuses).
TEST_F(IoService, ClientsAtOnceOnOneTokenGetTheirOwnReplies) {
  std::vector<std::string> paths = listed_paths();
  ASSERT_FALSE(paths.empty());
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      int32_t id = open_id(paths[0]);
      if (id < 0) {
        ++wrong;
        return;
      }
      uint16_t n = static_cast<uint16_t>(16 * (t + 1));
      for (int i = 0; i < 25; ++i) {
        auto [result, reply] = gen_random(id, n);
        if (result != 0 || reply.size() != n + 2u || reply[n] != 0x90 || reply[n + 1] != 0x00) ++wrong;
      }
      if (!close_id(id)) ++wrong;
    });
  }
  // And a whole library client beside them.
  DEVHANDLE dev = skf_test::connect_first();
  ASSERT_NE(dev, nullptr);
  for (int i = 0; i < 10; ++i) {
    BYTE rnd[100];
    EXPECT_EQ(SKF_GenRandom(dev, rnd, sizeof rnd), SAR_OK);
  }
  SKF_DisConnectDev(dev);
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A command sent alone (send, then receive: SKF_Transmit's way) keeps the
// token for its sender: another client's exchange waits for that receive
// instead of taking the reply.
TEST_F(IoService, SentCommandKeepsTheTokenUntilItsReplyIsTaken) {
  std::vector<std::string> paths = listed_paths();
  ASSERT_FALSE(paths.empty());
  int32_t a = open_id(paths[0]), b = open_id(paths[0]);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  bytes send = message(1003, small_size);
  put32(send, 16, static_cast<uint32_t>(a));
  const uint8_t apdu[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 16};
  put32(send, 20, sizeof apdu);
  memcpy(&send[24], apdu, sizeof apdu);
  auto sent = ask_service(socket_, send);
  ASSERT_TRUE(sent && sent->size() == small_size);
  ASSERT_EQ(get32(*sent, 8), 0u);
  std::pair<uint32_t, bytes> other;
  std::thread b_client([&] { other = gen_random(b, 32); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // b's request is in by now
  bytes receive = message(1004, small_size);
  put32(receive, 16, static_cast<uint32_t>(a));
  put32(receive, 20, 2072);
  auto got = ask_service(socket_, receive);
  b_client.join();
  ASSERT_TRUE(got && got->size() == small_size);
  EXPECT_EQ(get32(*got, 8), 0u);
  EXPECT_EQ(get32(*got, 20), 18u) << "a's own reply: 16 bytes and the status word";
  EXPECT_EQ(other.first, 0u);
  EXPECT_EQ(other.second.size(), 34u) << "b's own reply";
  EXPECT_TRUE(close_id(a));
  EXPECT_TRUE(close_id(b));
}

// Malformed messages get an error result, and the service goes on.
TEST_F(IoService, MalformedMessagesAreRefusedAndTheServiceGoesOn) {
  std::vector<std::string> paths = listed_paths();
  ASSERT_FALSE(paths.empty());
  bytes bad_magic = message(1000, small_size);
  memcpy(bad_magic.data(), "qzkx", 4);
  bytes unknown = message(1006, small_size);
  bytes short_open = open_request(paths[0]);
  short_open.resize(1000);
  bytes unterminated = message(1001, small_size);
  memset(&unterminated[16], 'a', 260);
  bytes unlisted = open_request("/dev/sda");
  bytes long_transmit = message(1005, small_size);
  put32(long_transmit, 16, static_cast<uint32_t>(open_id(paths[0])));
  put32(long_transmit, 20, 2073);
  bytes unknown_id = message(1005, small_size);
  put32(unknown_id, 16, 0x7FFFFF00);
  put32(unknown_id, 20, 7);
  const struct {
    const char* what;
    const bytes* request;
  } rows[] = {{"bad magic", &bad_magic},          {"unknown code", &unknown},
              {"short message", &short_open},     {"path without NUL", &unterminated},
              {"path the service did not list", &unlisted},
              {"length beyond the message", &long_transmit},
              {"an ID nobody opened", &unknown_id}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto r = ask_service(socket_, *row.request);
    // Either a reply carrying a failure, or (for a message that never
    // became whole) nothing at all.
    if (r && r->size() >= 16) {
      EXPECT_EQ(memcmp(r->data() + 4, row.request->data() + 4, 4), 0) << "the code as sent";
      EXPECT_NE(get32(*r, 8), 0u);
    } else {
      EXPECT_TRUE(r && r->empty());
    }
  }
  EXPECT_EQ(listed_paths(), paths);
}

// A client killed with -9 while it holds an ID leaves nothing open: the
// service drops the ID and closes the token. A service of its own, so no
// other client holds the token: its open descriptors show the token's
// connection.
TEST_F(IoService, KilledClientLeavesNoOpenDevice) {
  std::vector<std::string> paths = listed_paths();
  ASSERT_FALSE(paths.empty());
  std::string shared_socket = socket_;
  socket_ = (sock_dir_ / "own.sock").string();
  auto own = start_service({"--foreground", "--socket", socket_});
  ASSERT_NE(own, nullptr);
  size_t before = open_fds(own->pid());
  int32_t id = -1;
  pid_t child = hold_id_in_child(paths[0], std::nullopt, &id);
  ASSERT_GT(child, 0);
  ASSERT_GE(id, 0);
  // The same user may use it while the child lives.
  EXPECT_EQ(gen_random(id, 4).first, 0u);
  EXPECT_GT(open_fds(own->pid()), before) << "the token is open for the child";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  bool reclaimed = false;
  while (auto l = own->err_line(10000)) {
    if (l->find("reclaimed 1 device ID") != std::string::npos) {
      reclaimed = true;
      break;
    }
  }
  EXPECT_TRUE(reclaimed);
  EXPECT_NE(gen_random(id, 4).first, 0u) << "the ID is gone";
  EXPECT_EQ(open_fds(own->pid()), before) << "and the token closed";
  own->signal(SIGTERM);
  EXPECT_EQ(own->wait(), 0);
  socket_ = shared_socket;
}

// Another user's process: refused as a peer, unless the service was told
// its group; an ID it opened is refused to everybody else.
TEST_F(IoService, OtherUsersArePeersOnlyByGroupAndKeepTheirIDs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients under other uids (setpriv)";
  std::vector<std::string> paths = listed_paths();
  ASSERT_FALSE(paths.empty());
  // uid 65533 in no group the service knows: not served at all. A forked
  // child that changes its uid, so the test does not depend on other users
  // being able to run programs from the build tree.
  int32_t stranger_id = -1;
  pid_t stranger = hold_id_in_child(paths[0], 65533, &stranger_id);
  ASSERT_GT(stranger, 0);
  EXPECT_LT(stranger_id, 0) << "the stranger opened nothing";
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
  bool logged = false;
  while (auto l = service_->err_line(5000)) {
    if (l->find("refused peer uid 65533") != std::string::npos) {
      logged = true;
      break;
    }
  }
  EXPECT_TRUE(logged) << "a log line for the refused peer";

  // uid 65534 in group 65534: served; the ID it opens is its own.
  int32_t id = -1;
  pid_t child = hold_id_in_child(paths[0], 65534, &id);
  ASSERT_GT(child, 0);
  ASSERT_GE(id, 0) << "a member of the service's group is served";
  auto [result, reply] = gen_random(id, 8);
  EXPECT_NE(result, 0u) << "the other user's ID is refused";
  EXPECT_TRUE(reply.empty());
  EXPECT_FALSE(close_id(id));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
