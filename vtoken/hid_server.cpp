#include "vtoken/hid_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "vtoken/control.h"
#include "vtoken/crypto.h"
#include "vtoken/status.h"

namespace vtoken {

namespace {

// Message types of the bus.
constexpr uint8_t msg_output = 0x01;
constexpr uint8_t msg_get_feature = 0x02;
constexpr uint8_t msg_get_caps = 0x03;
constexpr uint8_t msg_input = 0x81;
constexpr uint8_t msg_feature = 0x82;
constexpr uint8_t msg_caps = 0x83;
constexpr uint8_t msg_scsi_command = 0x11;
constexpr uint8_t msg_scsi_status = 0x91;

// Bounds on what one connection may have waiting, so a client that writes
// and never reads cannot make the server grow without limit.
constexpr size_t max_queued_messages = 1024;
constexpr size_t max_pending_replies = 64;
constexpr size_t receive_buffer = 4096;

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

bytes message(uint8_t type, const bytes& payload) {
  bytes m;
  m.reserve(payload.size() + 1);
  m.push_back(type);
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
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

std::string random_prefix() {
  bytes r = random_bytes(4);
  char buf[16];
  std::snprintf(buf, sizeof buf, "VT%02X%02X%02X%02X", r[0], r[1], r[2], r[3]);
  return buf;
}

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

std::string socket_name(uint16_t vid, uint16_t pid, const std::string& serial) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "hid#vid_%04x&pid_%04x#", vid, pid);
  return std::string(buf) + serial + ".sock";
}

std::string scsi_socket_name(const scsi_identity& id, const std::string& serial) {
  return "usbstor#cdrom&ven_" + id.vendor + "&prod_" + id.product + "#" + serial + ".sock";
}

bool valid_scsi_name(const std::string& text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// ---------------------------------------------------------------------------
// One token on one socket.

class hid_endpoint {
 public:
  hid_endpoint(token& t, std::filesystem::path path, report_class rc, apdu_trace* trace,
               transport kind = transport::hid, const scsi_identity& id = {},
               uint32_t transfer_size = default_transfer_size)
      : tok_(t), path_(std::move(path)), rc_(rc), trace_(trace), kind_(kind), id_(id),
        transfer_size_(transfer_size),
        buffer_(kind == transport::scsi ? max_scsi_message : receive_buffer) {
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
    hidden.replace_filename("." + path_.filename().string() + ".new");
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

  const std::filesystem::path& path() const { return path_; }
  size_t connection_count() const { return count_; }
  transport kind() const { return kind_; }
  void set_transfer_size(uint32_t n) { transfer_size_ = n; }

  // Adds this endpoint's descriptors to the poll set.
  void collect(std::vector<pollfd>& fds) {
    if (fd_ >= 0) fds.push_back({fd_, POLLIN, 0});
    for (auto& c : conns_) {
      short ev = POLLIN;
      if (!c.out.empty()) ev |= POLLOUT;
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
      if (!c.dead && (re & (POLLERR | POLLNVAL))) c.dead = true;
      if (!c.dead && (re & POLLHUP) && !(re & POLLIN)) c.dead = true;
      if (!c.dead && !c.out.empty()) flush(c);
    }
    std::erase_if(conns_, [](const connection& c) {
      if (c.dead) ::close(c.fd);
      return c.dead;
    });
    if (accept_now) accept_all();
    count_ = conns_.size();
    return i;
  }

 private:
  struct pending_reply {
    unsigned not_ready;
    std::deque<bytes> reports;
  };
  struct connection {
    int fd = -1;
    bool dead = false;
    session sess;
    chunk_assembler assembler;
    trace_cursor trace;                   // chained pieces seen by the trace
    std::deque<bytes> out;                // messages waiting for the socket
    std::deque<pending_reply> replies;    // feature class: replies not yet fetched
    std::unique_ptr<scsi_target> scsi;    // mass-storage tokens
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
      connection conn;
      conn.fd = c;
      if (kind_ == transport::scsi) conn.scsi = std::make_unique<scsi_target>(tok_, id_, trace_);
      conns_.push_back(std::move(conn));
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
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
        return;
      }
      if (n == 0) {  // the other side closed
        c.dead = true;
        return;
      }
      if (mh.msg_flags & MSG_TRUNC) continue;  // longer than any report: drop
      try {
        on_message(c, buf, static_cast<size_t>(n));
      } catch (const std::exception&) {
        c.dead = true;  // out of memory for this connection: drop it, keep serving
      }
      if (c.dead) return;
    }
  }

  void on_message(connection& c, const uint8_t* m, size_t n) {
    if (kind_ == transport::scsi) {
      // Mass-storage tokens answer SCSI commands only (no HID reports).
      if (m[0] != msg_scsi_command) return;
      std::optional<bytes> answer = c.scsi->handle(m + 1, n - 1, transfer_size_);
      if (answer) queue(c, message(msg_scsi_status, *answer));
      return;
    }
    const report_lengths len = lengths_of(rc_);
    const uint8_t type = m[0];
    const uint8_t* payload = m + 1;
    const size_t plen = n - 1;
    switch (type) {
      case msg_get_caps: {
        if (plen != 0) return;
        bytes caps(6);
        put_le16(&caps[0], len.output);
        put_le16(&caps[2], len.input);
        put_le16(&caps[4], len.feature);
        queue(c, message(msg_caps, caps));
        return;
      }
      case msg_output: {
        if (plen != len.output || payload[0] != 0) return;
        if (rc_ == report_class::large) {
          on_frame(c, payload + 1, plen - 1);
        } else if (c.assembler.add(payload, plen) == chunk_assembler::result::complete) {
          bytes f = c.assembler.take();
          on_frame(c, f.data(), f.size());
        }
        return;
      }
      case msg_get_feature: {
        if (len.feature == 0 || plen != 1 || payload[0] != 0) return;
        queue(c, message(msg_feature, next_feature_report(c)));
        return;
      }
      default:
        return;  // unknown type: dropped
    }
  }

  bytes next_feature_report(connection& c) {
    if (c.replies.empty()) return empty_report();
    pending_reply& r = c.replies.front();
    if (r.not_ready > 0) {
      --r.not_ready;
      return empty_report();
    }
    bytes rep = std::move(r.reports.front());
    r.reports.pop_front();
    if (r.reports.empty()) c.replies.pop_front();
    return rep;
  }

  void on_frame(connection& c, const uint8_t* f, size_t n) {
    std::optional<request_frame> req = parse_request_frame(f, n);
    if (!req) return;  // not a frame: dropped
    exchange_result x = tok_.exchange(c.sess, req->apdu.data(), req->apdu.size());
    if (!x.answered) return;
    // A reply of the token's own that its frame cannot carry becomes a
    // length error; scripted replies go out as they are (cut to the report
    // in the large class) so tests can send oversized frames.
    if (!x.scripted && x.reply.size() > max_reply_bytes(rc_))
      x.reply = {static_cast<uint8_t>(sw::wrong_length >> 8),
                 static_cast<uint8_t>(sw::wrong_length & 0xFF)};
    if (trace_) trace_->record(tok_.name(), c.trace, req->apdu.data(), req->apdu.size(), x.reply);
    bytes frame = build_reply_frame(x.reply, req->sequence, x.fault ? &*x.fault : nullptr);
    if (rc_ == report_class::large) {
      bytes report(large_report_size, 0);
      std::copy_n(frame.begin(), std::min(frame.size(), large_frame_size), report.begin() + 1);
      queue(c, message(msg_input, report));
      return;
    }
    std::vector<bytes> reports = cut_into_reports(frame);
    if (rc_ == report_class::chunked) {
      for (auto& r : reports) queue(c, message(msg_input, r));
      return;
    }
    if (c.replies.size() >= max_pending_replies) {
      c.dead = true;
      return;
    }
    c.replies.push_back({tok_.not_ready_chunks(), {reports.begin(), reports.end()}});
  }

  void queue(connection& c, bytes m) {
    if (c.out.size() >= max_queued_messages) {
      c.dead = true;
      return;
    }
    c.out.push_back(std::move(m));
    flush(c);
  }

  void flush(connection& c) {
    while (!c.out.empty() && !c.dead) {
      const bytes& m = c.out.front();
      ssize_t w = ::send(c.fd, m.data(), m.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) c.dead = true;
        return;
      }
      c.out.pop_front();
    }
  }

