// Closing key, MAC and digest handles; the logged-in override of an
// application handle; the enumeration and device strings.
#include "api/api_util.h"
#include "api/export.h"
#include "api/internal.h"
#include "api/key_slots.h"

namespace skf {
namespace {
constexpr command_def cmd_destroy_session_key{"DestroySessionKey", case3_ext, 0x80, 0xC4, 0x00, 0x00};
}

cmd_result destroy_session_key(device_ref dev, uint32_t app_id, uint32_t container_id,
                               uint32_t key_id) {
  std::vector<uint8_t> data;
  put_be16(data, app_id);
  put_be16(data, container_id);
  put_be16(data, key_id);
  return run_command(dev, cmd_destroy_session_key, data);
}

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_CloseHandle(HANDLE hHandle) {
  return api_call([&]() -> ULONG {
    if (hHandle == nullptr) return SAR_INVALIDHANDLEERR;
    if (digest_path d = registry().find_digest(hHandle)) {
      d.dev->remove_digest(d.digest->handle_value);
      return SAR_OK;
    }
    if (mac_path m = registry().find_mac(hHandle)) {
      // The MAC goes whatever the token answers. Its key slot is destroyed
      // only when no key handle still names it: the key outlives its MACs.
      key_slot slot{m.cont->app_id, m.cont->container_id, m.mac->key_id};
      if (!key_handle_names(*m.dev, slot)) {
        destroy_session_key(m.dev->device, static_cast<uint32_t>(m.app->app_id),
                            static_cast<uint32_t>(m.cont->container_id),
                            static_cast<uint32_t>(m.mac->key_id));
      }
      m.cont->remove_mac(m.mac->handle_value);
      return SAR_OK;
    }
    if (key_path k = registry().find_key(hHandle)) {
      cmd_result r = destroy_session_key(k.dev->device, static_cast<uint32_t>(k.app->app_id),
                                         static_cast<uint32_t>(k.cont->container_id),
                                         static_cast<uint32_t>(k.key->key_id));
      if (r != cmd_ok) return status_of(r);  // the key stays, so the close can be retried
      k.cont->remove_key(k.key->handle_value);
      return SAR_OK;
    }
    return SAR_INVALIDHANDLEERR;
  });
}

SKF_EXPORT ULONG SKF_API VKF_SetApplicationExtAtttr(HAPPLICATION hApplication, ULONG ulAttr) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_FAIL;
    if (ulAttr == 0x80002003) a.app->set_logged_in(1);
    if (ulAttr == 0x80002004) a.app->set_logged_in(0);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API VKF_SetEnumDeviceString(LPSTR szEnumString, LPSTR szDeviceString) {
  // Under the API mutex, since a scan of another thread may be reading the
  // strings; they take effect at the next scan.
  return api_call([&]() -> ULONG {
    set_enum_device_strings(szEnumString, szDeviceString);
    return SAR_OK;
  });
}
