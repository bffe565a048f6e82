// The bus server's POSIX transport: one listening SOCK_SEQPACKET socket per
// token (and one control socket per token) in the bus directory, served by
// one poll loop in one thread.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "vtoken/control.h"
#include "vtoken/hid_server.h"

namespace vtoken {

const char bus_file_suffix[] = ".sock";

namespace {

std::string errno_text(const std::string& what, const std::filesystem::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
}

bool make_address(const std::filesystem::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// A non-blocking listening SOCK_SEQPACKET socket bound to p (mode 0600);
// throws server_error, leaving no socket file behind.
int listen_on(const std::filesystem::path& p) {
  sockaddr_un a;
  if (!make_address(p, a)) throw server_error("socket path longer than 107 bytes: " + p.string());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw server_error(errno_text("cannot create socket for", p));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string msg = errno_text("cannot bind", p);
    ::close(fd);
    throw server_error(msg);
  }
  ::chmod(p.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    std::string msg = errno_text("cannot listen on", p);
    ::close(fd);
    ::unlink(p.c_str());
    throw server_error(msg);
  }
  return fd;
}

// ---------------------------------------------------------------------------
// One token on one socket.

class hid_endpoint {
 public:
  hid_endpoint(bus_device& dev, std::filesystem::path path)
      : dev_(dev), path_(std::move(path)), buffer_(dev.max_message()) {
    open();
  }
  ~hid_endpoint() { close(); }

  // Binds the socket and listens. The socket is bound under a hidden name
  // and linked to its real name only once it listens, so a client that sees
  // the file appear can connect at once; the link also refuses to replace a
  // file that appeared meanwhile.
  void open() {
    if (fd_ >= 0) return;
    sockaddr_un a;
    if (!make_address(path_, a))
      throw server_error("socket path longer than 107 bytes: " + path_.string());
    remove_stale();
    std::filesystem::path hidden = path_;
    // (Appended piece by piece: GCC 12 at -O3 warns falsely on "." + string&&.)
    std::string hidden_name = ".";
    hidden_name += path_.filename().string();
    hidden_name += ".new";
    hidden.replace_filename(hidden_name);
    sockaddr_un ha;
    if (!make_address(hidden, ha)) {
      // No room for the hidden name: bound under the real one.
      fd_ = listen_on(path_);
      bound_ = true;
      return;
    }
    ::unlink(hidden.c_str());
    fd_ = listen_on(hidden);
    int rc = ::link(hidden.c_str(), path_.c_str());
    std::string msg = rc != 0 ? errno_text("cannot link the socket to", path_) : std::string();
    ::unlink(hidden.c_str());
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
      throw server_error(msg);
    }
    bound_ = true;
  }
  bool is_open() const { return fd_ >= 0; }

  void close() {
    for (auto& c : conns_) ::close(c.fd);
    conns_.clear();
    count_ = 0;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (bound_) ::unlink(path_.c_str());
    bound_ = false;
  }

  size_t connection_count() const { return count_; }

  // Adds this endpoint's descriptors to the poll set.
  void collect(std::vector<pollfd>& fds) {
    if (fd_ >= 0) fds.push_back({fd_, POLLIN, 0});
    for (auto& c : conns_) {
      short ev = POLLIN;
      if (!c.link.outbox().empty()) ev |= POLLOUT;
      fds.push_back({c.fd, ev, 0});
    }
  }

  // Handles the events of this endpoint's descriptors, which start at fds[i].
  // Returns the index after them.
  size_t handle(const std::vector<pollfd>& fds, size_t i) {
    bool accept_now = false;
    if (fd_ >= 0) accept_now = (fds[i++].revents & POLLIN) != 0;
    const size_t nconn = conns_.size();
    for (size_t k = 0; k < nconn; ++k, ++i) {
      connection& c = conns_[k];
      short re = fds[i].revents;
      if (re & POLLIN) read_from(c);
      if (!c.link.dead() && (re & (POLLERR | POLLNVAL))) c.link.kill();
      if (!c.link.dead() && (re & POLLHUP) && !(re & POLLIN)) c.link.kill();
      if (!c.link.dead()) flush(c);
    }
    std::erase_if(conns_, [](const connection& c) {
      if (c.link.dead()) ::close(c.fd);
      return c.link.dead();
    });
    if (accept_now) accept_all();
    count_ = conns_.size();
    return i;
  }

