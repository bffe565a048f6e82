// Device management: listing, connecting, describing, labelling, locking,
// raw exchange and random numbers.
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/api_util.h"
#include "api/device_listing.h"
#include "api/internal.h"
#include "apdu/command.h"
#include "device/device_lock.h"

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

constexpr size_t short_info_reply = 68;
constexpr size_t family_offset = 0x80;
constexpr size_t family_room = 128;
constexpr size_t random_piece = 1024;
constexpr size_t max_device_name = 263;

int get_short_dev_info(device_ref dev, uint8_t* reply) {
  command_call c;
  c.out = reply;
  c.room = short_info_reply;
  // The name field at 32-63 is read: a shorter reply has no name.
  c.min_reply = 64;
  size_t got = 0;
  c.out_length = &got;
  memset(reply, 0, short_info_reply);
  return run_command(dev, cmd_get_short_dev_info, c);
}

uint32_t host32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void fill_devinfo(const uint8_t* r, DEVINFO* info) {
  DEVINFO d;
  memset(&d, 0, sizeof d);
  d.Version.major = r[0];
  d.Version.minor = r[1];
  memcpy(d.Manufacturer, r + 4, 64);
  memcpy(d.Issuer, r + 68, 64);
  memcpy(d.Label, r + 132, 32);
  memcpy(d.SerialNumber, r + 164, 32);
  d.HWVersion.major = r[196];
  d.HWVersion.minor = r[197];
  d.FirmwareVersion.major = r[198];
  d.FirmwareVersion.minor = r[199];
  d.AlgSymCap = host32(r + 200);
  d.AlgAsymCap = host32(r + 204);
  d.AlgHashCap = host32(r + 208);
  d.DevAuthAlgId = host32(r + 212);
  d.TotalSpace = get_be32(r + 216);
  d.FreeSpace = get_be32(r + 220);
  uint32_t buffer_size = get_be16(r + 224);
  d.MaxECCBufferSize = buffer_size - 101;
  d.MaxBufferSize = buffer_size - 32;
  memcpy(info, &d, sizeof d);
}

// "GetDevInfo" and its reply as a DEVINFO; the reply stays in `reply` for
// the fields a DEVINFO has no place for.
int read_devinfo(device_ref dev, uint8_t reply[dev_info_size], DEVINFO* info) {
  int r = get_dev_info(dev, reply);
  if (r == cmd_ok) fill_devinfo(reply, info);
  return r;
}

// Connect a device handle object: 0, 1 (no device of that name), 2 (cannot
// be opened) or a status code.
uint32_t connect(gm_sc_dev* handle) {
  device_ref dev;
  int r = channel().open_by_name(handle->device_name, &dev);
  if (r == 1 || r == 2) return static_cast<uint32_t>(r);
  handle->device = dev;
  handle->connected = 1;
  uint8_t info[dev_info_size];
  r = get_dev_info(dev, info);
  if (r != cmd_ok) return status_of(r);
  int64_t block = static_cast<int64_t>(get_be16(info + 224)) - 32;
  handle->max_block_size = static_cast<int32_t>(clamp_max_command_data_length(block));
  int32_t transfer = 0;
  if (channel().query_transfer_size(dev, &transfer) == 0) handle->transfer_size = transfer;
  state().max_command_data_length = handle->max_block_size;
  return 0;
}

}  // namespace

