// Device authentication and the remote unblock of a user PIN. The two
// response generators are pure computations for the administrator's side:
// they take no lock and touch no handle.
#include <cstring>
#include <string_view>
#include <vector>

#include "api/api_util.h"
#include "api/app_internal.h"
#include "api/export.h"
#include "crypto/pin_key.h"
#include "crypto/sm4.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

constexpr command_def cmd_dev_auth{"DevAuth", case3_ext, 0x80, 0x10, 0x00, 0x00};
constexpr command_def cmd_change_dev_auth_key{"ChangeDevAuthKeyEx", case3_ext, 0xC0, 0x36, 0x00, 0x00};
constexpr command_def cmd_gen_unblock_random{"GenRandom", case2_ext, 0x80, 0x50, 0x01, 0x00};
constexpr command_def cmd_remote_unblock_pin{"RemoteUnblockPin", case3_ext, 0x84, 0x1A, 0x01, 0x00};

// The remote-unblock challenge is shorter than 32 bytes; its first 16 are
// the MAC's initial value.
constexpr ULONG max_unblock_challenge = 31;
// The PIN texts are copied into 64-byte buffers with their terminator.
constexpr size_t max_response_pin = 63;
constexpr size_t mac_size = 4;

// A failed "DevAuth" or "ChangeDevAuthKeyEx": 0x63Cx gives x, the tries
// left. With none left the token has blocked the key, and 0 would read as
// success: SAR_PIN_LOCKED instead.
ULONG auth_failure_status(cmd_result result) {
  const uint32_t sw = state().last_status_word;
  if (result == cmd_status && (sw & 0xFFF0) == 0x63C0) {
    const ULONG left = sw & 0x0F;
    return left > 0 ? left : SAR_PIN_LOCKED;
  }
  return status_of(result);
}

ULONG send_device_data(gm_sc_dev& dev, const command_def& def, const BYTE* data, ULONG n) {
  if (n == 0) return SAR_INVALIDPARAMERR;
  if (n > channel().max_data_for(dev.device, 0)) return SAR_INDATALENERR;
  command_call c;
  c.data = data;
  c.data_length = n;
  auto r = run_command(dev.device, def, c);
  if (r != cmd_ok) return auth_failure_status(r);
  return SAR_OK;
}

// The response: sm4_encrypt_with_length(K, new PIN) and its 4-byte MAC with
// the first 16 challenge bytes as initial value, K the 16-byte-form key of
// the administrator PIN.
ULONG remote_unlock_response(const BYTE* challenge, const char* admin_pin, const char* new_pin,
                             BYTE* out, ULONG* out_len, sm4_padding rule) {
  if (challenge == nullptr || admin_pin == nullptr || new_pin == nullptr || out == nullptr ||
      out_len == nullptr)
    return SAR_INVALIDPARAMERR;
  const size_t n = bounded_strlen(new_pin, max_response_pin);
  if (n == 0) return SAR_INVALIDPARAMERR;
  if (n > max_response_pin) return SAR_PIN_LEN_RANGE;
  uint8_t key[pin_key_size];
  const std::string_view admin(admin_pin, strnlen(admin_pin, 64));
  if (pin_key(admin, pin_key_form::fixed16, key) != pin_key_ok) {
    secure_wipe(key, sizeof key);
    return SAR_FAIL;
  }
  const auto* pin = reinterpret_cast<const uint8_t*>(new_pin);
  std::vector<uint8_t> response = sm4_encrypt_with_length(key, pin, n);
  uint8_t mac[mac_size] = {};
  const int m = sm4_mac4(key, challenge, pin, n, rule, mac);
  secure_wipe(key, sizeof key);
  if (response.empty() || m != sm4_ok) return SAR_FAIL;
  response.insert(response.end(), mac, mac + mac_size);
  if (*out_len < response.size()) {
    secure_wipe(response.data(), response.size());
    return 1;
  }
  memcpy(out, response.data(), response.size());
  *out_len = static_cast<ULONG>(response.size());
  secure_wipe(response.data(), response.size());
  return 0;
}

// The generators' frame: no lock, and nothing thrown crosses the interface.
template <typename F>
ULONG without_lock(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return SAR_FAIL;
  }
}

}  // namespace

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pbAuthData == nullptr || !dev->is_connected()) return SAR_INVALIDPARAMERR;
    ULONG s = send_device_data(*dev, cmd_dev_auth, pbAuthData, ulLen);
    if (s == SAR_OK) dev->device_authenticated = 1;
    return s;
  });
}

SKF_EXPORT ULONG SKF_API SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pbKeyValue == nullptr || dev->device_authenticated == 0)
      return SAR_INVALIDPARAMERR;
    return send_device_data(*dev, cmd_change_dev_auth_key, pbKeyValue, ulKeyLen);
  });
}

// A zero length asks the token for nothing: refused like a length of 32.
SKF_EXPORT ULONG SKF_API SKF_GenRemoteUnblockRequest(HAPPLICATION hApplication, BYTE* pbRandom,
                                                     ULONG ulRandomLen) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (pbRandom == nullptr || ulRandomLen == 0 || ulRandomLen > max_unblock_challenge)
      return SAR_INVALIDPARAMERR;
    uint8_t challenge[max_unblock_challenge] = {};
    size_t got = 0;
    command_call c;
    c.le = static_cast<int32_t>(ulRandomLen);
    c.out = challenge;
    c.room = ulRandomLen;
    c.out_length = &got;
    auto r = run_command(a.dev->device, cmd_gen_unblock_random, c);
    if (r != cmd_ok) return status_of(r);
    memcpy(pbRandom, challenge, ulRandomLen);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_RemoteUnblockPIN(HAPPLICATION hApplication, BYTE* pbResponse,
                                              ULONG ulResponseLen, ULONG* pulRetryCount) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (pbResponse == nullptr || ulResponseLen == 0) return SAR_INVALIDPARAMERR;
    if (ulResponseLen > channel().max_data_for(a.dev->device, 2)) return SAR_INDATALENERR;
    std::vector<uint8_t> data;
    put_be16(data, static_cast<uint32_t>(a.app->app_id));
    data.insert(data.end(), pbResponse, pbResponse + ulResponseLen);
    auto r = run_command(a.dev->device, cmd_remote_unblock_pin, data);
    if (r != cmd_ok) return pin_failure_status(r, pulRetryCount);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API VKF_GenRemoteUnlockResponse(BYTE* pbRandom, LPSTR szAdminPIN,
                                                     LPSTR szNewUserPIN, BYTE* pbResponse,
                                                     ULONG* pulResponseLen) {
  return without_lock([&] {
    return remote_unlock_response(pbRandom, szAdminPIN, szNewUserPIN, pbResponse, pulResponseLen,
                                  sm4_padding::full);
  });
}

SKF_EXPORT ULONG SKF_API VKF_GenRemoteUnlockResponseEx(BYTE* pbRandom, LPSTR szAdminPIN,
                                                       LPSTR szNewUserPIN, BYTE* pbResponse,
                                                       ULONG* pulResponseLen) {
  return without_lock([&] {
    return remote_unlock_response(pbRandom, szAdminPIN, szNewUserPIN, pbResponse, pulResponseLen,
                                  sm4_padding::partial);
  });
}
