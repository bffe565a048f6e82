// The bus server's Windows transport (docs/vbus.md "On Windows"): each token
// is a message-mode named pipe of up to 32 instances, and a marker file in
// the bus directory that names it; its control endpoint is one more such
// pipe with a ctl# marker.
//
// Threads: per plugged token one that makes pipe instances and waits for
// clients, per connection one that reads it; per token one for its control
// pipe. Every wait is overlapped and also waits for the endpoint's stop
// event, so unplug() and stop() end every thread at once. Every bus message
// is handled under the server's one serve mutex; control commands are not
// (the token's sensor and button have the token's own lock, and plug or
// unplug joins threads that may wait for the serve mutex).
#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "vtoken/control.h"
#include "vtoken/hid_server.h"
#include "vtoken/win32_util.h"

namespace vtoken {

const char bus_file_suffix[] = ".pipe";

namespace {

using win32::error_text;
using win32::unique_handle;

constexpr DWORD pipe_buffer = 1 << 16;
constexpr DWORD max_instances = static_cast<DWORD>(max_connections_per_token);
// How long a control client may take to read its answer and close the pipe.
constexpr DWORD control_linger_ms = 5000;
constexpr size_t max_control_request = 512;

unique_handle make_event() {
  unique_handle e(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!e.valid()) throw server_error(error_text("cannot create an event"));
  return e;
}

enum class io { done, failed, stopped, timed_out };

// Waits for an overlapped operation on h started with `ov` (whose event is
// manual-reset) or for `stop`; a stopped or timed-out operation is
// cancelled and waited for, so `ov` and its buffer are free again.
io finish(HANDLE h, OVERLAPPED& ov, BOOL started, HANDLE stop, DWORD* n, DWORD* error,
          DWORD timeout = INFINITE) {
  *error = 0;
  if (!started) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_IO_PENDING) {
      *error = e;
      return io::failed;
    }
    HANDLE w[2] = {stop, ov.hEvent};
    const DWORD r = ::WaitForMultipleObjects(2, w, FALSE, timeout);
    if (r != WAIT_OBJECT_0 + 1) {
      ::CancelIoEx(h, &ov);
      DWORD ignored = 0;
      // One that completed just before the cancel has completed all the same;
      // the caller is stopping (or giving up) either way.
      ::GetOverlappedResult(h, &ov, &ignored, TRUE);
      return r == WAIT_TIMEOUT ? io::timed_out : io::stopped;
    }
  }
  if (!::GetOverlappedResult(h, &ov, n, FALSE)) {
    *error = ::GetLastError();
    return io::failed;
  }
  return io::done;
}

// Reads one message into buf. A message longer than buf is read to its end
// and reported as `too_long`.
enum class got { message, too_long, closed, stopped };
got read_message(HANDLE h, HANDLE event, HANDLE stop, std::vector<uint8_t>& buf, DWORD* size) {
  bool too_long = false;
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    ::ResetEvent(event);
    DWORD n = 0, error = 0;
    const BOOL ok = ::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, &ov);
    switch (finish(h, ov, ok, stop, &n, &error)) {
      case io::done:
        *size = n;
        return too_long ? got::too_long : got::message;
      case io::stopped:
      case io::timed_out:
        return got::stopped;
      case io::failed:
        if (error != ERROR_MORE_DATA) return got::closed;
        too_long = true;  // read on to the message's end
        break;
    }
  }
}

bool write_message(HANDLE h, HANDLE event, HANDLE stop, const bytes& m) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ::ResetEvent(event);
  DWORD n = 0, error = 0;
  const BOOL ok = ::WriteFile(h, m.data(), static_cast<DWORD>(m.size()), &n, &ov);
  return finish(h, ov, ok, stop, &n, &error) == io::done && n == m.size();
}

// Waits for a client on instance h; false when stopped or on failure.
bool await_client(HANDLE h, HANDLE event, HANDLE stop) {
  OVERLAPPED ov{};
  ov.hEvent = event;
  ::ResetEvent(event);
  if (::ConnectNamedPipe(h, &ov)) return true;
  const DWORD e = ::GetLastError();
  if (e == ERROR_PIPE_CONNECTED) return true;
  if (e == ERROR_NO_DATA) {  // came and went already
    ::DisconnectNamedPipe(h);
    return false;
  }
  ::SetLastError(e);
  DWORD n = 0, error = 0;
  return finish(h, ov, FALSE, stop, &n, &error) == io::done;
}

// A pipe instance of the bus; `first`: the name must be new (another
// server has none of its instances).
HANDLE create_instance(const std::string& pipe, bool first, DWORD instances) {
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  return ::CreateNamedPipeA(pipe.c_str(), open_mode,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            instances, pipe_buffer, pipe_buffer, 0, nullptr);
}

