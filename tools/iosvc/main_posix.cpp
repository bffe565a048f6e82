// skf-iosvc on POSIX systems: the I/O service. Reaches tokens (hidraw and
// SCSI devices, the virtual bus) for processes that cannot open devices
// themselves, and serves them the pipe transport's messages on a Unix
// socket: one request and one reply per connection.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iosvc_core.h"
#include "platform/platform.h"

namespace {

// Set once, after daemon() and before any worker thread starts, so it is read without a lock.
bool to_syslog = false;

// The attribute lets the compiler check arguments against the format. It sits on a separate
// declaration because GCC does not accept it in this place on a definition.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (to_syslog) {
    vsyslog(LOG_NOTICE, fmt, ap);
  } else {
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  va_end(ap);
}

// The start time of a process (field 22 of /proc/<pid>/stat), 0 when it is
// gone.
uint64_t process_start_time(int32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  // The command name may hold blanks and parentheses: fields count from the
  // last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // The first field after the ')' is number 3, the state, so twenty reads leave field 22 in
  // `field`. A line that ends early counts as a process that is gone.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return 0;
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

// The test for zero matters: a peer whose process had already ended at accept carries start time
// 0, and a lookup of a missing process also gives 0, so the two would compare equal and its IDs
// would stay for good.
bool alive(const iosvc::peer& p) {
  return p.start_time != 0 && process_start_time(p.pid) == p.start_time;
}

// `group` counts only while has_group is set, since its default 0 is itself a real group ID.
struct access_rule {
  uid_t own_uid = 0;
  bool has_group = false;
  gid_t group = 0;
};

// The peer's supplementary groups as the kernel recorded them at connect.
bool peer_in_group(int fd, const ucred& cred, gid_t group) {
  if (cred.gid == group) return true;
  std::vector<gid_t> groups(64);
  socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
  if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) {
    // ERANGE means the list did not fit, and the kernel has put the needed byte count in `len`.
    // With 70 groups of 4 bytes that is 280, so the second try has room for 71 and the final
    // resize trims to 70. Any other error counts as not being a member.
    if (errno != ERANGE) return false;
    groups.resize(len / sizeof(gid_t) + 1);
    len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) != 0) return false;
  }
  groups.resize(len / sizeof(gid_t));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// A stream socket may deliver a message in pieces, so this loops until all `n` bytes are in. End
