// Device management: listing, connecting, describing, labelling, locking,
// raw exchange and random numbers.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "apdu/command.h"
#include "api/api_util.h"
#include "api/device_listing.h"
#include "api/export.h"
#include "api/internal.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

constexpr command_def cmd_get_dev_info{"GetDevInfo", case2_ext, 0x80, 0x04, 0x00, 0x00};
constexpr command_def cmd_get_short_dev_info{"GetShortDevInfo", case2_ext, 0x80, 0x04, 0x01, 0x00};
constexpr command_def cmd_set_label{"SetLabel", case3_ext, 0x80, 0x02, 0x00, 0x00};
constexpr command_def cmd_gen_random{"GenRandom", case2_ext, 0x80, 0x50, 0x00, 0x00};
constexpr command_def cmd_get_fs_max_cap{"GetFSMaxCap", case2_ext, 0xC0, 0x02, 0x00, 0x00, 4};
constexpr command_def cmd_get_raw_hwsn{"GetRawHWSN", case2_ext, 0xC0, 0x04, 0x00, 0x00};
constexpr command_def cmd_read_oem_info{"ReadOemInfo", case2_ext, 0xC0, 0x0A};
constexpr command_def cmd_write_oem_info{"WriteOemInfo", case3_ext, 0xC0, 0x0C};

// The short device information record of "GetShortDevInfo".
struct short_dev_info_record {
  uint8_t reserved[32];
  uint8_t name[32];  // the token's device name, NUL-padded
  uint8_t reserved2[4];
};
constexpr size_t short_info_reply = 68;
static_assert(sizeof(short_dev_info_record) == short_info_reply, "GetShortDevInfo record layout");
constexpr size_t family_offset = 0x80;
constexpr size_t family_room = 128;
constexpr size_t random_piece = 1024;
constexpr size_t max_device_name = 263;

cmd_result get_short_dev_info(device_ref dev, short_dev_info_record* reply) {
  command_call c;
  c.out = reinterpret_cast<uint8_t*>(reply);
  c.room = sizeof *reply;
  // The name field is read: a shorter reply has no name.
  c.min_reply = offsetof(short_dev_info_record, name) + sizeof reply->name;
  size_t got = 0;
  c.out_length = &got;
  memset(reply, 0, sizeof *reply);
  return run_command(dev, cmd_get_short_dev_info, c);
}

uint32_t host32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void fill_devinfo(const dev_info_record& r, DEVINFO* info) {
  DEVINFO d;
  memset(&d, 0, sizeof d);
  d.Version.major = r.version[0];
  d.Version.minor = r.version[1];
  memcpy(d.Manufacturer, r.manufacturer, sizeof d.Manufacturer);
  memcpy(d.Issuer, r.issuer, sizeof d.Issuer);
  memcpy(d.Label, r.label, sizeof d.Label);
  memcpy(d.SerialNumber, r.serial_number, sizeof d.SerialNumber);
  d.HWVersion.major = r.hw_version[0];
  d.HWVersion.minor = r.hw_version[1];
  d.FirmwareVersion.major = r.firmware_version[0];
  d.FirmwareVersion.minor = r.firmware_version[1];
  d.AlgSymCap = host32(r.alg_sym_cap);
  d.AlgAsymCap = host32(r.alg_asym_cap);
  d.AlgHashCap = host32(r.alg_hash_cap);
  d.DevAuthAlgId = host32(r.dev_auth_alg_id);
  d.TotalSpace = get_be32(r.total_space);
  d.FreeSpace = get_be32(r.free_space);
  // The limits the library works with: the token's buffer size less 32,
  // clamped to the sane range, and the SM2 data that fits beside the 69
  // bytes of an SM2 command's own fields (the buffer size less 101). A
  // buffer size below those never wraps round to some 4 x 10^9.
  const size_t block = clamp_max_command_data_length(
      static_cast<int64_t>(get_be16(r.buffer_size)) - static_cast<int64_t>(token_buffer_reserve));
  constexpr size_t ecc_fields = 101 - token_buffer_reserve;
  d.MaxBufferSize = static_cast<ULONG>(block);
  d.MaxECCBufferSize = static_cast<ULONG>(block > ecc_fields ? block - ecc_fields : 0);
  memcpy(info, &d, sizeof d);
}

