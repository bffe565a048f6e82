// PIN change and unblock with PIN texts, and SKF_IsVerifyPIN. The new PIN
// travels enciphered under the 16-byte-form key K of the old PIN (change)
// or of the administrator PIN (unblock), with a 4-byte MAC that the token
// computes itself: K is loaded as a temporary session key into the
// reserved container, and the token MACs the new PIN (padded with 0x80 and
// zeros, a whole block more when aligned) with the fresh challenge as
// initial value.
#include <cstring>
#include <string_view>
#include <vector>

#include "api/api_util.h"
#include "api/app_internal.h"
#include "api/export.h"
#include "api/session_key.h"
#include "crypto/pin_key.h"
#include "crypto/sm4.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

constexpr command_def cmd_gen_random{"GenRandom", case2_ext, 0x80, 0x50, 0x00, 0x00, 8};
constexpr command_def cmd_change_pin{"ChangePin", case3_ext, 0x84, 0x16, 0x00, 0x00};
constexpr command_def cmd_unblock_pin{"UnblockPin", case3_ext, 0x84, 0x1A, 0x00, 0x00};

constexpr size_t challenge_size = 8;
constexpr size_t iv_size = 16;
constexpr size_t mac_size = 4;
constexpr uint32_t sgd_sm4_ecb = 0x401;
// New PINs are held in 64-byte buffers with their terminator.
constexpr size_t max_new_pin = 63;

struct wiped_bytes {
  std::vector<uint8_t> v;
  ~wiped_bytes() {
    if (!v.empty()) secure_wipe(v.data(), v.size());
  }
};

struct pin_key16 {
  uint8_t k[pin_key_size] = {};
  ~pin_key16() { secure_wipe(k, sizeof k); }
};

// The challenge into the first 8 bytes of a zeroed 16-byte buffer.
cmd_result get_challenge16(device_ref dev, uint8_t iv[iv_size]) {
  memset(iv, 0, iv_size);
  command_call c;
  c.out = iv;
  c.room = challenge_size;
  c.min_reply = challenge_size;
  return run_command(dev, cmd_gen_random, c);
}

// The token's MAC of the new PIN under K. The key slot and the MAC live
// only for this computation: K is a PIN's key and stays on the token no
// longer than needed. A full token is reported (SAR_NO_ROOM or the token's
// status), never answered by destroying a key some handle names.
ULONG token_pin_mac(gm_sc_dev& dev, const uint8_t key[pin_key_size], const uint8_t iv[iv_size],
                    const char* pin, size_t n, uint8_t mac[mac_size]) {
  HANDLE key_handle = nullptr;
  ULONG s = import_device_key(dev, sgd_sm4_ecb, key, &key_handle);
  if (s != SAR_OK) return s;
  BLOCKCIPHERPARAM p{};
  memcpy(p.IV, iv, iv_size);
  p.IVLen = iv_size;
  HANDLE mac_handle = nullptr;
  s = SKF_MacInit(key_handle, &p, &mac_handle);
  if (s == SAR_OK) {
    wiped_bytes data;
    data.v.assign(pin, pin + n);
    data.v.resize(sm4_with_length_size(n), 0);
    size_t padded = 0;
    if (pad_block_full(data.v.data(), n, data.v.size(), sm4_block_size, padded) != sm4_ok) s = SAR_FAIL;
    if (s == SAR_OK) s = SKF_MacUpdate(mac_handle, data.v.data(), static_cast<ULONG>(padded));
    // MacFinal writes at most the room it is given: a longer MAC is refused.
    uint8_t full[sm4_block_size] = {};
    ULONG got = sizeof full;
    if (s == SAR_OK) s = SKF_MacFinal(mac_handle, full, &got);
    if (s == SAR_OK && got < mac_size) s = SAR_FAIL;
    if (s == SAR_OK) memcpy(mac, full, mac_size);
    SKF_CloseHandle(mac_handle);
  }
  SKF_CloseHandle(key_handle);
  return s;
}

