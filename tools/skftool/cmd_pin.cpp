// PIN commands: verify, info, logout. Each run opens the application for
// itself, so a login here lasts for that run only: "pin verify" tells
// whether a PIN is right (and how many tries are left when it is not).
#include <cstdio>

#include "app_common.h"

namespace skftool {

namespace {

int run_verify(context& ctx, args& a) {
  const char* name = "pin verify";
  auto app_name = take_app(a, name);
  if (!app_name) return exit_usage;
  bool admin = take_flag(a, "--admin");
  take_flag(a, "--user");
  auto pin = take_pin(a, "--pin", name, admin ? "administrator PIN: " : "user PIN: ");
  if (!pin) return exit_failed;
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  open_application app;
  if (!app.open(ctx, *app_name)) return exit_failed;
  if (!login(app.get(), admin ? ADMIN_TYPE : USER_TYPE, *pin)) return exit_failed;
  printf("PIN accepted\n");
  return exit_ok;
}

int run_info(context& ctx, args& a) {
  const char* name = "pin info";
  auto app_name = take_app(a, name);
  if (!app_name) return exit_usage;
  bool admin = take_flag(a, "--admin");
  take_flag(a, "--user");
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  open_application app;
  if (!app.open(ctx, *app_name)) return exit_failed;
  ULONG max = 0, left = 0;
  BOOL def = FALSE;
  if (!check(SKF_GetPINInfo(app.get(), admin ? ADMIN_TYPE : USER_TYPE, &max, &left, &def),
             "SKF_GetPINInfo"))
    return exit_failed;
  printf("max retries:    %lu\n", static_cast<unsigned long>(max));
  printf("retries left:   %lu\n", static_cast<unsigned long>(left));
  printf("default PIN:    %s\n", def ? "yes" : "no");
  return exit_ok;
}

int run_logout(context& ctx, args& a) {
  const char* name = "pin logout";
  auto app_name = take_app(a, name);
  if (!app_name) return exit_usage;
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  open_application app;
  if (!app.open(ctx, *app_name)) return exit_failed;
  if (!check(SKF_ClearSecureState(app.get()), "SKF_ClearSecureState")) return exit_failed;
  printf("logged out\n");
  return exit_ok;
}

const registrar reg{{
    {"pin verify", "--app NAME [--user|--admin] [--pin PIN]",
     "check a PIN (asked for when not given); shows the tries left when wrong", run_verify},
    {"pin info", "--app NAME [--user|--admin]", "show a PIN's retry counters", run_info},
    {"pin logout", "--app NAME", "end the application's login", run_logout},
}};

}  // namespace
}  // namespace skftool