// "GetDevInfo" and its reply as a DEVINFO; the record stays in `reply` for
// the fields a DEVINFO has no place for.
cmd_result read_devinfo(device_ref dev, dev_info_record* reply, DEVINFO* info) {
  cmd_result r = get_dev_info(dev, reply);
  if (r == cmd_ok) fill_devinfo(*reply, info);
  return r;
}

// Opens the device a handle object names and binds the handle to it.
open_device_result open_for_handle(gm_sc_dev* handle) {
  device_ref dev;
  open_device_result r = channel().open_by_name(handle->device_name, &dev);
  if (r != open_device_result::ok) return r;
  handle->device = dev;
  handle->connected = 1;
  return r;
}

// Reads the limits of a freshly opened device into its handle and the
// device object: the status of "GetDevInfo".
ULONG read_device_limits(gm_sc_dev* handle) {
  dev_info_record info;
  cmd_result r = get_dev_info(handle->device, &info);
  if (r != cmd_ok) return status_of(r);
  int64_t block = static_cast<int64_t>(get_be16(info.buffer_size)) -
                  static_cast<int64_t>(token_buffer_reserve);
  handle->max_block_size = static_cast<int32_t>(clamp_max_command_data_length(block));
  int32_t transfer = 0;
  if (channel().query_transfer_size(handle->device, &transfer) == 0)
    handle->transfer_size = transfer;
  channel().set_command_data_length(handle->device, static_cast<size_t>(handle->max_block_size));
  return SAR_OK;
}

// Scans for tokens and reads their names, for a call that names a token
// not in the list: whether any token was found.
bool rescan_and_list() {
  int found = channel().refresh(state().enumeration_string);
  channel().purge();
  if (found <= 0) return false;
  char scratch[4096];
  list_devices(device_initial, scratch, sizeof scratch);
  return true;
}

}  // namespace

cmd_result gen_random(device_ref dev, uint8_t* out, size_t n, size_t* filled) {
  if (filled) *filled = 0;
  return for_each_piece(n, random_piece, [&](size_t at, size_t len, bool) {
    command_call c;
    c.le = static_cast<int32_t>(len);
    c.out = out + at;
    c.room = len;
    c.min_reply = len;
    cmd_result r = run_command(dev, cmd_gen_random, c);
    if (r == cmd_ok && filled) *filled = at + len;
    return r;
  });
}

cmd_result get_dev_info(device_ref dev, dev_info_record* info) {
  command_call c;
  c.out = reinterpret_cast<uint8_t*>(info);
  c.room = dev_info_size;
  c.min_reply = dev_info_size;
  return run_command(dev, cmd_get_dev_info, c);
}