  token& tok_;
  std::filesystem::path path_;
  report_class rc_;
  apdu_trace* trace_;  // owned by the server; null: no trace
  transport kind_;
  scsi_identity id_;
  std::atomic<uint32_t> transfer_size_;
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

// ---------------------------------------------------------------------------

server::server(const server_options& opt) : report_(opt.report), bus_dir_(opt.bus_dir) {
  if (opt.tokens == 0 || opt.tokens > max_tokens)
    throw std::invalid_argument("number of tokens must be 1 to " + std::to_string(max_tokens));
  std::string prefix = opt.serial_prefix.empty() ? random_prefix() : opt.serial_prefix;
  if (prefix.size() > max_serial_length - 4 || !valid_serial(prefix))
    throw std::invalid_argument("serial prefix must be 1 to 20 characters of [A-Za-z0-9_-]");
  if (opt.check_bus_dir) prepare_bus_dir(opt.bus_dir);
  if (opt.store_dir.empty()) throw server_error("no store directory given");
  std::error_code ec;
  const bool existed = std::filesystem::exists(opt.store_dir, ec);
  std::filesystem::create_directories(opt.store_dir, ec);
  if (!ec && !existed)
    std::filesystem::permissions(opt.store_dir, std::filesystem::perms::owner_all, ec);
  if (ec) throw server_error("cannot create store directory " + opt.store_dir.string() + ": " +
                             ec.message());

  for (unsigned i = 0; i < opt.tokens; ++i) {
    char num[16];
    std::snprintf(num, sizeof num, "%04u", i + 1);
    std::filesystem::path dir = opt.store_dir / ("token-" + std::to_string(i + 1));
    tokens_.push_back(token::open(dir, prefix + num, opt.settings, dispatcher::standard(), opt.store));
  }
  if (!valid_scsi_name(opt.scsi.vendor, 8) || !valid_scsi_name(opt.scsi.product, 16))
    throw std::invalid_argument(
        "vendor (1 to 8) and product (1 to 16) must be characters of [a-z0-9_-]");
  if (!opt.trace_file.empty()) trace_ = std::make_unique<apdu_trace>(opt.trace_file);
  for (size_t i = 0; i < tokens_.size(); ++i) {
    token& t = *tokens_[i];
    transport kind = opt.transports.empty() ? transport::hid
                                            : opt.transports[std::min(i, opt.transports.size() - 1)];
    std::filesystem::path p = opt.bus_dir / (kind == transport::scsi ? scsi_socket_name(opt.scsi, t.serial())
                                                                   : socket_name(opt.vid, opt.pid, t.serial()));
    for (auto& e : endpoints_)
      if (e->path() == p) throw server_error("two tokens with the serial " + t.serial());
    endpoints_.push_back(
        std::make_unique<hid_endpoint>(t, p, report_, trace_.get(), kind, opt.scsi, opt.transfer_size));
    controls_.push_back(std::make_unique<control_endpoint>(
        t, controls_.size(), opt.bus_dir / control_socket_name(t.serial()), this));
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    close_all();
    throw server_error(std::string("cannot create pipe: ") + std::strerror(errno));
  }
}

server::~server() {
  stop();
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

const std::filesystem::path& server::socket_path(size_t i) const { return endpoints_.at(i)->path(); }

size_t server::connection_count(size_t i) const { return endpoints_.at(i)->connection_count(); }

transport server::transport_of(size_t i) const { return endpoints_.at(i)->kind(); }

void server::set_transfer_size(size_t i, uint32_t size) { endpoints_.at(i)->set_transfer_size(size); }

void server::unplug(size_t i) {
  std::lock_guard<std::mutex> hold(endpoints_mutex_);
  hid_endpoint& e = *endpoints_.at(i);
  if (!e.is_open()) return;
  e.close();
  changed_endpoints();
}

void server::plug(size_t i) {
  std::lock_guard<std::mutex> hold(endpoints_mutex_);
  hid_endpoint& e = *endpoints_.at(i);
  if (stopping_ || e.is_open()) return;
  e.open();
  changed_endpoints();
}

bool server::plugged(size_t i) const {
  std::lock_guard<std::mutex> hold(endpoints_mutex_);
  return endpoints_.at(i)->is_open();
}

void server::changed_endpoints() {
  // The loop's poll set names descriptors that may be closed or reused now:
  // it must collect them again before it handles any event.
  ++generation_;
  if (wake_[1] >= 0) {
    uint8_t b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
}

void server::start() {
  if (stopping_ || running_.exchange(true)) return;
  thread_ = std::thread([this] { loop(); });
}

void server::stop() {
  stopping_ = true;
  if (wake_[1] >= 0) {
    uint8_t b = 1;
    (void)!::write(wake_[1], &b, 1);
  }
  if (thread_.joinable()) thread_.join();
  close_all();
}

void server::close_all() {
  std::lock_guard<std::mutex> hold(endpoints_mutex_);
  for (auto& e : endpoints_) e->close();
  for (auto& c : controls_) c->close();
}

std::filesystem::path server::control_path(size_t i) const {
  return bus_dir_ / control_socket_name(tokens_.at(i)->serial());
}

void server::loop() {
  std::vector<pollfd> fds;
  while (!stopping_) {
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    uint64_t generation;
    {
      std::lock_guard<std::mutex> hold(endpoints_mutex_);
      generation = generation_;
      for (auto& e : endpoints_) e->collect(fds);
    }
    for (auto& c : controls_) c->collect(fds);
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      uint8_t buf[64];
      while (::read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    if (stopping_) break;
    try {
      size_t i = 1;
      {
        std::lock_guard<std::mutex> hold(endpoints_mutex_);
        if (generation != generation_) continue;  // a token was plugged or unplugged
        for (auto& e : endpoints_) i = e->handle(fds, i);
      }
      // Without the lock: a control command may plug or unplug a token.
      for (auto& c : controls_) i = c->handle(fds, i);
    } catch (const std::exception&) {
      // Out of memory while accepting or queueing: the next round retries.
    }
  }
  running_ = false;
}

}  // namespace vtoken