int get_dev_info(device_ref dev, uint8_t* reply) {
  command_call c;
  c.out = reply;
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

int read_family(device_ref dev, std::string* family) {
  uint8_t field[family_room] = {};
  command_call c;
  c.p1 = static_cast<int>(family_offset >> 8);
  c.p2 = static_cast<int>(family_offset & 0xFF);
  c.le = static_cast<int32_t>(family_room);
  c.out = field;
  c.room = family_room;
  size_t got = 0;
  c.out_length = &got;
  int r = run_command(dev, cmd_read_oem_info, c);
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
    if (ch.probe(dev) != 0) {
      d = ch.next_device(state_filter);
      continue;
    }
    std::string family;
    if (read_family(dev, &family) == cmd_ok && !family_accepted(family, state().device_string)) {
      ch.close_device(dev);
      d = ch.next_device(state_filter);
      ch.remove_device(current);
      continue;
    }
    uint8_t info[short_info_reply];
    if (get_short_dev_info(dev, info) == cmd_ok) {
      std::string name = field_text(info + 32, 32);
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
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    if (pulSize == nullptr) return sar_invalid_param;
    int found = channel().refresh(state().enumeration_string);
    channel().purge();
    if (found <= 0) {
      *pulSize = 0;
      return sar_ok;
    }
    if (szNameList == nullptr) {
      *pulSize = static_cast<ULONG>(32 * found + 2);
      return sar_ok;
    }
    std::vector<char> list(4096, '\0');
    size_t n = list_devices(device_initial, list.data(), list.size() - 1);
    if (n > 0) ++n;  // the list's closing NUL
    if (*pulSize < n) {
      *pulSize = static_cast<ULONG>(n);
      return sar_buffer_too_small;
    }
    *pulSize = static_cast<ULONG>(n);
    if (n > 0) memcpy(szNameList, list.data(), n);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    if (szName == nullptr || szName[0] == '\0' || phDev == nullptr) return sar_invalid_param;
    if (bounded_strlen(szName, max_device_name) > max_device_name) return sar_invalid_param;
    auto handle = std::make_unique<gm_sc_dev>(szName);
    uint32_t r = connect(handle.get());
    if (r == 1) {
      int found = channel().refresh(state().enumeration_string);
      channel().purge();
      if (found > 0) {
        char scratch[4096];
        list_devices(device_initial, scratch, sizeof scratch);
        r = connect(handle.get());
      }
    }
    if (r == 1 || r == 2) return sar_device_removed;
    if (r != 0) return r;
    gm_sc_dev* added = registry().add_device(std::move(handle));
    *phDev = handle_from_value(added->handle_value);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_DisConnectDev(DEVHANDLE hDev) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr) return sar_invalid_param;
    registry().disconnect(dev);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    if (szDevName == nullptr || pulDevState == nullptr) return sar_invalid_param;
    ULONG st = 0;
    device_base* d = channel().find_by_name(szDevName);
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
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pDevInfo == nullptr) return sar_invalid_param;
    uint8_t reply[dev_info_size];
    DEVINFO info;
    int r = read_devinfo(dev->device, reply, &info);
    if (r != cmd_ok) return status_of(r);
    if (get_be16(reply + 226) & 0x0002) info.AlgHashCap |= 0x80080000u;
    memcpy(pDevInfo, &info, sizeof info);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API VKF_GetDeviceCaps(DEVHANDLE hDev, DEVINFO* pDevInfo, ULONG* pulCaps2,
                                           ULONG* pulCaps) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pDevInfo == nullptr || pulCaps2 == nullptr || pulCaps == nullptr)
      return sar_invalid_param;
    uint8_t reply[dev_info_size];
    DEVINFO info;
    int r = read_devinfo(dev->device, reply, &info);
    if (r != cmd_ok) return status_of(r);
    memcpy(pDevInfo, &info, sizeof info);
    *pulCaps2 = get_be16(reply + 228);
    *pulCaps = get_be16(reply + 226);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || szLabel == nullptr) return sar_invalid_param;
    size_t n = bounded_strlen(szLabel, 32);
    if (n >= 32) return sar_invalid_param;
    command_call c;
    c.data = reinterpret_cast<const uint8_t*>(szLabel);
    c.data_length = n;  // an empty label cannot be encoded: 0x00008001
    return status_of(run_command(dev->device, cmd_set_label, c));
  });
}

SKF_EXPORT ULONG SKF_API SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
  return guarded([&]() -> ULONG {
    std::string lock_name;
    {
      SKF_API_FRAME();
      gm_sc_dev* dev = registry().find_device(hDev);
      if (dev == nullptr) return sar_ok;
      if (!channel().present(dev->device)) return sar_device_removed;
      lock_name = dev->device.ptr->transaction_lock_full_name();
    }
    // The wait happens without the API mutex, so it must not touch the device
    // object (another thread may purge it meanwhile): it uses a process-wide
    // mutex object of the same name.
    platform::named_mutex* m = shared_named_mutex(lock_name);
    if (m == nullptr) return sar_fail;
    platform::wait_result w = m->wait(ulTimeOut);
    return (w == platform::wait_result::acquired || w == platform::wait_result::abandoned)
               ? sar_ok
               : sar_fail;
  });
}