bool family_accepted(const std::string& family, const char* device_string) {
  if (family.empty()) return true;
  std::string ds(device_string);
  if (ds == "*") return true;
  size_t start = 0;
  for (int i = 0; i < 5 && start <= ds.size(); ++i) {
    size_t comma = ds.find(',', start);
    std::string name = ds.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name.size() > 31) name.resize(31);
    if (name == family) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

cmd_result read_family(device_ref dev, std::string* family) {
  uint8_t field[family_room] = {};
  command_call c;
  c.p1 = static_cast<int>(family_offset >> 8);
  c.p2 = static_cast<int>(family_offset & 0xFF);
  c.le = static_cast<int32_t>(family_room);
  c.out = field;
  c.room = family_room;
  size_t got = 0;
  c.out_length = &got;
  cmd_result r = run_command(dev, cmd_read_oem_info, c);
  if (r != cmd_ok) return r;
  // An erased field (first byte 0xFF) names no family.
  *family = field[0] == 0xFF ? std::string() : field_text(field, got);
  return cmd_ok;
}

size_t list_devices(int state_filter, char* out, size_t room) {
  size_t written = 0;
  command_channel& ch = channel();
  device_base* d = ch.first_device(state_filter);
  while (d != nullptr) {
    device_base* current = d;
    device_ref dev = command_channel::ref_of(current);
    d = nullptr;
    if (ch.probe(dev) != open_device_result::ok) {
      d = ch.next_device(state_filter);
      continue;
    }
    std::string family;
    ch.set_exchange_limit(dev, listing_probe_ms);
    const cmd_result probed = read_family(dev, &family);
    ch.set_exchange_limit(dev, 0);
    if (probed == cmd_exchange_failed) {
      // No answer: the token is not listed this time.
      d = ch.next_device(state_filter);
      continue;
    }
    if (probed == cmd_ok && !family_accepted(family, state().device_string)) {
      ch.close_device(dev);
      d = ch.next_device(state_filter);
      ch.remove_device(current);
      continue;
    }
    short_dev_info_record info;
    if (get_short_dev_info(dev, &info) == cmd_ok) {
      std::string name = field_text(info.name, sizeof info.name);
      // A token without a name is left out: an empty string would end the
      // list and hide the tokens after it (and no name could connect it).
      if (name.empty()) {
        d = ch.next_device(state_filter);
        continue;
      }
      ch.set_device_name(dev, name);
      if (written + name.size() + 1 <= room) {
        memcpy(out + written, name.data(), name.size());
        out[written + name.size()] = '\0';
        written += name.size() + 1;
      }
    }
    d = ch.next_device(state_filter);
  }
  return written;
}

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
  (void)bPresent;  // only present tokens are ever found
  return api_call([&]() -> ULONG {
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    int found = channel().refresh(state().enumeration_string);
    channel().purge();
    if (found <= 0) {
      *pulSize = 0;
      return SAR_OK;
    }
    // The size query lists the names too: its answer is the exact size the
    // list takes (names of up to 32 bytes and their NULs, and the closing
    // NUL), so that the second call of the usual pattern fits.
    std::vector<char> list(4096, '\0');
    size_t n = list_devices(device_initial, list.data(), list.size() - 1);
    if (n > 0) ++n;  // the list's closing NUL
    return put_output(list.data(), n, reinterpret_cast<BYTE*>(szNameList), pulSize);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  return api_call([&]() -> ULONG {
    if (szName == nullptr || szName[0] == '\0' || phDev == nullptr) return SAR_INVALIDPARAMERR;
    if (bounded_strlen(szName, max_device_name) > max_device_name) return SAR_INVALIDPARAMERR;
    auto handle = std::make_unique<gm_sc_dev>(szName);
    open_device_result opened = open_for_handle(handle.get());
    if (opened == open_device_result::not_listed && rescan_and_list())
      opened = open_for_handle(handle.get());
    if (opened != open_device_result::ok) return SAR_DEVICE_REMOVED;
    ULONG st = read_device_limits(handle.get());
    if (st != SAR_OK) return st;
    gm_sc_dev* added = registry().add_device(std::move(handle));
    *phDev = handle_from_value(added->handle_value);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_DisConnectDev(DEVHANDLE hDev) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr) return SAR_INVALIDPARAMERR;
    registry().disconnect(dev);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  return api_call([&]() -> ULONG {
    if (szDevName == nullptr || pulDevState == nullptr) return SAR_INVALIDPARAMERR;
    // The name is read no further than the longest device name.
    if (bounded_strlen(szDevName, max_device_name) > max_device_name) return SAR_INVALIDPARAMERR;
    ULONG st = 0;
    device_base* d = channel().find_by_name(szDevName);
    if (d == nullptr) {
      // A name not known yet (no listing since the token was plugged in, or
      // none at all in this process): scan, as SKF_ConnectDev does.
      rescan_and_list();
      d = channel().find_by_name(szDevName);
    }
    if (d != nullptr) {
      // At least four bytes; the token may add more behind them.
      uint8_t reply[256] = {};
      size_t got = 0;
      command_call c;
      c.out = reply;
      c.room = sizeof reply;
      c.min_reply = 4;
      c.out_length = &got;
      if (run_command(command_channel::ref_of(d), cmd_get_fs_max_cap, c) == cmd_ok &&
          get_be32(reply) != 0)
        st = 1;
    }
    *pulDevState = st;
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pDevInfo == nullptr) return SAR_INVALIDPARAMERR;
    dev_info_record reply;
    DEVINFO info;
    cmd_result r = read_devinfo(dev->device, &reply, &info);
    if (r != cmd_ok) return status_of(r);
    if (get_be16(reply.caps) & cap_fingerprint) info.AlgHashCap |= 0x80080000u;
    memcpy(pDevInfo, &info, sizeof info);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API VKF_GetDeviceCaps(DEVHANDLE hDev, DEVINFO* pDevInfo, ULONG* pulCaps2,
                                           ULONG* pulCaps) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pDevInfo == nullptr || pulCaps2 == nullptr || pulCaps == nullptr)
      return SAR_INVALIDPARAMERR;
    dev_info_record reply;
    DEVINFO info;
    cmd_result r = read_devinfo(dev->device, &reply, &info);
    if (r != cmd_ok) return status_of(r);
    memcpy(pDevInfo, &info, sizeof info);
    *pulCaps2 = get_be16(reply.caps2);
    *pulCaps = get_be16(reply.caps);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || szLabel == nullptr) return SAR_INVALIDPARAMERR;
    size_t n = bounded_strlen(szLabel, 32);
    if (n >= 32) return SAR_INVALIDPARAMERR;
    command_call c;
    c.data = reinterpret_cast<const uint8_t*>(szLabel);
    c.data_length = n;  // an empty label cannot be encoded: 0x00008001
    return status_of(run_command(dev->device, cmd_set_label, c));
  });
}

