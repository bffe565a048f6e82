// Application commands: create, list, open (show its state), delete.
#include <cstdio>

#include "app_common.h"
#include "device_auth.h"

namespace skftool {

namespace {

// One object serves create, open and delete, each of which reads only its own fields. The defaults
// for retries and rights apply when create is run without those options.
struct app_options {
  std::string name;
  pin_source admin, user;
  uint32_t retries = 10;
  std::string rights = "anyone";
  auth_key auth;
};

int run_create(context& ctx, app_options& o) {
  // Dereferenced without a test because the validator in add() has already refused unknown words.
  // The default "anyone" comes from the struct, not the command line, so it must remain a word
  // that parse_rights knows.
  DWORD rights = *parse_rights(o.rights);
  // Both PINs are collected before the device is asked for, so giving up at a prompt leaves the
  // token untouched. The same retry count is then applied to both PINs.
  std::optional<secret> admin = get_pin(o.admin, "new administrator PIN: ", true);
  if (!admin) return exit_failed;
  std::optional<secret> user = get_pin(o.user, "new user PIN: ", true);
  if (!user) return exit_failed;
  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  HAPPLICATION app = nullptr;
  if (!check(SKF_CreateApplication(h, o.name.data(), admin->c_str(), o.retries, user->c_str(),
                                   o.retries, rights, &app),
             "SKF_CreateApplication"))
    return exit_failed;
  // Creating an application also opens it. Nothing more is done with it here, so the handle is
  // given back at once.
  SKF_CloseApplication(app);
  printf("created application %s\n", o.name.c_str());
  return exit_ok;
}

int run_list(context& ctx) {
  DEVHANDLE h = ctx.device();
  if (h == nullptr) return exit_failed;
  ULONG size = 0;
  if (!check(SKF_EnumApplication(h, nullptr, &size), "SKF_EnumApplication")) return exit_failed;
  // The first call only reports the size. The extra byte keeps the buffer non-empty when that size
  // is 0, so the second call still gets a real pointer instead of asking for the size again.
  std::vector<char> buf(size + 1, '\0');
  if (!check(SKF_EnumApplication(h, buf.data(), &size), "SKF_EnumApplication")) return exit_failed;
  print_names(ctx, split_names(buf, size));
  return exit_ok;
}

int run_open(context& ctx, const app_options& o) {
  open_application app;
  if (!app.open(ctx, o.name)) return exit_failed;
  // Reads the counters without logging in, so showing them costs no try. The labels are padded to
  // 14 columns to line up with the security line below.
  for (ULONG type : {ADMIN_TYPE, USER_TYPE}) {
    ULONG max = 0, left = 0;
    BOOL def = FALSE;
    if (!check(SKF_GetPINInfo(app.get(), type, &max, &left, &def), "SKF_GetPINInfo"))
      return exit_failed;
    printf("%-14s %lu of %lu tries left%s\n", type == ADMIN_TYPE ? "admin PIN:" : "user PIN:",
           static_cast<unsigned long>(left), static_cast<unsigned long>(max),
           def ? ", default PIN" : "");
  }
  // The call has to be given somewhere to put these four bytes; only sec is shown.
  BYTE b0, b1, b2, b3;
  ULONG sec = 0;
  if (!check(SKF_GetApplicationInfoEx(app.get(), &b0, &b1, &b2, &b3, &sec),
             "SKF_GetApplicationInfoEx"))
    return exit_failed;
  printf("%-14s 0x%08lX\n", "security:", static_cast<unsigned long>(sec));
  return exit_ok;
}

int run_delete(context& ctx, app_options& o) {
  DEVHANDLE h = ctx.device();
  // The null test comes first, so authentication is tried only on a real device handle, and
  // deletion only after it succeeds.
  if (h == nullptr || !authenticate_device(h, o.auth.key())) return exit_failed;
  // The status is kept instead of going straight to check(), because SAR_INVALIDHANDLEERR gets its
  // own message here: after this call it points to missing device authentication, which the plain
  // status text would not suggest.
  ULONG rc = SKF_DeleteApplication(h, o.name.data());
  if (rc == SAR_INVALIDHANDLEERR)
    return fail("SKF_DeleteApplication: the device is not authenticated (" + status_text(rc) + ")");
  if (!check(rc, "SKF_DeleteApplication")) return exit_failed;
  printf("deleted application %s\n", o.name.c_str());
  return exit_ok;
}

void add(command_line& cl) {
  CLI::App* app = cl.family("app", "applications: create, list, open, delete");
  auto o = std::make_shared<app_options>();
  CLI::App* c = cl.command(app, "create", "create an application (new PINs are asked for twice when not given)",
                           [o](context& ctx) { return run_create(ctx, *o); });
  c->add_option("NAME", o->name, "the application's name")->required();
  add_pin(c, o->admin, "--admin-pin", "the administrator PIN");
  add_pin(c, o->user, "--user-pin", "the user PIN");
  c->add_option("--retries", o->retries, "tries of each PIN")->type_name("N")->check(CLI::Range(1, 15));
  // run_create relies on this check when it dereferences the parsed rights.
  c->add_option("--rights", o->rights, "who may create files in it")
      ->type_name("RIGHTS")
      ->check(rights_validator());
  cl.command(app, "list", "list the applications", run_list);
  c = cl.command(app, "open", "open an application and show its PIN counters and security state",
                 [o](context& ctx) { return run_open(ctx, *o); });
  c->add_option("NAME", o->name, "the application")->required();
  c = cl.command(app, "delete", "delete an application, authenticating the device first",
                 [o](context& ctx) { return run_delete(ctx, *o); });
  c->add_option("NAME", o->name, "the application")->required();
  add_auth_key(c, o->auth, "--auth-key");
}

const registrar reg{add};

}  // namespace
}  // namespace skftool
