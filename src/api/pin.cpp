// PIN login, PIN status and logout, and the PIN commands that pass bytes the
// caller has prepared ("MS" forms). A PIN text never travels: the login
// sends SM4-ECB under the PIN's key of a fresh 8-byte token challenge.
#include <cstring>
#include <vector>

#include "api/api_util.h"
#include "api/app_internal.h"
#include "api/export.h"
#include "api/fingerprint.h"
#include "api/internal.h"
#include "crypto/pin_key.h"
#include "crypto/sm4.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

constexpr command_def cmd_verify_pin{"VerifyPin", case3_ext, 0x80, 0x18, 0x00, 0x00};
constexpr command_def cmd_get_pin_info{"GetPinInfo", case4_ext, 0x80, 0x14, 0x00, 0x00, 3};
constexpr command_def cmd_clear_secure_state{"ClearSecureState", case3_ext, 0x80, 0x1C, 0x00, 0x00};
constexpr command_def cmd_verify_pin_ms{"VerifyPin_MS", case3_ext, 0x80, 0x18, 0x01, 0x00};
constexpr command_def cmd_change_pin_ms{"ChangePin_ms", case3_ext, 0x84, 0x16, 0x01, 0x00};
constexpr command_def cmd_unblock_pin_ms{"UnblockPin_MS", case3_ext, 0x84, 0x1A, 0x00, 0x01};

constexpr size_t challenge_size = 8;
// The longest PIN that a record or a command field of 16 bytes holds whole.
constexpr size_t pin_field = 16;

bool valid_pin_type(ULONG t) { return t == ADMIN_TYPE || t == USER_TYPE; }

// Wipes a byte vector that held key material or PIN bytes.
struct wiped_bytes {
  std::vector<uint8_t> v;
  ~wiped_bytes() {
    if (!v.empty()) secure_wipe(v.data(), v.size());
  }
};

// The 8-byte challenge: a reply of any other length fails (3).
cmd_result get_challenge(device_ref dev, uint8_t out[challenge_size]) {
  return gen_random(dev, out, challenge_size);
}

// App ID followed by the given parts, sent as one PIN command.
cmd_result send_pin_command(device_ref dev, const command_def& def, uint32_t app_id, int p2,
                            std::initializer_list<std::pair<const uint8_t*, size_t>> parts) {
  wiped_bytes data;
  put_be16(data.v, app_id);
  for (auto [p, n] : parts) data.v.insert(data.v.end(), p, p + n);
  command_call c;
  c.p2 = p2;
  c.data = data.v.data();
  c.data_length = data.v.size();
  return run_command(dev, def, c);
}

// Whether app ID + n bytes of PIN data fit one command on this device.
bool fits_one_command(device_ref dev, size_t n) {
  return n <= channel().max_data_for(dev, 2);
}

}  // namespace

ULONG pin_failure_status(cmd_result result, ULONG* retry_count) {
  if (retry_count) *retry_count = 0;
  uint32_t left = 0;
  if (result == cmd_status && pin_retry_word(state().last_status_word, &left)) {
    if (retry_count) *retry_count = left;
    return pin_retry_status(left);
  }
  return status_of(result);
}

namespace {

// "VerifyPin" with the cryptogram of a challenge already fetched.
cmd_result send_verify_cryptogram(device_ref dev, uint32_t app_id, uint32_t pin_type,
                                  const char* pin, size_t pin_length,
                                  const uint8_t challenge[challenge_size]) {
  uint8_t key[pin_key_size];
  if (pin_key(std::string_view(pin, pin_length), pin_key_form::verify, key) != pin_key_ok) {
    secure_wipe(key, sizeof key);
    state().last_status_word = sw_encode_failed;
    return cmd_exchange_failed;
  }
  wiped_bytes cryptogram;
  cryptogram.v = sm4_encrypt_with_length(key, challenge, challenge_size);
  secure_wipe(key, sizeof key);
  if (cryptogram.v.size() != sm4_block_size) {
    state().last_status_word = sw_encode_failed;
    return cmd_exchange_failed;
  }
  return send_pin_command(dev, cmd_verify_pin, app_id, static_cast<int>(pin_type),
                          {{cryptogram.v.data(), cryptogram.v.size()}});
}

}  // namespace

cmd_result verify_pin_with_text(device_ref dev, uint32_t app_id, uint32_t pin_type, const char* pin,
                                size_t pin_length) {
  uint8_t challenge[challenge_size];
  cmd_result r = get_challenge(dev, challenge);
  if (r != cmd_ok) return r;
  return send_verify_cryptogram(dev, app_id, pin_type, pin, pin_length, challenge);
}

}  // namespace skf

namespace skf {
namespace {
// The logged-in state of the PIN type that logged in: the user's PIN opens
// the user's rights, the administrator's only the administrator's.
void note_login(gm_sc_app& app, ULONG pin_type) {
  if (pin_type == USER_TYPE)
    app.set_logged_in(1);
  else
    app.admin_logged_in_state = 1;
}
}  // namespace
}  // namespace skf

using namespace skf;