// The first instance of a pipe, or server_error naming the file it serves.
// FILE_FLAG_FIRST_PIPE_INSTANCE refuses a name that has instances; not every
// system honours it (wine does not), so a pipe that exists (an instance free
// or all busy) is refused before.
unique_handle create_first_instance(const std::string& pipe, DWORD instances,
                                    const std::filesystem::path& file) {
  if (::WaitNamedPipeA(pipe.c_str(), 1) || ::GetLastError() == ERROR_SEM_TIMEOUT)
    throw server_error("another server is serving " + file.string());
  unique_handle h(create_instance(pipe, true, instances));
  if (h.valid()) return h;
  const DWORD e = ::GetLastError();
  if (e == ERROR_ACCESS_DENIED || e == ERROR_PIPE_BUSY)
    throw server_error("another server is serving " + file.string());
  throw server_error(error_text("cannot create the pipe " + pipe + " for " + file.string(), e));
}

// Writes the marker file: under a hidden name first, then renamed over the
// real one (replacing a marker a dead server left), so a watcher of the
// directory sees it arrive whole.
void write_marker(const std::filesystem::path& marker) {
  std::filesystem::path hidden = marker;
  hidden.replace_filename("." + marker.filename().string() + ".new");
  unique_handle h(::CreateFileW(hidden.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) throw server_error(error_text("cannot create " + hidden.string()));
  h.reset();
  if (!::MoveFileExW(hidden.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const std::string msg = error_text("cannot create the marker " + marker.string());
    ::DeleteFileW(hidden.c_str());
    throw server_error(msg);
  }
}

// A SID of the calling process's token: its user, or the owner it gives new
// objects (the Administrators group for an elevated administrator).
std::vector<uint8_t> process_sid(TOKEN_INFORMATION_CLASS which) {
  std::vector<uint8_t> sid;
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return sid;
  unique_handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, which, nullptr, 0, &size);
  if (size == 0 || size > 4096) return sid;
  std::vector<uint8_t> info(size);
  if (!::GetTokenInformation(raw, which, info.data(), size, &size)) return sid;
  PSID found = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(info.data())->Owner;
  if (found == nullptr || !::IsValidSid(found)) return sid;
  const auto* p = static_cast<const uint8_t*>(found);
  sid.assign(p, p + ::GetLengthSid(found));
  return sid;
}

// ---------------------------------------------------------------------------
// One token on its pipe.

class pipe_endpoint {
 public:
  pipe_endpoint(bus_device& dev, std::filesystem::path marker, std::mutex& serve)
      : dev_(dev), marker_(std::move(marker)), serve_(serve), stop_(make_event()), freed_(make_event()) {
    const std::string name = marker_.filename().string();
    pipe_ = bus_pipe_name(marker_.parent_path(), name.substr(0, name.size() - std::strlen(bus_file_suffix)));
    open();
  }
  ~pipe_endpoint() { close(); }

  // The first instance, then the marker.
  void open() {
    if (open_) return;
    pending_ = create_first_instance(pipe_, max_instances, marker_);
    try {
      write_marker(marker_);
    } catch (...) {
      pending_.reset();
      throw;
    }
    ::ResetEvent(stop_.get());
    open_ = true;
    if (serving_) start();
  }
  bool is_open() const { return open_; }

  // Starts waiting for clients (from now on also after a plug()).
  void serve() {
    serving_ = true;
    if (open_) start();
  }

  // The marker goes first, so nothing lists the token while its pipe closes.
  void close() {
    if (!open_) return;
    ::DeleteFileW(marker_.c_str());
    ::SetEvent(stop_.get());
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& c : conns_)
      if (c.thread.joinable()) c.thread.join();
    conns_.clear();
    pending_.reset();
    open_ = false;
  }

  size_t connection_count() const { return count_; }

 private:
  struct connection {
    unique_handle pipe;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void start() {
    if (!acceptor_.joinable()) acceptor_ = std::thread([this] { accept_loop(); });
  }

  void reap() {
    conns_.remove_if([](connection& c) {
      if (!c.done) return false;
      if (c.thread.joinable()) c.thread.join();
      return true;
    });
  }

  // Clients find the pipe only while one of its instances exists, and one
  // that finds none takes the token for unplugged. So the next instance is
  // made before the one a client took is served (serving ends by closing
  // it), and a failed instance is closed only after its successor is made:
  // while plugged, the pipe does not lack an instance between connections.
  void accept_loop() {
    unique_handle event;
    try {
      event = make_event();
    } catch (const std::exception&) {
      return;
    }
    HANDLE stop = stop_.get();
    while (::WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
      if (!pending_.valid()) {
        const DWORD e = make_pending();
        if (e != 0) {
          // Every instance is connected: wait for one to end (or stop). Any
          // other failure is retried a little later.
          HANDLE w[2] = {stop, freed_.get()};
          ::WaitForMultipleObjects(2, w, FALSE, e == ERROR_PIPE_BUSY ? INFINITE : 100);
          ::ResetEvent(freed_.get());
          continue;
        }
      }
      const bool connected = await_client(pending_.get(), event.get(), stop);
      unique_handle taken = std::move(pending_);
      if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) break;
      // The successor, before the taken instance (or one that failed) can close.
      make_pending();
      if (!connected) continue;
      try {
        connection& c = conns_.emplace_back();
        c.pipe = std::move(taken);
        ++count_;
        c.thread = std::thread([this, &c] { serve_connection(c); });
      } catch (const std::exception&) {
        // No thread for it: the client's instance closes and it sees an error.
        if (!conns_.empty() && !conns_.back().thread.joinable()) {
          conns_.pop_back();
          --count_;
        }
      }
    }
    pending_.reset();
  }

  // A new instance for the next client, into pending_: 0, or the error that
  // prevented it (ERROR_PIPE_BUSY: every instance is connected).
  DWORD make_pending() {
    reap();
    HANDLE h = create_instance(pipe_, false, max_instances);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    pending_.reset(h);
    return 0;
  }

  void serve_connection(connection& c) {
    try {
      unique_handle event = make_event();
      HANDLE h = c.pipe.get(), stop = stop_.get();
      bus_connection link(dev_);
      std::vector<uint8_t> buf(dev_.max_message());
      for (;;) {
        DWORD n = 0;
        const got g = read_message(h, event.get(), stop, buf, &n);
        if (g == got::closed || g == got::stopped) break;
        if (g == got::too_long) continue;  // longer than any report: dropped
        if (n == 0) break;                 // a zero-length message ends the connection
        std::deque<bytes> out;
        bool dead;
        {
          std::lock_guard<std::mutex> hold(serve_);
          link.receive(buf.data(), n);
          out.swap(link.outbox());
          dead = link.dead();
        }
        bool sent = true;
        for (const bytes& m : out)
          if (!(sent = write_message(h, event.get(), stop, m))) break;
        if (!sent || dead) break;
      }
    } catch (const std::exception&) {
      // Out of memory for this connection: it closes, the others go on.
    }
    c.pipe.reset();
    --count_;
    c.done = true;
    ::SetEvent(freed_.get());
  }

  bus_device& dev_;
  std::filesystem::path marker_;
  std::string pipe_;
  std::mutex& serve_;
  unique_handle stop_;   // set: every thread of this endpoint ends
  unique_handle freed_;  // set: a connection ended
  unique_handle pending_;
  std::thread acceptor_;
  std::list<connection> conns_;  // the acceptor's; joined by close()
  std::atomic<size_t> count_{0};
  bool open_ = false;
  bool serving_ = false;
};

