// An application opened for one command, with an optional login:
//   --app NAME [--user-pin PIN | --admin-pin PIN]
// The application is closed when the object goes.
#pragma once

#include <string>

#include "commands.h"

namespace skftool {

class app_session {
 public:
  app_session() = default;
  ~app_session() {
    if (app_ != nullptr) SKF_CloseApplication(app_);
  }
  app_session(const app_session&) = delete;
  app_session& operator=(const app_session&) = delete;

  // Takes the options out of the arguments; exit_ok, or exit_usage after
  // printing the usage of `command_name`.
  int take_options(args& a, const char* command_name) {
    auto app = take_option(a, "--app");
    auto user = take_option(a, "--user-pin");
    auto admin = take_option(a, "--admin-pin");
    if (app.missing || !app.value || app.value->empty())
      return usage_error(command_name, "--app NAME is required");
    if (user.missing || admin.missing) return usage_error(command_name, "a PIN option needs the PIN");
    if (user.value && admin.value) return usage_error(command_name, "give one PIN option at most");
    name_ = *app.value;
    if (user.value) {
      pin_ = *user.value;
      pin_type_ = USER_TYPE;
    } else if (admin.value) {
      pin_ = *admin.value;
      pin_type_ = ADMIN_TYPE;
    }
    return exit_ok;
  }

  // Opens the application on the context's device and logs in when a PIN
  // was given; null after printing the reason.
  HAPPLICATION open(context& ctx) {
    DEVHANDLE dev = ctx.device();
    if (dev == nullptr) return nullptr;
    HAPPLICATION h = nullptr;
    if (!check(SKF_OpenApplication(dev, name_.data(), &h), "SKF_OpenApplication")) return nullptr;
    app_ = h;
    if (!pin_.empty()) {
      ULONG retries = 0;
      ULONG rc = SKF_VerifyPIN(h, pin_type_, pin_.data(), &retries);
      wipe();
      if (!check(rc, "SKF_VerifyPIN")) {
        if (rc == SAR_PIN_INCORRECT) fprintf(stderr, "skftool: %lu tries left\n", static_cast<unsigned long>(retries));
        return nullptr;
      }
    }
    return h;
  }

 private:
  void wipe() {
    for (char& c : pin_) c = '\0';
    pin_.clear();
  }

  std::string name_;
  std::string pin_;
  ULONG pin_type_ = USER_TYPE;
  HAPPLICATION app_ = nullptr;
};

}  // namespace skftool