// A null or empty PIN asks for the fingerprint login, which runs between
// locked calls (fingerprint.cpp) and so starts before the lock is taken.
SKF_EXPORT ULONG SKF_API SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                       ULONG* pulRetryCount) {
  if (szPIN == nullptr || szPIN[0] == '\0') {
    if (!valid_pin_type(ulPINType) || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    return fingerprint_login(hApplication, ulPINType, pulRetryCount);
  }
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (!valid_pin_type(ulPINType) || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    size_t n = bounded_strlen(szPIN, pin_verify_max_length);
    if (n > pin_verify_max_length) return SAR_PIN_LEN_RANGE;
    // A failed challenge fetch is no PIN failure: its own status, and the
    // retry count is not touched.
    uint8_t challenge[challenge_size];
    cmd_result r = get_challenge(a.dev->device, challenge);
    if (r != cmd_ok) return status_of(r);
    r = send_verify_cryptogram(a.dev->device, static_cast<uint32_t>(a.app->app_id), ulPINType,
                               szPIN, n, challenge);
    if (r != cmd_ok) return pin_failure_status(r, pulRetryCount);
    note_login(*a.app, ulPINType);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                        ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                        BOOL* pbDefaultPin) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (!valid_pin_type(ulPINType) || pulMaxRetryCount == nullptr || pulRemainRetryCount == nullptr)
      return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> data;
    put_be16(data, static_cast<uint32_t>(a.app->app_id));
    uint8_t reply[3] = {};
    command_call c = call_with_reply(data, reply, sizeof reply);
    c.p2 = static_cast<int>(ulPINType);
    c.min_reply = sizeof reply;
    cmd_result r = run_command(a.dev->device, cmd_get_pin_info, c);
    if (r != cmd_ok) return status_of(r);
    *pulMaxRetryCount = reply[0];
    *pulRemainRetryCount = reply[1];
    if (pbDefaultPin) *pbDefaultPin = reply[2];
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_ClearSecureState(HAPPLICATION hApplication) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    std::vector<uint8_t> data;
    put_be16(data, static_cast<uint32_t>(a.app->app_id));
    cmd_result r = run_command(a.dev->device, cmd_clear_secure_state, data);
    if (r != cmd_ok) return status_of(r);
    a.app->set_logged_in(0);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_VerifyPinMS(HAPPLICATION hApplication, ULONG ulPINType, BYTE* pbPIN,
                                         ULONG ulPINLen, ULONG* pulRetryCount) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (!valid_pin_type(ulPINType) || pbPIN == nullptr || ulPINLen == 0 ||
        pulRetryCount == nullptr)
      return SAR_INVALIDPARAMERR;
    if (!fits_one_command(a.dev->device, ulPINLen)) return SAR_INDATALENERR;
    cmd_result r =
        send_pin_command(a.dev->device, cmd_verify_pin_ms, static_cast<uint32_t>(a.app->app_id),
                         static_cast<int>(ulPINType), {{pbPIN, ulPINLen}});
    if (r != cmd_ok) return pin_failure_status(r, pulRetryCount);
    note_login(*a.app, ulPINType);
    return SAR_OK;
  });
}

// The new PIN field holds 16 bytes; a longer new PIN would be cut and the
// PIN owner locked out, so it is refused.
SKF_EXPORT ULONG SKF_API SKF_ChangePinMS(HAPPLICATION hApplication, ULONG ulPINType,
                                         BYTE* pbOldPIN, ULONG ulOldPINLen, BYTE* pbNewPIN,
                                         ULONG ulNewPINLen, ULONG* pulRetryCount) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (!valid_pin_type(ulPINType) || pbOldPIN == nullptr || ulOldPINLen == 0 ||
        pbNewPIN == nullptr || ulNewPINLen == 0 || pulRetryCount == nullptr)
      return SAR_INVALIDPARAMERR;
    if (ulNewPINLen > pin_field) return SAR_PIN_LEN_RANGE;
    if (!fits_one_command(a.dev->device, size_t{ulOldPINLen} + ulNewPINLen))
      return SAR_INDATALENERR;
    cmd_result r = send_pin_command(
        a.dev->device, cmd_change_pin_ms, static_cast<uint32_t>(a.app->app_id),
        static_cast<int>(ulPINType), {{pbOldPIN, ulOldPINLen}, {pbNewPIN, ulNewPINLen}});
    if (r != cmd_ok) return pin_failure_status(r, pulRetryCount);
    return SAR_OK;
  });
}

// The new user PIN travels as text of at most 16 characters; a longer one
// would be cut, so it is refused.
SKF_EXPORT ULONG SKF_API SKF_UnblockPinMS(HAPPLICATION hApplication, BYTE* pbAdminPIN,
                                          ULONG ulAdminPINLen, LPSTR szNewUserPIN,
                                          ULONG* pulRetryCount) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (pbAdminPIN == nullptr || ulAdminPINLen == 0 || szNewUserPIN == nullptr ||
        szNewUserPIN[0] == '\0' || pulRetryCount == nullptr)
      return SAR_INVALIDPARAMERR;
    size_t n = bounded_strlen(szNewUserPIN, pin_field);
    if (n > pin_field) return SAR_PIN_LEN_RANGE;
    if (!fits_one_command(a.dev->device, size_t{ulAdminPINLen} + n)) return SAR_INDATALENERR;
    cmd_result r = send_pin_command(
        a.dev->device, cmd_unblock_pin_ms, static_cast<uint32_t>(a.app->app_id), -1,
        {{pbAdminPIN, ulAdminPINLen}, {reinterpret_cast<const uint8_t*>(szNewUserPIN), n}});
    if (r != cmd_ok) return pin_failure_status(r, pulRetryCount);
    return SAR_OK;
  });
}
