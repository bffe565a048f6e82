// Command functions and helpers of the application, PIN and container
// families that other families use too (the reserved application and
// container of the PIN MAC, the container type of key import, container
// names for fingerprints, the security state for signing, the PIN-retry
// rule of every PIN command).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apdu/command.h"
#include "core/device_ref.h"
#include "skf/skf.h"

namespace skf {

inline constexpr size_t open_reply_size = 10;
inline constexpr size_t app_name_field = 32;
inline constexpr size_t container_info_size = 11;
// Command data of a name command: app ID plus at most this many name bytes.
inline constexpr size_t container_name_room = 126;

// "OpenApplication": the 10-byte reply (shorter or longer gives 3).
cmd_result open_application(device_ref dev, const std::string& name,
                            uint8_t reply[open_reply_size]);
// "CloseApplication".
cmd_result close_application(device_ref dev, uint32_t app_id);
// "GetAppExtenedInfo": the 8 bytes into info (any other length gives 3).
cmd_result get_app_ext_info(device_ref dev, uint32_t app_id, uint8_t info[8]);

// "OpenContainer": the 2-byte container ID.
cmd_result open_container(device_ref dev, uint32_t app_id, const std::string& name,
                          uint32_t* container_id);

// The "GetContainerInfo" reply; numbers big-endian.
struct container_info_record {
  uint8_t type;
  uint8_t value1[4];
  uint8_t value2[4];
  uint8_t byte9;
  uint8_t byte10;
};
static_assert(sizeof(container_info_record) == container_info_size,
              "GetContainerInfo reply layout");

struct container_info {
  uint8_t type = 0;
  uint32_t value1 = 0;  // bytes 1-4, big-endian on the wire
  uint32_t value2 = 0;  // bytes 5-8
  uint8_t byte9 = 0;
  uint8_t byte10 = 0;
};
// "GetContainerInfo" by name: exactly 11 reply bytes.
cmd_result get_container_info(device_ref dev, uint32_t app_id, const std::string& name,
                              container_info* info);
// "GetContainerName": the name bytes into out when they fit `room`; the
// reply length into *length in every case of a successful exchange.
cmd_result get_container_name(device_ref dev, uint32_t app_id, uint32_t container_id, uint8_t* out,
                              size_t room, size_t* length);

// The status of a failed PIN command: *retry_count 0, then for status word
// 0x63Cx *retry_count x and SAR_PIN_INCORRECT (x > 0) or SAR_PIN_LOCKED
// (x = 0); otherwise the mapped status. retry_count may be null.
ULONG pin_failure_status(cmd_result result, ULONG* retry_count);

// Fetches the 8-byte challenge and sends "VerifyPin" with the cryptogram of
// the PIN's verify key, as SKF_VerifyPIN does: the command result (0 ok;
// last_status_word tells the rest). pin is at most 32 characters.
cmd_result verify_pin_with_text(device_ref dev, uint32_t app_id, uint32_t pin_type, const char* pin,
                                size_t pin_length);

// Collects a name list that the token delivers in pieces ended by 0x6A9E
// into at most `capacity` bytes, each command taking at most `piece_room`
// bytes. The result always ends with the list's closing NULs. Returns
// SAR_OK or the failure status: the mapped status of a failed command,
// SAR_FAIL when the list does not fit the capacity or the continued replies
// bring too little (more_data_bound), SAR_TIMEOUTERR when they take too long.
ULONG collect_name_list(device_ref dev, const command_def& def, const std::vector<uint8_t>& data,
                        size_t capacity, size_t piece_room, std::vector<uint8_t>& list);

}  // namespace skf
