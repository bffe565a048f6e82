// Helpers of the application, PIN, container and certificate commands:
// reading a PIN without echo, an application or container kept open for
// one command, logging in.
#pragma once

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>
#include <string>

#include "commands.h"
#include "os.h"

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

// Reads one line from the terminal with echo off (the prompt goes to the
// terminal), or from standard input when there is no terminal and standard
// input is not the command's data. The PIN is never printed.
inline std::optional<secret> prompt_pin(const char* prompt, bool confirm = false) {
  std::string line, again;
  bool got = false, same = true;
  {
    os::secret_reader in(!stdin_is_data());
    if (!in.usable()) {
      fail("standard input carries the data: give the PIN with a --...-pin-file option or run "
           "on a terminal");
      return std::nullopt;
    }
    got = in.read_line(prompt, line);
    // A new PIN typed blind is asked twice; from a pipe once.
    if (got && confirm && in.on_terminal()) {
      in.read_line("again: ", again);
      same = again == line;
    }
  }
  secret s(std::move(line));
  secret s2(std::move(again));
  if (!got) {
    fail("no PIN given");
    return std::nullopt;
  }
  if (!same) {
    fail("the two PINs differ");
    return std::nullopt;
  }
  return s;
}

// The PIN of a pin_source: the option's text (wiped in the source), the
// first line of its file, else one read from a prompt. nullopt after
// printing the reason. `confirm`: a new PIN, asked twice on a terminal.
inline std::optional<secret> get_pin(pin_source& p, const char* prompt, bool confirm = false) {
  if (!p.text.empty()) {
    secret s(p.text);
    volatile char* q = p.text.data();
    for (size_t i = 0; i < p.text.size(); ++i) q[i] = 0;
    p.text.clear();
    return s;
  }
  if (!p.file.empty()) {
    auto content = read_file(p.file);
    if (!content) return std::nullopt;
    std::string line(content->begin(), content->end());
    std::fill(content->begin(), content->end(), 0);
    size_t end = line.find_first_of("\r\n");
    secret s(line.substr(0, end));
    std::fill(line.begin(), line.end(), '\0');
    if (s.empty()) {
      fail(p.file + ": no PIN in the file");
      return std::nullopt;
    }
    return s;
  }
  return prompt_pin(prompt, confirm);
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
    ULONG rc = SKF_OpenApplication(dev, n.data(), &h_);
    if (rc == SAR_APPLICATION_NOT_EXISTS) {
      fail("no application " + name + " on this token (skftool app list shows them)");
      return false;
    }
    return check(rc, "SKF_OpenApplication");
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

// True when the application lists a container of that name.
inline bool has_container(HAPPLICATION app, const std::string& name) {
  ULONG size = 0;
  if (SKF_EnumContainer(app, nullptr, &size) != SAR_OK) return true;  // cannot tell
  std::vector<char> buf(size + 1, '\0');
  if (SKF_EnumContainer(app, buf.data(), &size) != SAR_OK) return true;
  for (const std::string& n : split_names(buf, size))
    if (n == name) return true;
  return false;
}

class open_container {
 public:
  open_container() = default;
  ~open_container() {
    if (h_ != nullptr) SKF_CloseContainer(h_);
  }
  open_container(const open_container&) = delete;
  open_container& operator=(const open_container&) = delete;

  // `app_name` names the application in the message of a missing container.
  bool open(HAPPLICATION app, const std::string& app_name, const std::string& name) {
    std::string n = name;
    ULONG rc = SKF_OpenContainer(app, n.data(), &h_);
    if (rc != SAR_OK && !has_container(app, name)) {
      fail("no container " + name + " in application " + app_name +
           " (skftool container list --app " + app_name + " shows them)");
      return false;
    }
    return check(rc, "SKF_OpenContainer");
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
           cont_.open(app_.get(), app, container);
  }
  HCONTAINER get() const { return cont_.get(); }
  HAPPLICATION app() const { return app_.get(); }

 private:
  open_application app_;
  open_container cont_;
};

}  // namespace skftool