// of stream, an error and a time-out all give false; only an interrupted call is repeated.
bool read_exact(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_exact(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a peer that has hung up into an error return instead of a SIGPIPE.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One connection: one request, one reply. A peer that sends less than a
// whole message within the time-out gets nothing.
void serve(iosvc::service& svc, int fd, iosvc::peer from) {
  // Five seconds for each recv or send call. Shutdown waits for the workers, so without a limit
  // one silent peer could keep the service from ending.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Sized for the largest message whatever the code says, because handle() answers in place and
  // needs room for a whole message.
  std::vector<uint8_t> msg(skf::rpc::large_message);
  constexpr size_t head = sizeof(skf::rpc::header);
  if (!read_exact(fd, msg.data(), head)) return;
  skf::rpc::header h;
  memcpy(&h, msg.data(), head);
  size_t size = skf::rpc::message_size(skf::rpc::get32(h.code));
  size_t got = head;
  // The body is read only for a known code and the right magic. Otherwise handle() gets the bare
  // header, finds the length wrong and answers with a header whose result is `failed`.
  if (size > head && memcmp(h.magic, skf::rpc::magic, sizeof h.magic) == 0) {
    if (!read_exact(fd, msg.data() + head, size - head)) return;
    got = size;
  }
  size_t reply = svc.handle(from, msg.data(), got);
  write_exact(fd, msg.data(), reply);
}

int make_listener(const std::string& path, const access_rule& rule) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs a NUL after it inside sun_path, so a path that exactly fills the array is
  // refused too.
  if (path.size() >= sizeof addr.sun_path) {
    log_line("socket path too long: %s", path.c_str());
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused as not being a socket, even when
  // it points to one.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      log_line("%s exists and is not a socket", path.c_str());
      return -1;
    }
    unlink(path.c_str());  // a socket left by an earlier run
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Created 0600 (0660 with a group): the credentials are checked anyway.
  mode_t old = umask(rule.has_group ? 0117 : 0177);
  int b = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  // The owner stays as it is (-1) and only the group changes. This comes before listen, so no
  // connection is accepted until the file has its final group.
  if (b != 0 || (rule.has_group && chown(path.c_str(), static_cast<uid_t>(-1), rule.group) != 0) ||
      listen(fd, 64) != 0) {
    log_line("cannot listen on %s: %s", path.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"skf-iosvc: the I/O service that reaches tokens for sandboxed processes"};
  std::string socket_path = skf::platform::default_iosvc_socket;
  std::string group_name;
  std::string hid_match = SKF_IOSVC_USB_IDS;
  bool foreground = false;
  app.add_option("--socket", socket_path, "Unix socket to listen on")->capture_default_str();
  app.add_option("--group", group_name, "also serve members of this group (name or number)");
  app.add_option("--hid-match", hid_match, "HID match list (vid_xxxx&pid_yyyy|...)")
      ->capture_default_str();
  app.add_flag("--foreground", foreground, "stay in the foreground, log to standard error");
  app.set_version_flag("--version", std::string("skf-iosvc ") + SKF_IOSVC_VERSION);
  CLI11_PARSE(app, argc, argv);

  access_rule rule;
  rule.own_uid = geteuid();
  if (!group_name.empty()) {
    // A name takes precedence over a number: "100" is used as group ID 100 only when no group is
    // called that. Text such as "12x" leaves `end` on the x and is refused.
    group* g = getgrnam(group_name.c_str());
    char* end = nullptr;
    unsigned long num = std::strtoul(group_name.c_str(), &end, 10);
    if (g != nullptr) {
      rule.group = g->gr_gid;
    } else if (end != nullptr && *end == '\0') {
      rule.group = static_cast<gid_t>(num);
    } else {
      std::fprintf(stderr, "skf-iosvc: unknown group %s\n", group_name.c_str());
      return 2;
    }
    rule.has_group = true;
  }
  // The service reaches tokens itself, never through another service.
  skf::platform::set_pipe_mode_setting(skf::platform::pipe_mode_setting::off);

  if (!foreground) {
    // daemon() forks, and only the calling thread lives on in the child, so it has to run before
    // any thread is created. It also points the standard streams at /dev/null, hence the change to
    // syslog just after.
    if (daemon(0, 0) != 0) {
      std::perror("skf-iosvc: daemon");
      return 1;
    }
    to_syslog = true;
    openlog("skf-iosvc", LOG_PID, LOG_DAEMON);
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any worker starts, because threads inherit the mask. A thread with SIGTERM
  // unblocked could take the signal's default action and end the process before the socket is
  // removed.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sig_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  int listen_fd = make_listener(socket_path, rule);
  if (sig_fd < 0 || listen_fd < 0) return 1;

  // The ID limits keep their defaults: 64 for one user and 256 in all.
  iosvc::service svc(iosvc::options{hid_match});
  log_line("listening on %s", socket_path.c_str());

  constexpr int max_workers = 64;
  std::mutex workers_mutex;
  std::condition_variable workers_done;
  int workers = 0;

  bool running = true;
  while (running) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    // The one-second time-out keeps the loop turning without connections, so IDs of ended
    // processes are reclaimed on an idle service too.
    int n = poll(fds, 2, 1000);
    if (size_t gone = svc.reclaim(alive)) log_line("reclaimed %zu device ID(s) of ended processes", gone);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo si{};
      // The stop signal is looked at before the listener: a connection that became ready in the
      // same round is not accepted.
      if (read(sig_fd, &si, sizeof si) > 0) running = false;
      continue;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The kernel records these credentials at connect, so they do not depend on anything the peer
    // sends.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      log_line("refused a peer without credentials");
      close(fd);
      continue;
    }
    bool allowed = cred.uid == rule.own_uid || (rule.has_group && peer_in_group(fd, cred, rule.group));
    if (!allowed) {
      log_line("refused peer uid %u pid %d: not the service's user%s", static_cast<unsigned>(cred.uid),
               static_cast<int>(cred.pid), rule.has_group ? " nor in its group" : "");
      close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(workers_mutex);
      if (workers >= max_workers) {
        log_line("refused peer uid %u pid %d: too many connections", static_cast<unsigned>(cred.uid),
                 static_cast<int>(cred.pid));
        close(fd);
        continue;
      }
      // Counted here and not in the thread, so that shutdown cannot see zero while a worker is
      // created but not yet running.
      ++workers;
    }
    iosvc::peer from{"uid:" + std::to_string(cred.uid), static_cast<int32_t>(cred.pid),
                     process_start_time(cred.pid)};
    // `fd` and `from` are copied because they end with this round of the loop; the service, the
    // mutex and the counter are references into main's frame, so main must not return before the
    // last worker is done.
    std::thread([&, fd, from] {
      serve(svc, fd, from);
      close(fd);
      std::lock_guard<std::mutex> g(workers_mutex);
      --workers;
      // Notified with the lock still held: otherwise main could see zero, return and destroy the
      // condition variable before this call.
      workers_done.notify_all();
    }).detach();
  }
  // Closed and removed before the wait, so no new client can connect while the last replies go
  // out.
  close(listen_fd);
  unlink(socket_path.c_str());
  {
    // Connections in progress end within their time-outs.
    std::unique_lock<std::mutex> g(workers_mutex);
    workers_done.wait(g, [&] { return workers == 0; });
  }
  log_line("stopped");
  return 0;
}