 private:
  struct connection {
    int fd = -1;
    bus_connection link;
  };

  void remove_stale() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode))
      throw server_error("exists and is not a socket: " + path_.string());
    int probe = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) throw server_error(errno_text("cannot create socket for", path_));
    sockaddr_un a;
    make_address(path_, a);
    int rc = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = errno;
    ::close(probe);
    if (rc == 0) throw server_error("another server is serving " + path_.string());
    if (err != ECONNREFUSED && err != ENOENT)
      throw server_error("cannot check the old socket " + path_.string() + ": " +
                         std::strerror(err));
    ::unlink(path_.c_str());
  }

  void accept_all() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) return;  // EAGAIN, or an error that the next poll will show again
      if (conns_.size() >= max_connections_per_token) {
        ::close(c);
        continue;
      }
      conns_.push_back({c, bus_connection(dev_)});
    }
  }

  void read_from(connection& c) {
    uint8_t* buf = buffer_.data();
    for (;;) {
      iovec iov{buf, buffer_.size()};
      msghdr mh{};
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      ssize_t n = ::recvmsg(c.fd, &mh, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.link.kill();
        return;
      }
      if (n == 0) {  // the other side closed
        c.link.kill();
        return;
      }
      if (mh.msg_flags & MSG_TRUNC) continue;  // longer than any report: drop
      c.link.receive(buf, static_cast<size_t>(n));
      flush(c);
      if (c.link.dead()) return;
    }
  }

  void flush(connection& c) {
    auto& out = c.link.outbox();
    while (!out.empty() && !c.link.dead()) {
      const bytes& m = out.front();
      ssize_t w = ::send(c.fd, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.link.kill();
        return;
      }
      out.pop_front();
    }
  }

  bus_device& dev_;
  std::filesystem::path path_;
  std::vector<uint8_t> buffer_;  // one received message
  int fd_ = -1;
  bool bound_ = false;
  std::vector<connection> conns_;
  std::atomic<size_t> count_{0};
};

// ---------------------------------------------------------------------------
// The control socket of one token (vtoken/control.h): one request message
// per connection, answered, then the connection is closed.

class control_endpoint {
 public:
  control_endpoint(token& t, size_t index, std::filesystem::path path, server* srv)
      : tok_(t), index_(index), path_(std::move(path)), srv_(srv) {
    ::unlink(path_.c_str());
    fd_ = listen_on(path_);
    bound_ = true;
  }
  ~control_endpoint() { close(); }

  void close() {
    for (int c : conns_) ::close(c);
    conns_.clear();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (bound_) ::unlink(path_.c_str());
    bound_ = false;
  }

  void collect(std::vector<pollfd>& fds) {
    if (fd_ >= 0) fds.push_back({fd_, POLLIN, 0});
    for (int c : conns_) fds.push_back({c, POLLIN, 0});
  }

  size_t handle(const std::vector<pollfd>& fds, size_t i) {
    bool accept_now = false;
    if (fd_ >= 0) accept_now = (fds[i++].revents & POLLIN) != 0;
    std::vector<int> keep;
    for (int c : conns_) {
      short re = fds[i++].revents;
      if (re == 0) {
        keep.push_back(c);
        continue;
      }
      if (re & POLLIN) answer(c);
      ::close(c);
    }
    conns_ = std::move(keep);
    if (accept_now) {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        if (conns_.size() >= max_connections_per_token) {
          ::close(c);
          continue;
        }
        conns_.push_back(c);
      }
    }
    return i;
  }

 private:
  void answer(int c) {
    char buf[512];
    ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    if (n <= 0) return;
    std::string reply = static_cast<size_t>(n) > sizeof buf
                            ? "error: request too long"
                            : [&] {
                                control_context ctx{tok_, index_, srv_};
                                return run_control(ctx, std::string(buf, static_cast<size_t>(n)));
                              }();
    (void)::send(c, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }

  token& tok_;
  size_t index_;
  std::filesystem::path path_;
  server* srv_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<int> conns_;
};

}  // namespace

// ---------------------------------------------------------------------------

