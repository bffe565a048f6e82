// An application opened for one file or digest command, with an optional
// login:  --app NAME [--user-pin PIN | --admin-pin PIN] (or their -file forms).
// Built on the application helpers of app_common.h; the application is
// closed and the PIN wiped when the object goes.
#pragma once

#include <string>

#include "app_common.h"
#include "commands.h"

namespace skftool {

class app_session {
 public:
  // Adds the options to a command; `app_required` false leaves --app to the
  // command (digest: only with --file).
  void add_options(CLI::App* c, bool app_required = true) {
    CLI::Option* app = c->add_option("--app", name_, "the application")->type_name("NAME");
    if (app_required) app->required();
    add_pin(c, user_, "--user-pin", "log in with the user PIN first");
    add_pin(c, admin_, "--admin-pin", "log in with the administrator PIN first");
    for (const char* u : {"--user-pin", "--user-pin-file"})
      for (const char* a : {"--admin-pin", "--admin-pin-file"}) c->get_option(u)->excludes(a);
  }
  const std::string& name() const { return name_; }

  // Opens the application on the context's device and logs in when a PIN
  // was given; null after printing the reason.
  HAPPLICATION open(context& ctx) {
    if (!app_.open(ctx, name_)) return nullptr;
    bool admin = !admin_.text.empty() || !admin_.file.empty();
    bool user = !user_.text.empty() || !user_.file.empty();
    if (admin || user) {
      auto pin = get_pin(admin ? admin_ : user_, "PIN: ");
      if (!pin || !login(app_.get(), admin ? ADMIN_TYPE : USER_TYPE, *pin)) return nullptr;
    }
    return app_.get();
  }

 private:
  std::string name_;
  pin_source user_, admin_;
  open_application app_;
};

}  // namespace skftool
