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

// The bound covers one whole while_pending loop, such as all presses of an enrolment, not each
// press.
constexpr auto finger_wait = std::chrono::seconds(60);
constexpr auto poll_pause = std::chrono::milliseconds(200);

// Shared by all the finger commands. admin selects whose fingers are meant through type(), and key
// is read only by run_clean, which authenticates to the device instead of using a PIN.
struct finger_options {
  std::string app;
  bool admin = false;
  uint32_t slot = 0;
  pin_source pin;
  auth_key key;
  ULONG type() const { return admin ? ADMIN_TYPE : USER_TYPE; }
};

// Repeats `step` while it answers SKF_SAR_PENDING, up to the wait bound.
template <typename F>
ULONG while_pending(F&& step) {
  // steady_clock is used because a change of the system time must not shorten or stretch the wait.
  // With an instant step, 60 s at 200 ms pauses allow about 300 tries.
  const auto deadline = std::chrono::steady_clock::now() + finger_wait;
  for (;;) {
    ULONG rc = step();
    if (rc != SKF_SAR_PENDING) return rc;
    // The deadline is looked at only after a pending answer, so step runs at least once and a
    // final answer that arrives late still counts. The timeout comes back as an ordinary result
    // code, which callers give to check.
    if (std::chrono::steady_clock::now() >= deadline) return SAR_TIMEOUTERR;
    std::this_thread::sleep_for(poll_pause);
  }
}

// Opens the application and logs in with the PIN of --pin (asked for when
// not given).
bool open_logged_in(context& ctx, open_application& app, finger_options& o) {
  // The application is opened before the PIN is asked for, so a wrong name costs the user no
  // typing. The caller owns app and keeps it for the calls that need the login.
  if (!app.open(ctx, o.app)) return false;
  auto pin = get_pin(o.pin, o.admin ? "administrator PIN: " : "user PIN: ");
  return pin && login(app.get(), o.type(), *pin);
}

int run_enroll(context& ctx, finger_options& o) {
  open_application app;
  if (!open_logged_in(ctx, app, o)) return exit_failed;
  if (!check(SKF_EnrollFingerInit(app.get(), o.type(), o.slot), "SKF_EnrollFingerInit")) return exit_failed;
  fprintf(stderr, "place the finger on the sensor\n");
  // The last press count shown to the user. The lambda passes it in through step and compares what
  // comes back, so the message appears once per press and not on each 200 ms poll.
  ULONG shown = 0;
  ULONG rc = while_pending([&] {
    ULONG step = shown;
    ULONG r = SKF_EnrollFinger(app.get(), o.type(), o.slot, &step);
    if (r == SKF_SAR_PENDING && step != shown) {
      shown = step;
      fprintf(stderr, "press %lu taken, lift the finger and place it again\n",
              static_cast<unsigned long>(step));
    }
    return r;
  });
  if (!check(rc, "SKF_EnrollFinger")) {
    // A failed or timed-out enrolment is still begun on the token, so it is cancelled before the
    // application object goes away.
    SKF_CancelEnrollFinger(app.get());
    return exit_failed;
  }
  printf("finger enrolled in slot %u\n", static_cast<unsigned>(o.slot));
  return exit_ok;
}

int run_verify(context& ctx, finger_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  fprintf(stderr, "place the finger on the sensor\n");
  ULONG retry = 0;
  std::string none;
  // This call is not wrapped in while_pending, unlike the enrolment and the test, so a pending
  // answer would be reported as an error. retry receives the number of tries left.
  ULONG rc = SKF_VerifyPIN(app.get(), o.type(), none.data(), &retry);
  // These two results get their own messages before check sees the code. With retry 1 the text
  // reads "1 try left", with 3 "3 tries left".
  if (rc == SAR_PIN_INCORRECT)
    return fail("finger not recognised, " + std::to_string(retry) + (retry == 1 ? " try" : " tries") +
                " left");
  if (rc == SAR_PIN_LOCKED) return fail("fingerprint login is locked");
  if (!check(rc, "SKF_VerifyPIN")) return exit_failed;
  printf("finger accepted\n");
  return exit_ok;
}

int run_test(context& ctx, finger_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  fprintf(stderr, "place the finger on the sensor\n");
  ULONG result = 0;
  ULONG rc = while_pending([&] { return SKF_TestFinger(app.get(), o.type(), &result); });
  if (!check(rc, "SKF_TestFinger")) return exit_failed;
  // 0xFF stands for no match; any other value is taken as the slot number. Both answers exit with
  // success, so a script has to read the text to tell them apart.
  if (result == 0xFF)
    printf("not an enrolled finger\n");
  else
    printf("enrolled finger in slot %lu\n", static_cast<unsigned long>(result));
  return exit_ok;
}

