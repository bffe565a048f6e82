// Helpers of the application, PIN, container and certificate commands:
// reading a PIN without echo, an application or container kept open for
// one command, logging in.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>
#include <string>

#include "commands.h"

namespace skftool {

// A PIN text that is wiped when it goes.
class secret {
 public:
  secret() = default;
  explicit secret(std::string s) : s_(std::move(s)) {}
  ~secret() { wipe(); }
  secret(const secret&) = delete;
  secret& operator=(const secret&) = delete;
  secret(secret&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  secret& operator=(secret&& o) noexcept {
    wipe();
    s_ = std::move(o.s_);
    o.wipe();
    return *this;
  }
  char* c_str() { return s_.data(); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

 private:
  void wipe() {
    volatile char* p = s_.data();
    for (size_t i = 0; i < s_.size(); ++i) p[i] = 0;
    s_.clear();
  }
  std::string s_;
};

// Reads one line from fd, echo off when it is a terminal. The prompt goes to
// the terminal (or standard error); the PIN is never printed.
inline std::optional<secret> prompt_pin(const char* prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  bool own = fd >= 0;
  if (!own) fd = STDIN_FILENO;
  termios saved{};
  bool tty = ::isatty(fd) && ::tcgetattr(fd, &saved) == 0;
  if (tty) {
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    ssize_t unused = ::write(own ? fd : STDERR_FILENO, prompt, strlen(prompt));
    (void)unused;
  } else {
    fputs(prompt, stderr);
  }
  std::string line;
  char c;
  bool got_any = false;
  while (::read(fd, &c, 1) == 1) {
    got_any = true;
    if (c == '\n' || c == '\r') break;
    line.push_back(c);
    if (line.size() > 256) break;  // no PIN is that long
  }
  if (tty) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    ssize_t unused = ::write(own ? fd : STDERR_FILENO, "\n", 1);
    (void)unused;
  }
  if (own) ::close(fd);
  secret s(std::move(line));
  if (!got_any) {
    fail("no PIN given");
    return std::nullopt;
  }
  return s;
}

// The PIN an option gave (moved out of it), else one read from a prompt.
// nullopt after printing the reason.
inline std::optional<secret> pin_or_prompt(option_value& v, const char* prompt) {
  if (v.value) {
    secret s(std::move(*v.value));
    return s;
  }
  return prompt_pin(prompt);
}

// The PIN of an option (removed from the arguments), else from a prompt.
// nullopt after printing the reason.
inline std::optional<secret> take_pin(args& a, const char* option, const char* command_name,
                                      const char* prompt) {
  option_value v = take_option(a, option);
  if (v.missing) {
    usage_error(command_name, std::string(option) + " needs a value");
    return std::nullopt;
  }
  return pin_or_prompt(v, prompt);
}

// An application opened for the length of one command.
class open_application {
 public:
  open_application() = default;
  ~open_application() {
    if (h_ != nullptr) SKF_CloseApplication(h_);
  }
  open_application(const open_application&) = delete;
  open_application& operator=(const open_application&) = delete;

  bool open(DEVHANDLE dev, const std::string& name) {
    std::string n = name;
    return check(SKF_OpenApplication(dev, n.data(), &h_), "SKF_OpenApplication");
  }
  // Opens the application on the context's device; false after printing
  // the reason.
  bool open(context& ctx, const std::string& name) {
    DEVHANDLE dev = ctx.device();
    return dev != nullptr && open(dev, name);
  }
  HAPPLICATION get() const { return h_; }

 private:
  HAPPLICATION h_ = nullptr;
};

class open_container {
 public:
  open_container() = default;
  ~open_container() {
    if (h_ != nullptr) SKF_CloseContainer(h_);
  }
  open_container(const open_container&) = delete;
  open_container& operator=(const open_container&) = delete;

  bool open(HAPPLICATION app, const std::string& name) {
    std::string n = name;
    return check(SKF_OpenContainer(app, n.data(), &h_), "SKF_OpenContainer");
  }
  HCONTAINER get() const { return h_; }

 private:
  HCONTAINER h_ = nullptr;
};

// Logs in; on a wrong PIN says how many tries are left.
inline bool login(HAPPLICATION app, ULONG type, secret& pin) {
  ULONG retry = 0;
  ULONG rc = SKF_VerifyPIN(app, type, pin.c_str(), &retry);
  if (rc == SAR_PIN_INCORRECT) {
    fail("wrong PIN, " + std::to_string(retry) + (retry == 1 ? " try" : " tries") + " left");
    return false;
  }
  if (rc == SAR_PIN_LOCKED) {
    fail("the PIN is locked");
    return false;
  }
  return check(rc, "SKF_VerifyPIN");
}

// An application and one of its containers opened for the length of one
// command, with a user login in between when a PIN is given. The container
// is closed before the application.
class open_app_container {
 public:
  // False after printing the reason.
  bool open(context& ctx, const std::string& app, const std::string& container,
            secret* user_pin = nullptr) {
    return app_.open(ctx, app) && (user_pin == nullptr || login(app_.get(), USER_TYPE, *user_pin)) &&
           cont_.open(app_.get(), container);
  }
  HCONTAINER get() const { return cont_.get(); }

 private:
  open_application app_;
  open_container cont_;
};

// The required "--app NAME" option; nullopt after a usage message.
inline std::optional<std::string> take_app(args& a, const char* command_name) {
  option_value v = take_option(a, "--app");
  if (v.missing || !v.value || v.value->empty()) {
    usage_error(command_name, "give the application with --app NAME");
    return std::nullopt;
  }
  return v.value;
}

// A container named by "--app NAME --container NAME", and which of its key
// pairs a command works with.
struct container_target {
  std::string app, container;
  bool sign = true;
};

// The required --app and --container options (`sign` is left for the
// caller); nullopt after a usage message.
inline std::optional<container_target> take_container_target(args& a, const char* command_name) {
  auto app = take_app(a, command_name);
  if (!app) return std::nullopt;
  option_value v = take_option(a, "--container");
  if (v.missing || !v.value || v.value->empty()) {
    usage_error(command_name, "give the container with --container NAME");
    return std::nullopt;
  }
  container_target t;
  t.app = *app;
  t.container = *v.value;
  return t;
}

}  // namespace skftool