SKF_EXPORT ULONG SKF_API SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  return api_call_without_lock([&]() -> ULONG {
    std::string lock_name;
    ULONG st = api_call([&]() -> ULONG {
      gm_sc_dev* dev = registry().find_device(hDev);
      if (dev == nullptr) return SAR_INVALIDHANDLEERR;
      lock_name = channel().transaction_lock_name(dev->device);
      if (lock_name.empty()) return SAR_DEVICE_REMOVED;
      dev->transaction_lock_name = lock_name;
      return SAR_OK;
    });
    if (st != SAR_OK) return st;
    // The wait happens without the API mutex, so it goes by the lock's name
    // and never touches the device object (another thread may purge it
    // meanwhile).
    return command_channel::wait_transaction_lock(lock_name, ulTimeOut) == lock_result::acquired
               ? SAR_OK
               : SAR_FAIL;
  });
}

SKF_EXPORT ULONG SKF_API SKF_UnlockDev(DEVHANDLE hDev) {
  return api_call_without_lock([&]() -> ULONG {
    std::string lock_name;
    ULONG st = api_call([&]() -> ULONG {
      gm_sc_dev* dev = registry().find_device(hDev);
      if (dev == nullptr) return SAR_INVALIDHANDLEERR;
      // The name SKF_LockDev took, which stays valid when the device has
      // been purged meanwhile; else the device's own.
      lock_name = dev->transaction_lock_name.empty()
                      ? channel().transaction_lock_name(dev->device)
                      : dev->transaction_lock_name;
      return SAR_OK;
    });
    if (st != SAR_OK) return st;
    if (!lock_name.empty()) command_channel::release_transaction_lock(lock_name);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen,
                                      BYTE* pbData, ULONG* pulDataLen) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr) return SAR_INVALIDPARAMERR;
    if (pbCommand == nullptr || ulCommandLen == 0 || pbData == nullptr || pulDataLen == nullptr)
      return SAR_INVALIDPARAMERR;
    // The reply is taken whole, so that a caller's room below it gets its
    // length with SAR_BUFFER_TOO_SMALL.
    std::vector<uint8_t> reply(channel_reply_room);
    size_t length = reply.size();
    if (channel().transmit_raw(dev->device, pbCommand, ulCommandLen, reply.data(), &length) != 0) {
      state().last_status_word = sw_send_failed;
      return sw_send_failed;
    }
    ULONG st = put_output(reply.data(), length, pbData, pulDataLen);
    secure_wipe(reply.data(), reply.size());  // raw replies may carry anything
    return st;
  });
}

