// Applications: create, update, list, open, close, delete, extended
// information; and the name-list collection the container listing shares.
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/api_util.h"
#include "api/app_internal.h"
#include "api/export.h"
#include "api/internal.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

constexpr command_def cmd_create_application{"CreateApplication", case3_ext, 0x80, 0x20};
constexpr command_def cmd_update_application{"UpdateApplication", case3_ext, 0xC0, 0x62};
constexpr command_def cmd_enum_application{"EnumApplication", case2_ext, 0x80, 0x22};
constexpr command_def cmd_delete_application{"DeleteApplication", case3_ext, 0x80, 0x24,
                                             0x00,        0x00,      0,    10000};
constexpr command_def cmd_open_application{"OpenApplication", case4_ext, 0x80, 0x26, 0x00, 0x00,
                                           static_cast<int32_t>(open_reply_size)};
constexpr command_def cmd_close_application{"CloseApplication", case3_ext, 0x80, 0x28};
constexpr command_def cmd_get_app_ext_info{"GetAppExtenedInfo", case4_ext, 0xC0, 0x60};
// P2 is left out because delete_fingerprint sets it to the fingerprint type with each call.
constexpr command_def cmd_delete_fingerprint{"DeleteFingerPrint", case3_ext, 0xC0, 0xB3, 0xFF};

constexpr size_t record_size = 80;
constexpr size_t record_pin_field = 16;
constexpr size_t app_list_capacity = 1024;

bool valid_rights(DWORD r) { return r == 0x00 || r == 0x01 || r == 0x10 || r == 0x11 || r == 0xFF; }

// The device of a handle when it is connected; null otherwise.
gm_sc_dev* connected_device(DEVHANDLE h) {
  // An unknown handle and a disconnected device look the same to callers, which answer both with
  // SAR_INVALIDPARAMERR.
  gm_sc_dev* d = registry().find_device(h);
  return d != nullptr && d->is_connected() ? d : nullptr;
}

// Checks of an application name: SAR_OK, SAR_INVALIDPARAMERR (null or
// empty), SAR_NAMELENERR (more than the 32 bytes of the record field).
ULONG check_app_name(const char* name) {
  if (name == nullptr || name[0] == '\0') return SAR_INVALIDPARAMERR;
  // The count stops at 33 bytes, so an overlong string is not read to its end. A name of exactly
  // 32 bytes passes and fills the record field without a closing NUL.
  if (bounded_strlen(name, app_name_field) > app_name_field) return SAR_NAMELENERR;
  return SAR_OK;
}

// Checks of a PIN text that goes into a 16-byte record field whole: an
// empty PIN could never be presented and a longer one would be cut, either
// way locking its owner out.
ULONG check_record_pin(const char* pin) {
  if (pin == nullptr) return SAR_INVALIDPARAMERR;
  // Counts at most 17 bytes, enough to tell a PIN of 16, which fits, from a longer one. Unlike a
  // null pointer, an empty PIN gets the length error.
  size_t n = bounded_strlen(pin, record_pin_field);
  if (n == 0 || n > record_pin_field) return SAR_PIN_LEN_RANGE;
  return SAR_OK;
}

// Holds both PINs in clear, so the destructor wipes it on every return path of create and update.
// The zero initialisation is needed too: build_record writes no padding.
struct app_record {
  uint8_t bytes[record_size] = {};
  ~app_record() { secure_wipe(bytes, sizeof bytes); }
};

