// Application commands: create, list, open (show its state), delete.
#include <cstdio>

#include "app_common.h"
#include "device_auth.h"

namespace skftool {

namespace {

std::optional<DWORD> parse_rights(const std::string& s) {
  if (s == "never") return 0x00;
  if (s == "admin") return 0x01;
  if (s == "user") return 0x10;
  if (s == "both") return 0x11;
  if (s == "anyone") return 0xFF;
  auto n = parse_number(s, 0xFF);
  if (n && (*n == 0x00 || *n == 0x01 || *n == 0x10 || *n == 0x11 || *n == 0xFF)) return *n;
  return std::nullopt;
}

int run_create(context& ctx, args& a) {
  const char* name = "app create";
  auto retries = take_option(a, "--retries");
  auto rights = take_option(a, "--rights");
  if (retries.missing || rights.missing) return usage_error(name, "option without a value");
  uint32_t tries = 10;
  if (retries.value) {
    auto n = parse_number(*retries.value, 15);
    if (!n || *n == 0) return usage_error(name, "--retries takes 1 to 15");
    tries = *n;
  }
  DWORD r = 0xFF;
  if (rights.value) {
    auto v = parse_rights(*rights.value);
    if (!v) return usage_error(name, "--rights takes never, admin, user, both or anyone");
    r = *v;
  }
  // PIN options are taken before the name so that their values do not count.
  option_value admin_opt = take_option(a, "--admin-pin");
  option_value user_opt = take_option(a, "--user-pin");
  if (admin_opt.missing || user_opt.missing) return usage_error(name, "PIN option without a value");
  if (a.size() != 1 || a[0].empty()) return usage_error(name, "give the application name");
  std::optional<secret> admin = pin_or_prompt(admin_opt, "administrator PIN: ");
  if (!admin) return exit_failed;
  std::optional<secret> user = pin_or_prompt(user_opt, "user PIN: ");
  if (!user) return exit_failed;
  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  std::string app_name = a[0];
  HAPPLICATION app = nullptr;
  if (!check(SKF_CreateApplication(h, app_name.data(), admin->c_str(), tries, user->c_str(), tries,
                                   r, &app),
             "SKF_CreateApplication"))
    return exit_failed;
  SKF_CloseApplication(app);
  printf("created application %s\n", app_name.c_str());
  return exit_ok;
}

int run_list(context& ctx, args& a) {
  if (!a.empty()) return usage_error("app list", "no arguments expected");
  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  ULONG size = 0;
  if (!check(SKF_EnumApplication(h, nullptr, &size), "SKF_EnumApplication")) return exit_failed;
  std::vector<char> buf(size + 1, '\0');
  if (!check(SKF_EnumApplication(h, buf.data(), &size), "SKF_EnumApplication")) return exit_failed;
  for (const std::string& n : split_names(buf, size)) printf("%s\n", n.c_str());
  return exit_ok;
}

int run_open(context& ctx, args& a) {
  if (a.size() != 1) return usage_error("app open", "give the application name");
  open_application app;
  if (!app.open(ctx, a[0])) return exit_failed;
  for (ULONG type : {ADMIN_TYPE, USER_TYPE}) {
    ULONG max = 0, left = 0;
    BOOL def = FALSE;
    if (!check(SKF_GetPINInfo(app.get(), type, &max, &left, &def), "SKF_GetPINInfo"))
      return exit_failed;
    printf("%-14s %lu of %lu tries left%s\n", type == ADMIN_TYPE ? "admin PIN:" : "user PIN:",
           static_cast<unsigned long>(left), static_cast<unsigned long>(max),
           def ? ", default PIN" : "");
  }
  BYTE b0, b1, b2, b3;
  ULONG sec = 0;
  if (!check(SKF_GetApplicationInfoEx(app.get(), &b0, &b1, &b2, &b3, &sec),
             "SKF_GetApplicationInfoEx"))
    return exit_failed;
  printf("%-14s 0x%08lX\n", "security:", static_cast<unsigned long>(sec));
  return exit_ok;
}

int run_delete(context& ctx, args& a) {
  auto key = take_auth_key(a, "--auth-key", "app delete");
  if (!key) return exit_usage;
  if (a.size() != 1) return usage_error("app delete", "give the application name");
  DEVHANDLE h = ctx.device();
  if (h == nullptr || !authenticate_device(h, *key)) return exit_failed;
  std::string n = a[0];
  ULONG rc = SKF_DeleteApplication(h, n.data());
  if (rc == SAR_INVALIDHANDLEERR)
    return fail("SKF_DeleteApplication: the device is not authenticated (" + status_text(rc) + ")");
  if (!check(rc, "SKF_DeleteApplication")) return exit_failed;
  printf("deleted application %s\n", n.c_str());
  return exit_ok;
}

const registrar reg{{
    {"app create",
     "NAME [--admin-pin PIN] [--user-pin PIN] [--retries N] [--rights never|admin|user|both|anyone]",
     "create an application (PINs are asked for when not given)", run_create},
    {"app list", "", "list the applications", run_list},
    {"app open", "NAME", "open an application and show its PIN counters and security state",
     run_open},
    {"app delete", "[--auth-key HEX] NAME",
     "delete an application, authenticating the device first (default key: the factory default)",
     run_delete},
}};

}  // namespace
}  // namespace skftool