int run_list(context& ctx, finger_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  // In the order of the call: number of fingers, enabled flag, maximum tries, tries left.
  ULONG info[4] = {};
  BYTE data[512];
  // Capacity on the way in, bytes used on the way out. The loop below still checks sizeof data as
  // well, so a larger count cannot lead it past the array.
  ULONG n = sizeof data;
  if (!check(SKF_GetFingerInfo(app.get(), o.type(), &info[0], &info[1], &info[2], &info[3], data, &n),
             "SKF_GetFingerInfo"))
    return exit_failed;
  std::string slots;
  // Appended piece by piece: GCC's optimiser warns (-Wrestrict) on a
  // temporary built as "text" + std::string at -O3.
  for (ULONG i = 0; i < n && i < sizeof data; ++i) {
    // The index is the slot and a nonzero byte marks it as taken: the bytes 1, 0, 1 give the text
    // "0 2".
    if (data[i] == 0) continue;
    if (!slots.empty()) slots += ' ';
    slots += std::to_string(i);
  }
  fields f;
  f.add("fingers", std::to_string(info[0]), info[0]);
  f.add("enabled", info[1] ? "yes" : "no");
  f.add("tries", std::to_string(info[3]) + " of " + std::to_string(info[2]) + " left");
  f.add("slots", slots.empty() ? "-" : slots);
  f.print(ctx, 15);
  return exit_ok;
}

int run_delete(context& ctx, finger_options& o) {
  open_application app;
  if (!open_logged_in(ctx, app, o)) return exit_failed;
  if (!check(SKF_DeleteFinger(app.get(), o.type(), o.slot), "SKF_DeleteFinger")) return exit_failed;
  printf("deleted the finger in slot %u\n", static_cast<unsigned>(o.slot));
  return exit_ok;
}

// The common body of run_enable and run_disable. The two wrappers exist because the command table
// takes plain function pointers with no room for the on argument.
int enable(context& ctx, finger_options& o, bool on) {
  open_application app;
  if (!open_logged_in(ctx, app, o)) return exit_failed;
  if (!check(SKF_EnableFinger(app.get(), o.type(), on ? 1 : 0), "SKF_EnableFinger")) return exit_failed;
  printf("fingerprint login %s\n", on ? "enabled" : "disabled");
  return exit_ok;
}
int run_enable(context& ctx, finger_options& o) { return enable(ctx, o, true); }
int run_disable(context& ctx, finger_options& o) { return enable(ctx, o, false); }

// Works on the whole device, so no application is opened and no PIN is used. The device
// authentication has to succeed before SKF_CleanAllFingers is called.
int run_clean(context& ctx, finger_options& o) {
  DEVHANDLE h = ctx.device();
  if (h == nullptr || !authenticate_device(h, o.key.key())) return exit_failed;
  if (!check(SKF_CleanAllFingers(h), "SKF_CleanAllFingers")) return exit_failed;
  printf("every fingerprint of the token deleted\n");
  return exit_ok;
}

void add(command_line& cl) {
  CLI::App* fam = cl.family("finger", "fingerprints: enrol, log in, test, list, delete");
  // One structure is bound to the options of all the commands; the handlers share its ownership
  // and keep it alive after add returns.
  auto o = std::make_shared<finger_options>();
  // A command with --app, --user|--admin and, as asked, --slot and the PIN.
  auto cmd = [&](const char* name, const char* help, int (*run)(context&, finger_options&),
                 bool slot, bool pin) {
    // o and run are captured by value because the handler runs after this function has returned.
    // The outer lambda may capture by reference, as it is used only in here.
    CLI::App* c = cl.command(fam, name, help, [o, run](context& ctx) { return run(ctx, *o); });
    add_app(c, o->app);
    add_pin_type(c, o->admin, "fingers");
    if (slot) c->add_option("--slot", o->slot, "the slot")->type_name("N")->required()->check(CLI::Range(0, 255));
    if (pin) add_pin(c, o->pin, "--pin", "log in with this PIN first");
    return c;
  };
  cmd("enroll", "enrol a finger in a slot (several presses; logs in with the PIN first)", run_enroll,
      true, true);
  cmd("verify", "log in with a finger", run_verify, false, false);
  cmd("test", "tell which enrolled finger is on the sensor", run_test, false, false);
  cmd("list", "show the enrolled fingers and the tries left", run_list, false, false);
  cmd("delete", "delete an enrolled finger", run_delete, true, true);
  cmd("enable", "allow the fingerprint login", run_enable, false, true);
  cmd("disable", "refuse the fingerprint login", run_disable, false, true);
  CLI::App* c = cl.command(fam, "clean", "delete every fingerprint of the token (authenticates the device first)",
                           [o](context& ctx) { return run_clean(ctx, *o); });
  // This command is registered without cmd because it takes neither --app nor a user type, only
  // the device authentication key.
  add_auth_key(c, o->key, "--auth-key");
}

const registrar reg{add};

}  // namespace
}  // namespace skftool
