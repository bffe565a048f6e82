// Device authentication, PIN change and unblock, and the remote unblock:
// the request on the token, the administrator's response (no token
// needed), its application on the token.
#include <cstdio>

#include "app_common.h"
#include "device_auth.h"

namespace skftool {

namespace {

int run_devauth(context& ctx, args& a) {
  const char* name = "devauth";
  auto key = take_auth_key(a, "--key", name);
  if (!key) return exit_usage;
  auto new_key = take_option(a, "--new-key");
  if (new_key.missing) return usage_error(name, "--new-key needs 16 bytes in hexadecimal");
  std::optional<bytes> fresh;
  if (new_key.value) {
    fresh = parse_hex(*new_key.value);
    if (!fresh || fresh->size() != 16) return usage_error(name, "--new-key needs 16 bytes in hexadecimal");
  }
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  DEVHANDLE h = ctx.device();
  if (h == nullptr || !authenticate_device(h, *key)) return exit_failed;
  printf("device authenticated\n");
  if (fresh) {
    if (!check(SKF_ChangeDevAuthKey(h, fresh->data(), 16), "SKF_ChangeDevAuthKey")) return exit_failed;
    printf("device authentication key changed\n");
  }
  return exit_ok;
}

// The outcome of a PIN command that reports tries left.
int pin_outcome(ULONG rc, ULONG retry, const char* what, const char* done) {
  if (rc == SAR_PIN_INCORRECT)
    return fail("wrong PIN, " + std::to_string(retry) + (retry == 1 ? " try" : " tries") + " left");
  if (rc == SAR_PIN_LOCKED) return fail("the PIN is locked");
  if (!check(rc, what)) return exit_failed;
  printf("%s\n", done);
  return exit_ok;
}

int run_pin_change(context& ctx, args& a) {
  const char* name = "pin change";
  auto app_name = take_app(a, name);
  if (!app_name) return exit_usage;
  bool admin = take_flag(a, "--admin");
  take_flag(a, "--user");
  auto old_pin = take_pin(a, "--old-pin", name, "current PIN: ");
  if (!old_pin) return exit_failed;
  auto new_pin = take_pin(a, "--new-pin", name, "new PIN: ");
  if (!new_pin) return exit_failed;
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  open_application app;
  if (!app.open(ctx, *app_name)) return exit_failed;
  ULONG retry = 0;
  ULONG rc = SKF_ChangePIN(app.get(), admin ? ADMIN_TYPE : USER_TYPE, old_pin->c_str(),
                           new_pin->c_str(), &retry);
  return pin_outcome(rc, retry, "SKF_ChangePIN", "PIN changed");
}

int run_pin_unblock(context& ctx, args& a) {
  const char* name = "pin unblock";
  auto app_name = take_app(a, name);
  if (!app_name) return exit_usage;
  auto admin_pin = take_pin(a, "--admin-pin", name, "administrator PIN: ");
  if (!admin_pin) return exit_failed;
  auto new_pin = take_pin(a, "--new-pin", name, "new user PIN: ");
  if (!new_pin) return exit_failed;
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  open_application app;
  if (!app.open(ctx, *app_name)) return exit_failed;
  ULONG retry = 0;
  ULONG rc = SKF_UnblockPIN(app.get(), admin_pin->c_str(), new_pin->c_str(), &retry);
  return pin_outcome(rc, retry, "SKF_UnblockPIN", "user PIN unblocked");
}

int run_unblock_request(context& ctx, args& a) {
  const char* name = "unblock request";
  auto app_name = take_app(a, name);
  if (!app_name) return exit_usage;
  auto length = take_option(a, "--length");
  auto n = length.value ? parse_number(*length.value, 31) : std::optional<uint32_t>(16);
  if (length.missing || !n || *n < 16) return usage_error(name, "--length takes 16 to 31");
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  open_application app;
  if (!app.open(ctx, *app_name)) return exit_failed;
  bytes challenge(*n);
  if (!check(SKF_GenRemoteUnblockRequest(app.get(), challenge.data(), *n), "SKF_GenRemoteUnblockRequest"))
    return exit_failed;
  printf("%s\n", to_hex(challenge).c_str());
  return exit_ok;
}

int run_unblock_response(context&, args& a) {
  const char* name = "unblock response";
  bool ex = take_flag(a, "--ex");
  auto challenge_arg = take_option(a, "--challenge");
  if (!challenge_arg.value) return usage_error(name, "--challenge HEX is required");
  auto challenge = parse_hex(*challenge_arg.value);
  if (!challenge || challenge->size() < 16) return usage_error(name, "the challenge needs 16 bytes or more");
  auto admin_pin = take_pin(a, "--admin-pin", name, "administrator PIN: ");
  if (!admin_pin) return exit_failed;
  auto new_pin = take_pin(a, "--new-pin", name, "new user PIN: ");
  if (!new_pin) return exit_failed;
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  BYTE response[96];
  ULONG n = sizeof response;
  auto gen = ex ? VKF_GenRemoteUnlockResponseEx : VKF_GenRemoteUnlockResponse;
  ULONG rc = gen(challenge->data(), admin_pin->c_str(), new_pin->c_str(), response, &n);
  if (rc != 0) {
    check(rc == 1 ? SAR_BUFFER_TOO_SMALL : rc, "VKF_GenRemoteUnlockResponse");
    return exit_failed;
  }
  printf("%s\n", to_hex(response, n).c_str());
  return exit_ok;
}

int run_unblock_apply(context& ctx, args& a) {
  const char* name = "unblock apply";
  auto app_name = take_app(a, name);
  if (!app_name) return exit_usage;
  if (a.size() != 1) return usage_error(name, "give the response in hexadecimal");
  auto response = parse_hex(a[0]);
  if (!response || response->empty()) return usage_error(name, "the response must be hexadecimal");
  open_application app;
  if (!app.open(ctx, *app_name)) return exit_failed;
  ULONG retry = 0;
  ULONG rc = SKF_RemoteUnblockPIN(app.get(), response->data(), static_cast<ULONG>(response->size()), &retry);
  return pin_outcome(rc, retry, "SKF_RemoteUnblockPIN", "user PIN unblocked");
}

const registrar reg{{
    {"devauth", "[--key HEX] [--new-key HEX]",
     "authenticate the device (default key: the factory default); --new-key then replaces the key",
     run_devauth},
    {"pin change", "--app NAME [--user|--admin] [--old-pin PIN] [--new-pin PIN]",
     "change a PIN (PINs are asked for when not given)", run_pin_change},
    {"pin unblock", "--app NAME [--admin-pin PIN] [--new-pin PIN]",
     "give the user a new PIN with the administrator PIN", run_pin_unblock},
    {"unblock request", "--app NAME [--length N]",
     "draw a remote-unblock challenge (16 to 31 bytes, default 16) to send to the administrator",
     run_unblock_request},
    {"unblock response", "--challenge HEX [--admin-pin PIN] [--new-pin PIN] [--ex]",
     "compute the administrator's response to a challenge (no token needed)", run_unblock_response},
    {"unblock apply", "--app NAME RESPONSE", "hand the administrator's response to the token",
     run_unblock_apply},
}};

}  // namespace
}  // namespace skftool
