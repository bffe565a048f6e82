// skftool's operating-system calls on POSIX systems (os.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "os.h"
#include "skf/skf.h"

namespace skftool::os {

void binary_std_streams() {}  // POSIX streams carry bytes as they are

// The final 1 replaces an inherited value, so bus_problem() and pipe_mode_endpoint() read back
// what was set here.
void set_env(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

bool stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

// "0.1.0" from the file name of the libskf this process loaded
// (libskf.so.0.1.0), with its path.
std::string library_text() {
  Dl_info info{};
  // dladdr() finds the loaded object that contains the address of SKF_EnumDev.
  if (dladdr(reinterpret_cast<void*>(&SKF_EnumDev), &info) == 0 || info.dli_fname == nullptr)
    return "libskf unknown";
  std::error_code ec;
  // Resolving symbolic links turns a short name such as libskf.so.0 into the real file name, which
  // carries the full version.
  std::string real = std::filesystem::canonical(info.dli_fname, ec).filename().string();
  size_t at = real.find(".so.");
  if (ec || at == std::string::npos) return "libskf unknown";
  // For "libskf.so.0.1.0", at is 6 and the text from 10 on is "0.1.0".
  return "libskf " + real.substr(at + 4) + " (" +
         std::filesystem::canonical(info.dli_fname, ec).string() + ")";
}

std::optional<std::filesystem::path> make_private_temp_dir(std::string* error) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/skftool.XXXXXX";
  // mkdtemp() writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {  // mode 0700
    *error = strerror(errno);
    return std::nullopt;
  }
  return std::filesystem::path(buf.data());
}

std::string bus_problem() {
  const char* env = getenv("SKF_VBUS");
  std::string dir = env != nullptr && *env != '\0' ? env
                                                   : "/tmp/skf-vbus-" + std::to_string(geteuid());
  struct stat st {};
  // lstat() does not follow a link, which lets the next test see the link itself.
  if (lstat(dir.c_str(), &st) != 0) return "the virtual bus " + dir + " does not exist";
  if (S_ISLNK(st.st_mode)) return "the virtual bus " + dir + " is a symbolic link and was skipped";
  if (!S_ISDIR(st.st_mode)) return "the virtual bus " + dir + " is not a directory and was skipped";
  if (st.st_uid != geteuid()) return "the virtual bus " + dir + " is not yours and was skipped";
  // Only write permission counts: mode 0755 passes, 0775 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "the virtual bus " + dir + " is writable by others and was skipped";
  return "";
}

// SKF_IOSVC, or the well-known socket inside a Flatpak or Snap sandbox.
std::string pipe_mode_endpoint() {
  const char* env = getenv("SKF_IOSVC");
  if (env != nullptr && *env != '\0') return env;
  bool sandboxed = access("/.flatpak-info", F_OK) == 0;
  char exe[4096];
  // readlink() adds no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    sandboxed = sandboxed || strncmp(exe, "/snap/", 6) == 0;
  }
  return sandboxed ? SKFTOOL_IOSVC_SOCKET : "";
}

const char* iosvc_option_default() { return SKFTOOL_IOSVC_SOCKET; }

std::FILE* create_private_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = fdopen(fd, "wb");
  // fdopen() takes over the descriptor only when it succeeds.
  if (f == nullptr) ::close(fd);
  return f;
}

// --- PIN lines ---------------------------------------------------------------

struct secret_reader::state {
  int fd = -1;
  bool own = false;  // fd is /dev/tty, closed at the end
  bool tty = false;  // echo is turned off while reading
  termios saved{};
};

secret_reader::secret_reader(bool stdin_allowed) : s_(std::make_unique<state>()) {
  // /dev/tty reaches the controlling terminal even when standard input is redirected.
  s_->fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  s_->own = s_->fd >= 0;
  if (!s_->own && stdin_allowed) s_->fd = STDIN_FILENO;
  // Without saved settings to put back, tty stays false and read_line() leaves the echo alone.
  s_->tty = s_->fd >= 0 && ::isatty(s_->fd) && ::tcgetattr(s_->fd, &s_->saved) == 0;
}

secret_reader::~secret_reader() {
  if (s_->own) ::close(s_->fd);
}

bool secret_reader::usable() const { return s_->fd >= 0; }
bool secret_reader::on_terminal() const { return s_->tty; }

bool secret_reader::read_line(const char* prompt, std::string& line) {
  const int out = s_->own ? s_->fd : STDERR_FILENO;
  if (s_->tty) {
    termios quiet = s_->saved;
    // Line editing stays with the terminal, as ICANON is untouched. TCSAFLUSH also drops anything
    // typed before the echo went off.
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    ::tcsetattr(s_->fd, TCSAFLUSH, &quiet);
    ssize_t unused = ::write(out, prompt, strlen(prompt));
    (void)unused;
  } else {
    fputs(prompt, stderr);
  }
  char c;
  bool got_any = false;
  // Reading single bytes without a buffer leaves the following lines of a pipe for the next call.
  while (::read(s_->fd, &c, 1) == 1) {
    // An empty line still counts as input; only end of file or an error before the first byte
    // gives false.
    got_any = true;
    if (c == '\n' || c == '\r') break;
    line.push_back(c);
    if (line.size() > 256) break;  // no PIN is that long
  }
  if (s_->tty) {
    ::tcsetattr(s_->fd, TCSAFLUSH, &s_->saved);
    // The user's Enter was not echoed, so the cursor is moved on here.
    ssize_t unused = ::write(out, "\n", 1);
    (void)unused;
  }
  return got_any;
}

// --- Interrupts --------------------------------------------------------------

// SIGINT and SIGTERM are blocked while the hook exists and taken with
// sigwait() on a thread of its own.
struct interrupt_hook::state {
  sigset_t signals{}, previous{};
  std::atomic<bool> done{false}, interrupted{false};
  std::thread thread;
};

interrupt_hook::interrupt_hook(std::function<void()> on_interrupt)
    : s_(std::make_unique<state>()) {
  sigemptyset(&s_->signals);
  sigaddset(&s_->signals, SIGINT);
  sigaddset(&s_->signals, SIGTERM);
  // Blocking comes before the thread starts because a new thread inherits the mask, and sigwait()
  // needs the signals blocked.
  pthread_sigmask(SIG_BLOCK, &s_->signals, &s_->previous);
  // The raw pointer stays valid because the destructor joins the thread before s_ is freed.
  s_->thread = std::thread([s = s_.get(), on_interrupt = std::move(on_interrupt)] {
    int sig = 0;
    sigwait(&s->signals, &sig);
    // A set done means the destructor sent the signal, not the user.
    if (!s->done) {
      s->interrupted = true;
      on_interrupt();
    }
  });
}

interrupt_hook::~interrupt_hook() {
  s_->done = true;
  // Wakes a thread still in sigwait(); done must already be set, or this SIGTERM would run the
  // callback.
  if (!s_->interrupted) pthread_kill(s_->thread.native_handle(), SIGTERM);
  // Also waits for a callback still running, so the callback must not wait for this destructor.
  s_->thread.join();
  // The mask belongs to the calling thread, so the hook has to be destroyed on the thread that
  // created it.
  pthread_sigmask(SIG_SETMASK, &s_->previous, nullptr);
}

bool interrupt_hook::interrupted() const { return s_->interrupted; }

}  // namespace skftool::os
