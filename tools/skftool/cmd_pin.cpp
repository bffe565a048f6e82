// PIN commands: verify, info, logout. Each run opens the application for
// itself, so a login here lasts for that run only: "pin verify" tells
// whether a PIN is right (and how many tries are left when it is not).
#include <cstdio>

#include "app_common.h"

namespace skftool {

namespace {

struct pin_options {
  std::string app;
  bool admin = false;
  pin_source pin;
};

int run_verify(context& ctx, pin_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  auto pin = get_pin(o.pin, o.admin ? "administrator PIN: " : "user PIN: ");
  if (!pin) return exit_failed;
  if (!login(app.get(), o.admin ? ADMIN_TYPE : USER_TYPE, *pin)) return exit_failed;
  printf("PIN accepted\n");
  return exit_ok;
}

int run_info(context& ctx, const pin_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  ULONG max = 0, left = 0;
  BOOL def = FALSE;
  if (!check(SKF_GetPINInfo(app.get(), o.admin ? ADMIN_TYPE : USER_TYPE, &max, &left, &def),
             "SKF_GetPINInfo"))
    return exit_failed;
  fields f;
  f.add("max retries", std::to_string(max), max);
  f.add("retries left", std::to_string(left), left);
  f.add("default PIN", def ? "yes" : "no");
  f.print(ctx, 15);
  return exit_ok;
}

int run_logout(context& ctx, const pin_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  if (!check(SKF_ClearSecureState(app.get()), "SKF_ClearSecureState")) return exit_failed;
  printf("logged out\n");
  return exit_ok;
}

void add(command_line& cl) {
  CLI::App* pin = cl.family("pin", "PIN login and retry counters");
  auto o = std::make_shared<pin_options>();
  CLI::App* c = cl.command(pin, "verify",
                           "check a PIN (asked for when not given); shows the tries left when wrong",
                           [o](context& ctx) { return run_verify(ctx, *o); });
  add_app(c, o->app);
  add_pin_type(c, o->admin);
  add_pin(c, o->pin, "--pin", "the PIN");
  c = cl.command(pin, "info", "show a PIN's retry counters",
                 [o](context& ctx) { return run_info(ctx, *o); });
  add_app(c, o->app);
  add_pin_type(c, o->admin);
  c = cl.command(pin, "logout", "end the application's login",
                 [o](context& ctx) { return run_logout(ctx, *o); });
  add_app(c, o->app);
}

const registrar reg{add};

}  // namespace
}  // namespace skftool