void put_be32_at(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The 80-byte record: name (32), admin PIN (16), its retry count (4,
// big-endian), user PIN (16), its retry count (4), create-file rights (4,
// least significant byte first), zero (4).
void build_record(app_record& rec, const char* name, const char* admin_pin, DWORD admin_retries,
                  const char* user_pin, DWORD user_retries, DWORD rights) {
  // Copies only the characters of each text, and the zeros already in the record pad the fields.
  // The record must therefore be fresh. A 6-character PIN leaves ten zero bytes behind it, and
  // bytes 76 to 79 are never written.
  uint8_t* r = rec.bytes;
  memcpy(r, name, strnlen(name, app_name_field));
  memcpy(r + 32, admin_pin, strnlen(admin_pin, record_pin_field));
  put_be32_at(r + 48, admin_retries);
  memcpy(r + 52, user_pin, strnlen(user_pin, record_pin_field));
  put_be32_at(r + 68, user_retries);
  // The byte order is the reverse of the retry counts. Rights of 0x11 become 11 00 00 00, while a
  // retry count of 10 becomes 00 00 00 0A.
  r[72] = static_cast<uint8_t>(rights);
  r[73] = static_cast<uint8_t>(rights >> 8);
  r[74] = static_cast<uint8_t>(rights >> 16);
  r[75] = static_cast<uint8_t>(rights >> 24);
}

// Argument checks shared by create and update; when they pass, the record
// is built.
ULONG prepare_record(DEVHANDLE hDev, const char* name, const char* admin_pin, DWORD admin_retries,
                     const char* user_pin, DWORD user_retries, DWORD rights, HAPPLICATION* out,
                     gm_sc_dev** dev, app_record& rec) {
  *dev = connected_device(hDev);
  // Sends nothing. The first failing check decides the status: device, then rights and output
  // pointer, then name, admin PIN and user PIN. `out` is only tested here; the callers store the
  // handle at their very end.
  if (*dev == nullptr) return SAR_INVALIDPARAMERR;
  if (!valid_rights(rights) || out == nullptr) return SAR_INVALIDPARAMERR;
  if (ULONG s = check_app_name(name); s != SAR_OK) return s;
  if (ULONG s = check_record_pin(admin_pin); s != SAR_OK) return s;
  if (ULONG s = check_record_pin(user_pin); s != SAR_OK) return s;
  build_record(rec, name, admin_pin, admin_retries, user_pin, user_retries, rights);
  return SAR_OK;
}

// An application name as the commands carry it: at most the record field.
std::string app_name_of(const char* name) {
  // The commands and the host's application handles both take the name from here, so
  // remove_applications is given the same text that add_app_handle recorded.
  return std::string(name, strnlen(name, app_name_field));
}

// Sends the bare name bytes without a NUL. The command data points straight into the caller's
// string, which must stay valid until run_command returns.
cmd_result send_name(device_ref dev, const command_def& def, const char* name) {
  command_call c;
  c.data = reinterpret_cast<const uint8_t*>(name);
  c.data_length = strnlen(name, app_name_field);
  return run_command(dev, def, c);
}

// Call it only after open_application returned cmd_ok, since only then are all ten reply bytes
// filled. The reply supplies the token's data for the handle, and the name is kept for later
// removal.
HAPPLICATION add_app_handle(gm_sc_dev* dev, const uint8_t reply[open_reply_size],
                            const char* name) {
  gm_sc_app* a = dev->add_application(reply, app_name_of(name));
  return handle_from_value(a->handle_value);
}

cmd_result delete_fingerprint(device_ref dev, uint32_t app_id, uint8_t type) {
  std::vector<uint8_t> data;
  put_be16(data, app_id);
  command_call c;
  c.p2 = type;
  c.data = data.data();
  c.data_length = data.size();
  return run_command(dev, cmd_delete_fingerprint, c);
}

// Removes the token's fingerprints of the application (tokens with a
// sensor only): open it for its ID, delete both fingerprint types, close.
cmd_result delete_app_fingerprints(device_ref dev, const char* name) {
  dev_info_record info;
  cmd_result r = get_dev_info(dev, &info);
  if (r != cmd_ok) return r;
  // A token without the fingerprint bit has nothing to remove. The answer is cmd_ok, not an error,
  // so that SKF_DeleteApplication goes on to the deletion itself.
  if ((get_be16(info.caps) & cap_fingerprint) == 0) return cmd_ok;
  uint8_t reply[open_reply_size];
  r = open_application(dev, app_name_of(name), reply);
  if (r != cmd_ok) return r;
  uint32_t app_id = app_id_of(reply);
  // Each type needs its own command. A failure of either is passed up and stops
  // SKF_DeleteApplication before the application is deleted.
  r = delete_fingerprint(dev, app_id, 0x01);
  if (r != cmd_ok) return r;
  r = delete_fingerprint(dev, app_id, 0x00);
  if (r != cmd_ok) return r;
  return close_application(dev, app_id);
}

}  // namespace

cmd_result open_application(device_ref dev, const std::string& name,
                            uint8_t reply[open_reply_size]) {
  // Room and minimum are the same ten bytes, so success means a completely filled reply and no
  // length has to be handed back. No host handle is made here; that is left to add_app_handle.
  command_call c;
  c.data = reinterpret_cast<const uint8_t*>(name.data());
  c.data_length = name.size();
  c.out = reply;
  c.room = open_reply_size;
  c.min_reply = open_reply_size;
  return run_command(dev, cmd_open_application, c);
}

// Closes the application on the token only. Host handles are left alone, which suits
// delete_app_fingerprints, where the application was opened without one.
cmd_result close_application(device_ref dev, uint32_t app_id) {
  std::vector<uint8_t> data;
  put_be16(data, app_id);
  return run_command(dev, cmd_close_application, data);
}

cmd_result get_app_ext_info(device_ref dev, uint32_t app_id, uint8_t info[8]) {
  std::vector<uint8_t> data;
  put_be16(data, app_id);
  // Cleared first, so that the caller's array holds zeros and not leftovers if the command fails
  // before filling it.
  memset(info, 0, 8);
  size_t got = 0;
  // Every byte is read (the four single bytes and the security word): a
  // shorter reply would pass zeros off as the token's answer.
  command_call c = call_with_reply(data, info, 8, &got);
  c.min_reply = 8;
  return run_command(dev, cmd_get_app_ext_info, c);
}

ULONG collect_name_list(device_ref dev, const command_def& def, const std::vector<uint8_t>& data,
                        size_t capacity, size_t piece_room, std::vector<uint8_t>& list) {
  // Pieces gather in a local buffer and `list` is replaced only at the end, so a failure leaves it
  // as it was. Each round sends the same command with the same data and appends what comes back.
  std::vector<uint8_t> buf(capacity);
  size_t n = 0;
  more_data_bound bound;
  for (;;) {
    size_t got = 0;
    command_call c;
    c.data = data.empty() ? nullptr : data.data();
    c.data_length = data.size();
    c.out = buf.data() + n;
    // The room shrinks as the buffer fills: with a capacity of 1024 and 1000 bytes collected, the
    // next piece may bring at most 24. This keeps the write at `buf.data() + n` inside the buffer.
    c.room = std::min(piece_room, capacity - n);
    c.out_length = &got;
    // Makes 0x6A9E count as success, so cmd_ok alone does not say whether the list is complete.
    // The status word is looked at below for that, and no other command may run in between.
    c.also_ok = sw_more_data;
    cmd_result r = run_command(dev, def, c);
    // A piece that does not fit: the list is longer than it may be here.
    if (r == cmd_reply_size) return SAR_FAIL;
    if (r != cmd_ok) return status_of(r);
    n += got;
    if (state().last_status_word != sw_more_data) break;
    // More announced, but nothing more can be taken: the list would be cut.
    if (n == capacity) return SAR_FAIL;
    // Ends the loop when a token goes on announcing more but brings too little or takes too long.
    // Without it, empty pieces would never fill the buffer and the loop would not stop.
    ULONG more = bound.next(got);
    if (more != SAR_OK) return more;
  }
  // Cuts the buffer to what was received. The closing NULs added below may take the list past
  // `capacity`: 1024 bytes without a final NUL become 1026.
  buf.resize(n);
  // Names end with NUL and the list with one more; an empty list is one NUL.
  if (buf.empty()) {
    buf.push_back(0);
  } else if (buf.back() != 0) {
    // The last name lacks its own NUL, so two are added: "A" becomes 41 00 00.
    buf.push_back(0);
    buf.push_back(0);
  } else if (buf.size() >= 2 && buf[buf.size() - 2] != 0) {
    // The last name is closed but the list is not: 41 00 becomes 41 00 00. A list that already
    // ends in two NULs, or is a single NUL, stays as it is.
    buf.push_back(0);
  }
  list = std::move(buf);
  return SAR_OK;
}

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                               DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                               DWORD dwUserPinRetryCount,
                                               DWORD dwCreateFileRights,
                                               HAPPLICATION* phApplication) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = nullptr;
    app_record rec;
    if (ULONG s = prepare_record(hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                 dwUserPinRetryCount, dwCreateFileRights, phApplication, &dev, rec);
        s != SAR_OK)
      return s;
    command_call c;
    // Points into `rec` without a copy, so the PINs have no second place here that would need
    // wiping.
    c.data = rec.bytes;
    c.data_length = sizeof rec.bytes;
    cmd_result r = run_command(dev->device, cmd_create_application, c);
    if (r != cmd_ok) return status_of(r);
    // The create command brings no reply data, so the application is opened at once to get the ten
    // bytes that the handle is made from.
    uint8_t reply[open_reply_size];
    r = open_application(dev->device, app_name_of(szAppName), reply);
    if (r != cmd_ok) return status_of(r);
    *phApplication = add_app_handle(dev, reply, szAppName);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_UpdateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                               DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                               DWORD dwUserPinRetryCount,
                                               DWORD dwCreateFileRights,
                                               HAPPLICATION* phApplication) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = nullptr;
    app_record rec;
    if (ULONG s = prepare_record(hDev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                 dwUserPinRetryCount, dwCreateFileRights, phApplication, &dev, rec);
        s != SAR_OK)
      return s;
    // Opened first because the update command starts with the application's ID, which only this
    // reply gives. The same reply later serves for the handle.
    uint8_t reply[open_reply_size];
    cmd_result r = open_application(dev->device, app_name_of(szAppName), reply);
    if (r != cmd_ok) return status_of(r);
    std::vector<uint8_t> data;
    put_be16(data, app_id_of(reply));
    data.insert(data.end(), rec.bytes, rec.bytes + sizeof rec.bytes);
    r = run_command(dev->device, cmd_update_application, data);
    // This vector is a second copy of the PINs, outside the reach of the app_record destructor. It
    // is wiped before the result is tested, so a failed command leaves no copy either.
    secure_wipe(data.data(), data.size());
    if (r != cmd_ok) return status_of(r);
    *phApplication = add_app_handle(dev, reply, szAppName);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = connected_device(hDev);
    if (dev == nullptr || pulSize == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> list;
    ULONG s = collect_name_list(dev->device, cmd_enum_application, {}, app_list_capacity,
                                app_list_capacity, list);
    if (s != SAR_OK) return s;
    // The list is complete, closing NULs included, before the caller's buffer and size are handed
    // over.
    return put_output(list.data(), list.size(), reinterpret_cast<uint8_t*>(szAppName), pulSize);
  });
}