void prepare_bus_dir(const std::filesystem::path& dir) {
  if (dir.empty()) throw server_error("no bus directory given");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw server_error(errno_text("cannot create bus directory", dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw server_error(errno_text("cannot stat", dir));
  if (S_ISLNK(st.st_mode)) throw server_error("bus directory is a symbolic link: " + dir.string());
  if (!S_ISDIR(st.st_mode)) throw server_error("bus path is not a directory: " + dir.string());
  if (st.st_uid != ::geteuid())
    throw server_error("bus directory is not owned by the user: " + dir.string());
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    throw server_error("bus directory is writable by group or others: " + dir.string());
}

struct server::transport_state {
  ~transport_state() {
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }
  void loop();
  void close_all();
  void changed_endpoints();

  std::vector<std::unique_ptr<hid_endpoint>> endpoints;
  std::vector<std::unique_ptr<control_endpoint>> controls;
  // Held by the loop while it collects and handles the endpoints' descriptors
  // (never while it polls), and by plug() and unplug().
  mutable std::mutex endpoints_mutex;
  uint64_t generation = 0;  // changes of the endpoint set, under the mutex
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> running{false};
  int wake[2] = {-1, -1};
};

void server::transport_deleter::operator()(transport_state* s) const { delete s; }

void server::open_transport() {
  os_.reset(new transport_state);
  try {
    for (size_t i = 0; i < tokens_.size(); ++i) {
      os_->endpoints.push_back(std::make_unique<hid_endpoint>(*devices_[i], paths_[i]));
      os_->controls.push_back(std::make_unique<control_endpoint>(*tokens_[i], i, control_path(i), this));
    }
    if (::pipe2(os_->wake, O_CLOEXEC | O_NONBLOCK) != 0)
      throw server_error(std::string("cannot create pipe: ") + std::strerror(errno));
  } catch (...) {
    os_->close_all();
    throw;
  }
}

server::~server() { stop(); }

size_t server::connection_count(size_t i) const { return os_->endpoints.at(i)->connection_count(); }

void server::unplug(size_t i) {
  std::lock_guard<std::mutex> hold(os_->endpoints_mutex);
  hid_endpoint& e = *os_->endpoints.at(i);
  if (!e.is_open()) return;
  e.close();
  os_->changed_endpoints();
}

void server::plug(size_t i) {
  std::lock_guard<std::mutex> hold(os_->endpoints_mutex);
  hid_endpoint& e = *os_->endpoints.at(i);
  if (os_->stopping || e.is_open()) return;
  e.open();
  os_->changed_endpoints();
}

bool server::plugged(size_t i) const {
  std::lock_guard<std::mutex> hold(os_->endpoints_mutex);
  return os_->endpoints.at(i)->is_open();
}

void server::transport_state::changed_endpoints() {
  // The loop's poll set names descriptors that may be closed or reused now:
  // it must collect them again before it handles any event.
  ++generation;
  if (wake[1] >= 0) {
    uint8_t b = 1;
    (void)!::write(wake[1], &b, 1);
  }
}

void server::start() {
  if (os_->stopping || os_->running.exchange(true)) return;
  os_->thread = std::thread([this] { os_->loop(); });
}

void server::stop() {
  os_->stopping = true;
  if (os_->wake[1] >= 0) {
    uint8_t b = 1;
    (void)!::write(os_->wake[1], &b, 1);
  }
  if (os_->thread.joinable()) os_->thread.join();
  os_->close_all();
}

void server::transport_state::close_all() {
  std::lock_guard<std::mutex> hold(endpoints_mutex);
  for (auto& e : endpoints) e->close();
  for (auto& c : controls) c->close();
}

void server::transport_state::loop() {
  std::vector<pollfd> fds;
  while (!stopping) {
    fds.clear();
    fds.push_back({wake[0], POLLIN, 0});
    uint64_t seen;
    {
      std::lock_guard<std::mutex> hold(endpoints_mutex);
      seen = generation;
      for (auto& e : endpoints) e->collect(fds);
    }
    for (auto& c : controls) c->collect(fds);
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint8_t buf[64];
      while (::read(wake[0], buf, sizeof buf) > 0) {
      }
    }
    if (stopping) break;
    try {
      size_t i = 1;
      {
        std::lock_guard<std::mutex> hold(endpoints_mutex);
        if (seen != generation) continue;  // a token was plugged or unplugged
        for (auto& e : endpoints) i = e->handle(fds, i);
      }
      // Without the lock: a control command may plug or unplug a token.
      for (auto& c : controls) i = c->handle(fds, i);
    } catch (const std::exception&) {
      // Out of memory while accepting or queueing: the next round retries.
    }
  }
  running = false;
}

}  // namespace vtoken