SKF_EXPORT ULONG SKF_API SKF_UnlockDev(DEVHANDLE hDev) {
  return guarded([&]() -> ULONG {
    std::string lock_name;
    {
      SKF_API_FRAME();
      gm_sc_dev* dev = registry().find_device(hDev);
      if (dev == nullptr || !channel().present(dev->device)) return sar_ok;
      lock_name = dev->device.ptr->transaction_lock_full_name();
    }
    if (platform::named_mutex* m = shared_named_mutex(lock_name)) {
      m->release();
      platform::yield();
    }
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen,
                                      BYTE* pbData, ULONG* pulDataLen) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr) return sar_invalid_param;
    if (pbCommand == nullptr || ulCommandLen == 0 || pbData == nullptr || pulDataLen == nullptr)
      return sar_invalid_param;
    size_t length = *pulDataLen;
    if (channel().transmit_raw(dev->device, pbCommand, ulCommandLen, pbData, &length) != 0) {
      state().last_status_word = sw_send_failed;
      return sw_send_failed;
    }
    *pulDataLen = static_cast<ULONG>(length);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (pbRandom == nullptr || dev == nullptr) return sar_invalid_param;
    std::vector<uint8_t> work(ulRandomLen);
    size_t done = 0;
    while (done < ulRandomLen) {
      size_t piece = std::min<size_t>(random_piece, ulRandomLen - done);
      command_call c;
      c.le = static_cast<int32_t>(piece);
      c.out = work.data() + done;
      c.room = piece;
      // Every piece must deliver exactly what was asked.
      c.min_reply = piece;
      int r = run_command(dev->device, cmd_gen_random, c);
      if (r != cmd_ok) return status_of(r);
      done += piece;
    }
    if (ulRandomLen > 0) memcpy(pbRandom, work.data(), ulRandomLen);
    std::fill(work.begin(), work.end(), 0);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API VKF_GetRawHWSN(DEVHANDLE hDev, BYTE* pbData, ULONG* pulLen) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pulLen == nullptr) return sar_invalid_param;
    uint8_t reply[256];
    size_t got = 0;
    command_call c;
    c.out = reply;
    c.room = sizeof reply;
    c.out_length = &got;
    int r = run_command(dev->device, cmd_get_raw_hwsn, c);
    if (r != cmd_ok) return status_of(r);
    if (pbData == nullptr) {
      *pulLen = static_cast<ULONG>(got);
      return sar_ok;
    }
    if (*pulLen < got) {
      *pulLen = static_cast<ULONG>(got);
      return sar_buffer_too_small;
    }
    *pulLen = static_cast<ULONG>(got);
    if (got > 0) memcpy(pbData, reply, got);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API VKF_WriteOemInfo(DEVHANDLE hDev, ULONG ulOffset, ULONG ulLength,
                                          BYTE* pbData) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr) return sar_invalid_param;
    // The offset travels in 16 bits: a range past the area would wrap onto
    // its start (the family field among it).
    if (static_cast<uint64_t>(ulOffset) + ulLength > 0x10000) return sar_invalid_param;
    if (ulLength > 0 && pbData == nullptr) return sar_invalid_param;
    const size_t piece = channel().max_data_for(dev->device, 0);
    size_t done = 0;
    while (done < ulLength) {
      size_t n = std::min(piece, static_cast<size_t>(ulLength) - done);
      size_t offset = ulOffset + done;
      command_call c;
      c.p1 = static_cast<int>((offset >> 8) & 0xFF);
      c.p2 = static_cast<int>(offset & 0xFF);
      c.data = pbData + done;
      c.data_length = n;
      int r = run_command(dev->device, cmd_write_oem_info, c);
      if (r != cmd_ok) return status_of(r);
      done += n;
    }
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API VKF_AddConnectedDev(LPSTR szName, HANDLE hDevice, DEVHANDLE* phDev) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    if (szName == nullptr || szName[0] == '\0' || phDev == nullptr) return sar_invalid_param;
    if (bounded_strlen(szName, max_device_name) > max_device_name) return sar_invalid_param;
    auto handle = std::make_unique<gm_sc_dev>(szName);
    device_base* d = channel().attach(szName, reinterpret_cast<intptr_t>(hDevice));
    if (d == nullptr) return sar_fail;
    device_ref dev = command_channel::ref_of(d);
    handle->device = dev;
    handle->connected = 1;
    uint8_t info[short_info_reply];
    int r = get_short_dev_info(dev, info);
    if (r == cmd_status && state().last_status_word == 0x6F00) {
      memset(info, 0, sizeof info);
    } else if (r != cmd_ok) {
      uint32_t status = status_of(r);
      channel().remove_device(d);
      return status;
    }
    handle->max_block_size = default_max_command_data_length;
    state().max_command_data_length = default_max_command_data_length;
    channel().set_device_name(dev, field_text(info + 32, 32));
    std::string family;
    r = read_family(dev, &family);
    if (r == cmd_exchange_failed || r == cmd_reply_size) {
      channel().remove_device(d);
      return sar_fail;
    }
    if (r == cmd_ok && !family_accepted(family, state().device_string)) {
      channel().close_device(dev);
      channel().remove_device(d);
      return sar_fail;
    }
    gm_sc_dev* added = registry().add_device(std::move(handle));
    *phDev = handle_from_value(added->handle_value);
    return sar_ok;
  });
}
