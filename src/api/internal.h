// Command functions that several API families share.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vector>

#include "apdu/command.h"
#include "core/device_ref.h"

namespace skf {

// "DestroySessionKey": frees one key slot (app 0xFFFF, container 0xFFFF,
// key 0: every session-key slot of the token).
int destroy_session_key(device_ref dev, uint32_t app_id, uint32_t container_id, uint32_t key_id);

// "GetDevInfo": the device information record, exactly dev_info_size bytes
// into reply (a shorter reply gives 3).
inline constexpr size_t dev_info_size = 288;
int get_dev_info(device_ref dev, uint8_t* reply);

// Sends a command in chained pieces (a private key, a certificate): first
// `def` with `header` as its data and the chaining bit set, then the payload
// cut into pieces of the device's maximum command data length, each with the
// chaining bit but the last. The first failing piece ends the sequence with
// its result.
int send_chained(device_ref dev, const command_def& def, int p1, const std::vector<uint8_t>& header,
                 const uint8_t* payload, size_t length);

}  // namespace skf