// Device authentication is checked before anything is sent, so that an
// unauthenticated caller cannot remove the application's fingerprints.
SKF_EXPORT ULONG SKF_API SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || !dev->is_connected()) return SAR_INVALIDPARAMERR;
    if (ULONG s = check_app_name(szAppName); s != SAR_OK) return s;
    if (dev->device_authenticated == 0) return SAR_INVALIDHANDLEERR;
    cmd_result r = delete_app_fingerprints(dev->device, szAppName);
    if (r != cmd_ok) return status_of(r);
    // Looked up again because several commands may have run since the first check, and the
    // deletion must not go on with a device that is no longer connected.
    dev = connected_device(hDev);
    if (dev == nullptr) return SAR_INVALIDPARAMERR;
    r = send_name(dev->device, cmd_delete_application, szAppName);
    if (r != cmd_ok) return status_of(r);
    // The host's handles go only after the token has confirmed the deletion; a failed command
    // leaves them in place.
    dev->remove_applications(app_name_of(szAppName));
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                             HAPPLICATION* phApplication) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = connected_device(hDev);
    if (dev == nullptr || phApplication == nullptr) return SAR_INVALIDPARAMERR;
    if (ULONG s = check_app_name(szAppName); s != SAR_OK) return s;
    uint8_t reply[open_reply_size];
    cmd_result r = open_application(dev->device, app_name_of(szAppName), reply);
    if (r != cmd_ok) return status_of(r);
    *phApplication = add_app_handle(dev, reply, szAppName);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_CloseApplication(HAPPLICATION hApplication) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    // The token closes first and the host's handle goes second. If the command fails, the handle
    // stays registered and the call can be repeated.
    cmd_result r = close_application(a.dev->device, static_cast<uint32_t>(a.app->app_id));
    if (r != cmd_ok) return status_of(r);
    a.dev->close_application(a.app);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_GetApplicationInfoEx(HAPPLICATION hApplication, BYTE* pbInfo0,
                                                  BYTE* pbInfo1, BYTE* pbInfo2, BYTE* pbInfo3,
                                                  ULONG* pulSecureState) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (pbInfo0 == nullptr || pbInfo1 == nullptr || pbInfo2 == nullptr || pbInfo3 == nullptr ||
        pulSecureState == nullptr)
      return SAR_INVALIDPARAMERR;
    uint8_t info[8];
    cmd_result r = get_app_ext_info(a.dev->device, static_cast<uint32_t>(a.app->app_id), info);
    // The five outputs are written only past this point, so a failed command leaves the caller's
    // variables untouched.
    if (r != cmd_ok) return status_of(r);
    *pbInfo0 = info[0];
    *pbInfo1 = info[1];
    *pbInfo2 = info[2];
    *pbInfo3 = info[3];
    uint32_t secure;
    // Copied without a byte swap, so the value depends on the host's order: 01 00 00 00 reads as 1
    // on a little-endian machine.
    memcpy(&secure, info + 4, 4);  // as it lies in the reply
    *pulSecureState = secure;
    return SAR_OK;
  });
}