// ---------------------------------------------------------------------------
// The control pipe of one token (vtoken/control.h): one instance, one
// request message per connection, answered; the client closes.

class control_endpoint {
 public:
  control_endpoint(token& t, size_t index, std::filesystem::path marker, server* srv)
      : tok_(t), index_(index), marker_(std::move(marker)), srv_(srv), stop_(make_event()) {
    const std::string name = marker_.filename().string();
    pipe_ = bus_pipe_name(marker_.parent_path(), name.substr(0, name.size() - std::strlen(bus_file_suffix)));
    instance_ = create_first_instance(pipe_, 1, marker_);
    write_marker(marker_);
  }
  ~control_endpoint() { close(); }

  void serve() {
    if (!thread_.joinable() && instance_.valid()) thread_ = std::thread([this] { loop(); });
  }

  void close() {
    if (!instance_.valid()) return;
    ::DeleteFileW(marker_.c_str());
    ::SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
    instance_.reset();
  }

 private:
  void loop() {
    try {
      unique_handle event = make_event();
      HANDLE h = instance_.get(), stop = stop_.get();
      std::vector<uint8_t> buf(max_control_request);
      while (::WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
        if (!await_client(h, event.get(), stop)) continue;
        DWORD n = 0;
        const got g = read_message(h, event.get(), stop, buf, &n);
        if (g == got::message || g == got::too_long) {
          std::string reply = "error: request too long";
          if (g == got::message) {
            control_context ctx{tok_, index_, srv_};
            reply = run_control(ctx, std::string(buf.begin(), buf.begin() + n));
          }
          if (write_message(h, event.get(), stop, bytes(reply.begin(), reply.end()))) {
            // The answer is read once the client closes its end (a disconnect
            // now would throw it away); a client that never does is cut off.
            OVERLAPPED ov{};
            ov.hEvent = event.get();
            ::ResetEvent(event.get());
            DWORD e = 0;
            const BOOL ok = ::ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, &ov);
            finish(h, ov, ok, stop, &n, &e, control_linger_ms);
          }
        }
        ::DisconnectNamedPipe(h);
      }
    } catch (const std::exception&) {
      // No event for the waits: the control pipe goes unserved.
    }
  }

  token& tok_;
  size_t index_;
  std::filesystem::path marker_;
  std::string pipe_;
  server* srv_;
  unique_handle stop_;
  unique_handle instance_;
  std::thread thread_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string bus_pipe_name(const std::filesystem::path& dir, const std::string& name) {
  const std::string d = dir.string();
  char full[MAX_PATH];
  const DWORD n = ::GetFullPathNameA(d.c_str(), sizeof full, full, nullptr);
  if (d.empty() || n == 0 || n >= sizeof full) throw server_error("no full path for the bus directory " + d);
  std::string canonical(full, n);
  for (char& c : canonical) {
    if (c == '/') c = '\\';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  while (canonical.size() > 1 && canonical.back() == '\\') canonical.pop_back();
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : canonical) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("\\\\.\\pipe\\skf-vbus-") + digits + "-" + name;
}