SKF_EXPORT ULONG SKF_API SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (pbRandom == nullptr || dev == nullptr) return SAR_INVALIDPARAMERR;
    // The pieces go straight into the caller's buffer (no work buffer of
    // the whole length); after a failure the pieces that came are wiped.
    size_t filled = 0;
    cmd_result r = gen_random(dev->device, pbRandom, ulRandomLen, &filled);
    if (r != cmd_ok && filled > 0) memset(pbRandom, 0, filled);
    return status_of(r);
  });
}

SKF_EXPORT ULONG SKF_API VKF_GetRawHWSN(DEVHANDLE hDev, BYTE* pbData, ULONG* pulLen) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pulLen == nullptr) return SAR_INVALIDPARAMERR;
    uint8_t reply[256];
    size_t got = 0;
    command_call c;
    c.out = reply;
    c.room = sizeof reply;
    c.out_length = &got;
    cmd_result r = run_command(dev->device, cmd_get_raw_hwsn, c);
    if (r != cmd_ok) return status_of(r);
    return put_output(reply, got, pbData, pulLen);
  });
}

SKF_EXPORT ULONG SKF_API VKF_WriteOemInfo(DEVHANDLE hDev, ULONG ulOffset, ULONG ulLength,
                                          BYTE* pbData) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr) return SAR_INVALIDPARAMERR;
    // The offset travels in 16 bits: a range past the area would wrap onto
    // its start (the family field among it).
    if (static_cast<uint64_t>(ulOffset) + ulLength > 0x10000) return SAR_INVALIDPARAMERR;
    if (ulLength > 0 && pbData == nullptr) return SAR_INVALIDPARAMERR;
    const size_t piece = channel().max_data_for(dev->device, 0);
    return status_of(for_each_piece(ulLength, piece, [&](size_t at, size_t n, bool) {
      const size_t offset = ulOffset + at;
      command_call c;
      c.p1 = static_cast<int>((offset >> 8) & 0xFF);
      c.p2 = static_cast<int>(offset & 0xFF);
      c.data = pbData + at;
      c.data_length = n;
      return run_command(dev->device, cmd_write_oem_info, c);
    }));
  });
}

SKF_EXPORT ULONG SKF_API VKF_AddConnectedDev(LPSTR szName, HANDLE hDevice, DEVHANDLE* phDev) {
  return api_call([&]() -> ULONG {
    if (szName == nullptr || szName[0] == '\0' || phDev == nullptr) return SAR_INVALIDPARAMERR;
    if (bounded_strlen(szName, max_device_name) > max_device_name) return SAR_INVALIDPARAMERR;
    auto handle = std::make_unique<gm_sc_dev>(szName);
    device_base* d = channel().attach(szName, reinterpret_cast<intptr_t>(hDevice));
    if (d == nullptr) return SAR_FAIL;
    device_ref dev = command_channel::ref_of(d);
    handle->device = dev;
    handle->connected = 1;
    short_dev_info_record info;
    cmd_result r = get_short_dev_info(dev, &info);
    if (r == cmd_status && state().last_status_word == 0x6F00) {
      memset(&info, 0, sizeof info);
    } else if (r != cmd_ok) {
      uint32_t status = status_of(r);
      channel().remove_device(d);
      return status;
    }
    handle->max_block_size = default_max_command_data_length;
    channel().set_command_data_length(dev, default_max_command_data_length);
    channel().set_device_name(dev, field_text(info.name, sizeof info.name));
    std::string family;
    r = read_family(dev, &family);
    if (r == cmd_exchange_failed || r == cmd_reply_size) {
      channel().remove_device(d);
      return SAR_FAIL;
    }
    if (r == cmd_ok && !family_accepted(family, state().device_string)) {
      channel().close_device(dev);
      channel().remove_device(d);
      return SAR_FAIL;
    }
    gm_sc_dev* added = registry().add_device(std::move(handle));
    *phDev = handle_from_value(added->handle_value);
    return SAR_OK;
  });
}
