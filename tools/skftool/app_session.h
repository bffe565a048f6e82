// An application opened for one file or digest command, with an optional
// login:  --app NAME [--user-pin PIN | --admin-pin PIN]
// Built on the application helpers of app_common.h; the application is
// closed and the PIN wiped when the object goes.
#pragma once

#include <optional>
#include <string>

#include "app_common.h"
#include "commands.h"

namespace skftool {

class app_session {
 public:
  // Takes the options out of the arguments; exit_ok, or exit_usage after
  // printing the usage of `command_name`.
  int take_options(args& a, const char* command_name) {
    auto app = take_app(a, command_name);
    if (!app) return exit_usage;
    auto user = take_option(a, "--user-pin");
    auto admin = take_option(a, "--admin-pin");
    if (user.missing || admin.missing) return usage_error(command_name, "a PIN option needs the PIN");
    if (user.value && admin.value) return usage_error(command_name, "give one PIN option at most");
    name_ = *app;
    if (user.value) {
      pin_ = secret(std::move(*user.value));
      pin_type_ = USER_TYPE;
    } else if (admin.value) {
      pin_ = secret(std::move(*admin.value));
      pin_type_ = ADMIN_TYPE;
    }
    return exit_ok;
  }

  // Opens the application on the context's device and logs in when a PIN
  // was given; null after printing the reason.
  HAPPLICATION open(context& ctx) {
    if (!app_.open(ctx, name_)) return nullptr;
    if (!pin_.empty() && !login(app_.get(), pin_type_, pin_)) return nullptr;
    pin_ = secret();
    return app_.get();
  }

 private:
  std::string name_;
  secret pin_;
  ULONG pin_type_ = USER_TYPE;
  open_application app_;
};

}  // namespace skftool