// Fetches a challenge and sends a PIN command with the new PIN enciphered
// under the key of `key_pin` and the token's MAC.
ULONG send_new_pin(const app_path& a, const command_def& def, int p2, std::string_view key_pin,
                   const char* new_pin, size_t n, ULONG* retry_count) {
  uint8_t iv[iv_size];
  auto r = get_challenge16(a.dev->device, iv);
  if (r != cmd_ok) return status_of(r);
  pin_key16 key;
  if (pin_key(key_pin, pin_key_form::fixed16, key.k) != pin_key_ok) return SAR_FAIL;
  wiped_bytes data;
  put_be16(data.v, static_cast<uint32_t>(a.app->app_id));
  std::vector<uint8_t> cipher =
      sm4_encrypt_with_length(key.k, reinterpret_cast<const uint8_t*>(new_pin), n);
  if (cipher.empty()) return SAR_FAIL;
  data.v.insert(data.v.end(), cipher.begin(), cipher.end());
  secure_wipe(cipher.data(), cipher.size());
  uint8_t mac[mac_size] = {};
  // Without the token's MAC nothing is sent: a command with a made-up MAC
  // would cost the PIN owner a try.
  ULONG s = token_pin_mac(*a.dev, key.k, iv, new_pin, n, mac);
  if (s != SAR_OK) return s;
  data.v.insert(data.v.end(), mac, mac + mac_size);
  command_call c;
  c.p2 = p2;
  c.data = data.v.data();
  c.data_length = data.v.size();
  r = run_command(a.dev->device, def, c);
  if (r != cmd_ok) return pin_failure_status(r, retry_count);
  return SAR_OK;
}

bool valid_pin_type(ULONG t) { return t == ADMIN_TYPE || t == USER_TYPE; }

}  // namespace

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                                       LPSTR szNewPin, ULONG* pulRetryCount) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (!valid_pin_type(ulPINType) || szOldPin == nullptr || szNewPin == nullptr ||
        pulRetryCount == nullptr)
      return SAR_INVALIDPARAMERR;
    const size_t old_n = bounded_strlen(szOldPin, pin_verify_max_length);
    const size_t new_n = bounded_strlen(szNewPin, max_new_pin);
    if (old_n == 0 || new_n == 0) return SAR_INVALIDPARAMERR;
    if (old_n > pin_verify_max_length || new_n > max_new_pin) return SAR_PIN_LEN_RANGE;
    const uint32_t app_id = static_cast<uint32_t>(a.app->app_id);
    auto r = verify_pin_with_text(a.dev->device, app_id, ulPINType, szOldPin, old_n);
    if (r != cmd_ok) {
      // A refused old PIN reports its tries; any other failure leaves the
      // retry count alone.
      if (r == cmd_status && (state().last_status_word & 0xFFF0) == 0x63C0)
        return pin_failure_status(r, pulRetryCount);
      return status_of(r);
    }
    a.app->set_logged_in(1);
    return send_new_pin(a, cmd_change_pin, static_cast<int>(ulPINType),
                        std::string_view(szOldPin, old_n), szNewPin, new_n, pulRetryCount);
  });
}

SKF_EXPORT ULONG SKF_API SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN,
                                        LPSTR szNewUserPIN, ULONG* pulRetryCount) {
  return api_call([&]() -> ULONG {
    const bool has_admin = szAdminPIN != nullptr && szAdminPIN[0] != '\0';
    if (szNewUserPIN == nullptr || szNewUserPIN[0] == '\0') {
      // No new PIN: the user's fingerprints are unblocked, with the
      // administrator logged in first when a PIN is given.
      if (has_admin) {
        ULONG s = SKF_VerifyPIN(hApplication, ADMIN_TYPE, szAdminPIN, pulRetryCount);
        if (s != SAR_OK) return s;
      }
      return SKF_UnblockFinger(hApplication, USER_TYPE);
    }
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (!has_admin || pulRetryCount == nullptr) return SAR_INVALIDPARAMERR;
    const size_t n = bounded_strlen(szNewUserPIN, max_new_pin);
    if (n > max_new_pin) return SAR_PIN_LEN_RANGE;
    return send_new_pin(a, cmd_unblock_pin, -1, std::string_view(szAdminPIN, strnlen(szAdminPIN, 64)),
                        szNewUserPIN, n, pulRetryCount);
  });
}

// FALSE also when the call itself fails (an unknown handle, a token that
// does not answer).
SKF_EXPORT BOOL SKF_API SKF_IsVerifyPIN(HAPPLICATION hApplication, ULONG ulPINType) {
  if (ulPINType != USER_TYPE) return FALSE;
  ULONG logged_in = api_call([&]() -> ULONG {
    BYTE info[4] = {};
    ULONG security = 0;
    ULONG s = SKF_GetApplicationInfoEx(hApplication, &info[0], &info[1], &info[2], &info[3], &security);
    return s == SAR_OK && (security == 0x10 || security == 0x11 || security == 0x10000000) ? 1 : 0;
  });
  return logged_in == 1 ? TRUE : FALSE;
}