void prepare_bus_dir(const std::filesystem::path& dir) {
  if (dir.empty()) throw server_error("no bus directory given");
  if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    throw server_error(error_text("cannot create bus directory " + dir.string()));
  const DWORD a = ::GetFileAttributesW(dir.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) throw server_error(error_text("cannot stat " + dir.string()));
  if (a & FILE_ATTRIBUTE_REPARSE_POINT)
    throw server_error("bus directory is a reparse point (a link or junction): " + dir.string());
  if (!(a & FILE_ATTRIBUTE_DIRECTORY)) throw server_error("bus path is not a directory: " + dir.string());
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                           nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) throw server_error(error_text("cannot read the owner of " + dir.string(), rc));
  bool mine = false;
  for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
    std::vector<uint8_t> sid = process_sid(which);
    if (owner != nullptr && !sid.empty() && ::EqualSid(owner, sid.data())) mine = true;
  }
  ::LocalFree(sd);
  if (!mine) throw server_error("bus directory is not owned by the user: " + dir.string());
}

struct server::transport_state {
  std::vector<std::unique_ptr<pipe_endpoint>> endpoints;
  std::vector<std::unique_ptr<control_endpoint>> controls;
  std::mutex serve_mutex;              // held while a bus message is handled
  mutable std::mutex endpoints_mutex;  // held by start, stop, plug and unplug
  bool stopping = false;
  bool running = false;

  void close_all() {
    for (auto& c : controls) c->close();
    std::lock_guard<std::mutex> hold(endpoints_mutex);
    for (auto& e : endpoints) e->close();
  }
};

void server::transport_deleter::operator()(transport_state* s) const {
  if (s != nullptr) s->close_all();
  delete s;
}

void server::open_transport() {
  os_.reset(new transport_state);
  for (size_t i = 0; i < tokens_.size(); ++i) {
    os_->endpoints.push_back(std::make_unique<pipe_endpoint>(*devices_[i], paths_[i], os_->serve_mutex));
    os_->controls.push_back(std::make_unique<control_endpoint>(*tokens_[i], i, control_path(i), this));
  }
}

server::~server() { stop(); }

void server::start() {
  std::lock_guard<std::mutex> hold(os_->endpoints_mutex);
  if (os_->stopping || os_->running) return;
  os_->running = true;
  for (auto& e : os_->endpoints) e->serve();
  for (auto& c : os_->controls) c->serve();
}

void server::stop() {
  {
    std::lock_guard<std::mutex> hold(os_->endpoints_mutex);
    os_->stopping = true;
  }
  // The control threads first and without the lock: one may be in plug().
  os_->close_all();
}

size_t server::connection_count(size_t i) const { return os_->endpoints.at(i)->connection_count(); }

void server::unplug(size_t i) {
  std::lock_guard<std::mutex> hold(os_->endpoints_mutex);
  os_->endpoints.at(i)->close();
}

void server::plug(size_t i) {
  std::lock_guard<std::mutex> hold(os_->endpoints_mutex);
  if (os_->stopping) return;
  os_->endpoints.at(i)->open();
}

bool server::plugged(size_t i) const {
  std::lock_guard<std::mutex> hold(os_->endpoints_mutex);
  return os_->endpoints.at(i)->is_open();
}

}  // namespace vtoken
