// Device authentication, PIN change and unblock, and the remote unblock:
// the request on the token, the administrator's response (no token
// needed), its application on the token.
#include <cstdio>

#include "app_common.h"
#include "device_auth.h"

namespace skftool {

namespace {

// Defines the device authentication, PIN and remote-unblock commands of the tool. add() makes one
// options object that all the commands registered there share; parsing fills it, and the chosen
// run function reads it and returns the exit code. The commands that work inside an application
// open it first, and those that enter or change a PIN end in one token call whose result
// pin_outcome() turns into a message. Remote unblocking takes three commands: request prints a
// challenge, response turns it into an answer using the administrator PIN and the new PIN, and
// apply hands that answer to the token.
struct access_options {
  auth_key key;
  std::string new_key, app, challenge, response;
  bool admin = false, ex = false;
  uint32_t length = 16;
  pin_source old_pin, new_pin, admin_pin;
};

// The new key is sent on the handle that was just authenticated, so a failed authentication
// returns before the key can be touched.
int run_devauth(context& ctx, access_options& o) {
  DEVHANDLE h = ctx.device();
  if (h == nullptr || !authenticate_device(h, o.key.key())) return exit_failed;
  printf("device authenticated\n");
  if (!o.new_key.empty()) {
    // The result of parse_hex is used unchecked and the length is fixed at 16: both rely on the
    // validator add() puts on --new-key.
    bytes fresh = *parse_hex(o.new_key);
    if (!check(SKF_ChangeDevAuthKey(h, fresh.data(), 16), "SKF_ChangeDevAuthKey")) return exit_failed;
    printf("device authentication key changed\n");
  }
  return exit_ok;
}

// The outcome of a PIN command that reports tries left.
int pin_outcome(ULONG rc, ULONG retry, const char* what, const char* done) {
  // Only here is the retry count shown: 1 gives "1 try left", 3 gives "3 tries left".
  if (rc == SAR_PIN_INCORRECT)
    return fail("wrong PIN, " + std::to_string(retry) + (retry == 1 ? " try" : " tries") + " left");
  if (rc == SAR_PIN_LOCKED) return fail("the PIN is locked");
  if (!check(rc, what)) return exit_failed;
  printf("%s\n", done);
  return exit_ok;
}

// No login comes first, because SKF_ChangePIN takes the current PIN itself. Opening the
// application before asking means a mistyped name fails before anybody types a PIN. On every
// return the secrets are wiped and the application closed by their destructors.
int run_pin_change(context& ctx, access_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  auto old_pin = get_pin(o.old_pin, "current PIN: ");
  if (!old_pin) return exit_failed;
  auto new_pin = get_pin(o.new_pin, "new PIN: ", true);
  if (!new_pin) return exit_failed;
  ULONG retry = 0;
  ULONG rc = SKF_ChangePIN(app.get(), o.admin ? ADMIN_TYPE : USER_TYPE, old_pin->c_str(),
                           new_pin->c_str(), &retry);
  return pin_outcome(rc, retry, "SKF_ChangePIN", "PIN changed");
}

int run_pin_unblock(context& ctx, access_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  auto admin_pin = get_pin(o.admin_pin, "administrator PIN: ");
  if (!admin_pin) return exit_failed;
  auto new_pin = get_pin(o.new_pin, "new user PIN: ", true);
  if (!new_pin) return exit_failed;
  ULONG retry = 0;
  // The administrator PIN is the one verified here, so the tries reported are the administrator's.
  ULONG rc = SKF_UnblockPIN(app.get(), admin_pin->c_str(), new_pin->c_str(), &retry);
  return pin_outcome(rc, retry, "SKF_UnblockPIN", "user PIN unblocked");
}

int run_unblock_request(context& ctx, access_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  // The buffer and the length passed on must agree; the default 16 prints as 32 hex digits.
  bytes challenge(o.length);
  if (!check(SKF_GenRemoteUnblockRequest(app.get(), challenge.data(), o.length),
             "SKF_GenRemoteUnblockRequest"))
    return exit_failed;
  printf("%s\n", to_hex(challenge).c_str());
  return exit_ok;
}

// The context is unused, so this runs without a token. The challenge is checked before any PIN is
// asked for.
int run_unblock_response(context&, access_options& o) {
  auto challenge = parse_hex(o.challenge);
  if (!challenge || challenge->size() < 16)
    return usage_error("unblock response: the challenge needs 16 bytes or more");
  auto admin_pin = get_pin(o.admin_pin, "administrator PIN: ");
  if (!admin_pin) return exit_failed;
  auto new_pin = get_pin(o.new_pin, "new user PIN: ", true);
  if (!new_pin) return exit_failed;
  BYTE response[96];
  // Holds the buffer's capacity going in and the response's length coming out; only that many
  // bytes are printed.
  ULONG n = sizeof response;
  auto gen = o.ex ? VKF_GenRemoteUnlockResponseEx : VKF_GenRemoteUnlockResponse;
  // The challenge's size is not passed, so the 16-byte minimum above is what bounds the read.
  ULONG rc = gen(challenge->data(), admin_pin->c_str(), new_pin->c_str(), response, &n);
  if (rc != 0) {
    // Code 1 is translated so that check() can report it as an SKF error; other codes pass
    // unchanged.
    check(rc == 1 ? SAR_BUFFER_TOO_SMALL : rc, "VKF_GenRemoteUnlockResponse");
    return exit_failed;
  }
  printf("%s\n", to_hex(response, n).c_str());
  return exit_ok;
}

int run_unblock_apply(context& ctx, access_options& o) {
  auto response = parse_hex(o.response);
  if (!response || response->empty())
    return usage_error("unblock apply: the response must be hexadecimal");
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  ULONG retry = 0;
  ULONG rc =
      SKF_RemoteUnblockPIN(app.get(), response->data(), static_cast<ULONG>(response->size()), &retry);
  return pin_outcome(rc, retry, "SKF_RemoteUnblockPIN", "user PIN unblocked");
}

void add(command_line& cl) {
  // Shared ownership keeps the options alive after add() returns: the parser holds references into
  // them and each command's callback holds a copy of the pointer.
  auto o = std::make_shared<access_options>();
  auto cmd = [&](CLI::App* fam, const char* name, const char* help,
                 int (*run)(context&, access_options&)) {
    return cl.command(fam, name, help, [o, run](context& ctx) { return run(ctx, *o); });
  };
  CLI::App* c = cmd(nullptr, "devauth",
                    "authenticate the device; --new-key then replaces the key", run_devauth);
  add_auth_key(c, o->key, "--key");
  c->add_option("--new-key", o->new_key, "the new device authentication key, 16 bytes in hex")
      ->type_name("HEX")
      ->check(hex_bytes_validator(16));

  CLI::App* pin = cl.family("pin", "PIN login and retry counters");
  // The variable c is reused, so each option goes to the command assigned last.
  c = cmd(pin, "change", "change a PIN (PINs are asked for when not given)", run_pin_change);
  add_app(c, o->app);
  add_pin_type(c, o->admin);
  add_pin(c, o->old_pin, "--old-pin", "the current PIN");
  add_pin(c, o->new_pin, "--new-pin", "the new PIN");
  c = cmd(pin, "unblock", "give the user a new PIN with the administrator PIN", run_pin_unblock);
  add_app(c, o->app);
  add_pin(c, o->admin_pin, "--admin-pin", "the administrator PIN");
  add_pin(c, o->new_pin, "--new-pin", "the new user PIN");

  CLI::App* fam = cl.family("unblock", "remote unblock of a user PIN by its administrator");
  c = cmd(fam, "request", "draw a remote-unblock challenge to send to the administrator",
          run_unblock_request);
  add_app(c, o->app);
  // Both ends are included: 16 and 31 pass, 15 and 32 are refused while parsing. The lower end
  // matches the minimum the response command accepts.
  c->add_option("--length", o->length, "bytes of challenge")->type_name("N")->check(CLI::Range(16, 31));
  c = cmd(fam, "response", "compute the administrator's response to a challenge (no token needed)",
          run_unblock_response);
  c->add_option("--challenge", o->challenge, "the challenge in hex")->type_name("HEX")->required();
  add_pin(c, o->admin_pin, "--admin-pin", "the administrator PIN");
  add_pin(c, o->new_pin, "--new-pin", "the new user PIN");
  c->add_flag("--ex", o->ex, "the second MAC rule");
  c = cmd(fam, "apply", "hand the administrator's response to the token", run_unblock_apply);
  add_app(c, o->app);
  c->add_option("RESPONSE", o->response, "the response in hex")->required();
}

// Hands add() over during static initialisation; nothing else here refers to it.
const registrar reg{add};

}  // namespace
}  // namespace skftool
