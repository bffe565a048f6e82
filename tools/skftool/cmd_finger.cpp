// Fingerprint commands: enrol, verify (the fingerprint login), test, list,
// delete, enable, disable, clean. The commands that wait for a finger say
// so on standard error and give up after a minute.
#include <chrono>
#include <cstdio>
#include <thread>

#include "app_common.h"
#include "device_auth.h"

namespace skftool {

namespace {

constexpr auto finger_wait = std::chrono::seconds(60);
constexpr auto poll_pause = std::chrono::milliseconds(200);

struct finger_target {
  std::string app;
  ULONG type = USER_TYPE;
};

std::optional<finger_target> take_target(args& a, const char* name) {
  auto app = take_app(a, name);
  if (!app) return std::nullopt;
  finger_target t;
  t.app = *app;
  if (take_flag(a, "--admin")) t.type = ADMIN_TYPE;
  take_flag(a, "--user");
  return t;
}

std::optional<uint32_t> take_slot(args& a, const char* name) {
  auto v = take_option(a, "--slot");
  auto n = v.value ? parse_number(*v.value, 255) : std::nullopt;
  if (!n) usage_error(name, "--slot N (0 to 255) is required");
  return n;
}

// Takes --app and the PIN type, refuses other arguments and opens the
// application; nullopt after printing the reason (exit status in *status).
std::optional<finger_target> open_target(context& ctx, args& a, const char* name,
                                         open_application& app, int* status) {
  auto t = take_target(a, name);
  *status = exit_usage;
  if (!t) return std::nullopt;
  if (!a.empty()) {
    usage_error(name, "unexpected argument " + a[0]);
    return std::nullopt;
  }
  *status = exit_failed;
  if (!app.open(ctx, t->app)) return std::nullopt;
  return t;
}

// Repeats `step` while it answers SKF_SAR_PENDING, up to the wait bound.
template <typename F>
ULONG while_pending(F&& step) {
  const auto deadline = std::chrono::steady_clock::now() + finger_wait;
  for (;;) {
    ULONG rc = step();
    if (rc != SKF_SAR_PENDING) return rc;
    if (std::chrono::steady_clock::now() >= deadline) return SAR_TIMEOUTERR;
    std::this_thread::sleep_for(poll_pause);
  }
}

// Opens the application and logs in with the PIN of --pin (asked for when
// not given).
bool open_logged_in(context& ctx, open_application& app, const finger_target& t, args& a,
                    const char* name) {
  auto pin = take_pin(a, "--pin", name, t.type == ADMIN_TYPE ? "administrator PIN: " : "user PIN: ");
  if (!pin) return false;
  if (!a.empty()) {
    usage_error(name, "unexpected argument " + a[0]);
    return false;
  }
  return app.open(ctx, t.app) && login(app.get(), t.type, *pin);
}

int run_enroll(context& ctx, args& a) {
  const char* name = "finger enroll";
  auto t = take_target(a, name);
  if (!t) return exit_usage;
  auto slot = take_slot(a, name);
  if (!slot) return exit_usage;
  open_application app;
  if (!open_logged_in(ctx, app, *t, a, name)) return exit_failed;
  if (!check(SKF_EnrollFingerInit(app.get(), t->type, *slot), "SKF_EnrollFingerInit")) return exit_failed;
  fprintf(stderr, "place the finger on the sensor\n");
  ULONG shown = 0;
  ULONG rc = while_pending([&] {
    ULONG step = shown;
    ULONG r = SKF_EnrollFinger(app.get(), t->type, *slot, &step);
    if (r == SKF_SAR_PENDING && step != shown) {
      shown = step;
      fprintf(stderr, "press %lu taken, lift the finger and place it again\n",
              static_cast<unsigned long>(step));
    }
    return r;
  });
  if (!check(rc, "SKF_EnrollFinger")) {
    SKF_CancelEnrollFinger(app.get());
    return exit_failed;
  }
  printf("finger enrolled in slot %u\n", static_cast<unsigned>(*slot));
  return exit_ok;
}

int run_verify(context& ctx, args& a) {
  const char* name = "finger verify";
  open_application app;
  int status = exit_ok;
  auto t = open_target(ctx, a, name, app, &status);
  if (!t) return status;
  fprintf(stderr, "place the finger on the sensor\n");
  ULONG retry = 0;
  std::string none;
  ULONG rc = SKF_VerifyPIN(app.get(), t->type, none.data(), &retry);
  if (rc == SAR_PIN_INCORRECT)
    return fail("finger not recognised, " + std::to_string(retry) + (retry == 1 ? " try" : " tries") +
                " left");
  if (rc == SAR_PIN_LOCKED) return fail("fingerprint login is locked");
  if (!check(rc, "SKF_VerifyPIN")) return exit_failed;
  printf("finger accepted\n");
  return exit_ok;
}

int run_test(context& ctx, args& a) {
  const char* name = "finger test";
  open_application app;
  int status = exit_ok;
  auto t = open_target(ctx, a, name, app, &status);
  if (!t) return status;
  fprintf(stderr, "place the finger on the sensor\n");
  ULONG result = 0;
  ULONG rc = while_pending([&] { return SKF_TestFinger(app.get(), t->type, &result); });
  if (!check(rc, "SKF_TestFinger")) return exit_failed;
  if (result == 0xFF)
    printf("not an enrolled finger\n");
  else
    printf("enrolled finger in slot %lu\n", static_cast<unsigned long>(result));
  return exit_ok;
}

int run_list(context& ctx, args& a) {
  const char* name = "finger list";
  open_application app;
  int status = exit_ok;
  auto t = open_target(ctx, a, name, app, &status);
  if (!t) return status;
  ULONG info[4] = {};
  BYTE data[512];
  ULONG n = sizeof data;
  if (!check(SKF_GetFingerInfo(app.get(), t->type, &info[0], &info[1], &info[2], &info[3], data, &n),
             "SKF_GetFingerInfo"))
    return exit_failed;
  printf("fingers:        %lu\n", static_cast<unsigned long>(info[0]));
  printf("enabled:        %s\n", info[1] ? "yes" : "no");
  printf("tries:          %lu of %lu left\n", static_cast<unsigned long>(info[3]),
         static_cast<unsigned long>(info[2]));
  std::string slots;
  // Appended piece by piece: GCC's optimiser warns (-Wrestrict) on a
  // temporary built as "text" + std::string at -O3.
  for (ULONG i = 0; i < n && i < sizeof data; ++i) {
    if (data[i] == 0) continue;
    if (!slots.empty()) slots += ' ';
    slots += std::to_string(i);
  }
  printf("slots:          %s\n", slots.empty() ? "-" : slots.c_str());
  return exit_ok;
}

int run_delete(context& ctx, args& a) {
  const char* name = "finger delete";
  auto t = take_target(a, name);
  if (!t) return exit_usage;
  auto slot = take_slot(a, name);
  if (!slot) return exit_usage;
  open_application app;
  if (!open_logged_in(ctx, app, *t, a, name)) return exit_failed;
  if (!check(SKF_DeleteFinger(app.get(), t->type, *slot), "SKF_DeleteFinger")) return exit_failed;
  printf("deleted the finger in slot %u\n", static_cast<unsigned>(*slot));
  return exit_ok;
}

int enable(context& ctx, args& a, const char* name, bool on) {
  auto t = take_target(a, name);
  if (!t) return exit_usage;
  open_application app;
  if (!open_logged_in(ctx, app, *t, a, name)) return exit_failed;
  if (!check(SKF_EnableFinger(app.get(), t->type, on ? 1 : 0), "SKF_EnableFinger")) return exit_failed;
  printf("fingerprint login %s\n", on ? "enabled" : "disabled");
  return exit_ok;
}
int run_enable(context& ctx, args& a) { return enable(ctx, a, "finger enable", true); }
int run_disable(context& ctx, args& a) { return enable(ctx, a, "finger disable", false); }

int run_clean(context& ctx, args& a) {
  const char* name = "finger clean";
  auto key = take_auth_key(a, "--auth-key", name);
  if (!key) return exit_usage;
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  DEVHANDLE h = ctx.device();
  if (h == nullptr || !authenticate_device(h, *key)) return exit_failed;
  if (!check(SKF_CleanAllFingers(h), "SKF_CleanAllFingers")) return exit_failed;
  printf("every fingerprint of the token deleted\n");
  return exit_ok;
}

const registrar reg{{
    {"finger enroll", "--app NAME [--user|--admin] --slot N [--pin PIN]",
     "enrol a finger in a slot (several presses; logs in with the PIN first)", run_enroll},
    {"finger verify", "--app NAME [--user|--admin]", "log in with a finger", run_verify},
    {"finger test", "--app NAME [--user|--admin]", "tell which enrolled finger is on the sensor",
     run_test},
    {"finger list", "--app NAME [--user|--admin]", "show the enrolled fingers and the tries left",
     run_list},
    {"finger delete", "--app NAME [--user|--admin] --slot N [--pin PIN]", "delete an enrolled finger",
     run_delete},
    {"finger enable", "--app NAME [--user|--admin] [--pin PIN]", "allow the fingerprint login",
     run_enable},
    {"finger disable", "--app NAME [--user|--admin] [--pin PIN]", "refuse the fingerprint login",
     run_disable},
    {"finger clean", "[--auth-key HEX]",
     "delete every fingerprint of the token (authenticates the device first)", run_clean},
}};

}  // namespace
}  // namespace skftool
