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
cmd_result destroy_session_key(device_ref dev, uint32_t app_id, uint32_t container_id,
                               uint32_t key_id);

// The device information record of "GetDevInfo". The algorithm capability
// words come in host order, every other number big-endian.
struct dev_info_record {
  uint8_t version[2];  // major, minor
  uint8_t reserved[2];
  uint8_t manufacturer[64];
  uint8_t issuer[64];
  uint8_t label[32];
  uint8_t serial_number[32];
  uint8_t hw_version[2];
  uint8_t firmware_version[2];
  uint8_t alg_sym_cap[4];
  uint8_t alg_asym_cap[4];
  uint8_t alg_hash_cap[4];
  uint8_t dev_auth_alg_id[4];
  uint8_t total_space[4];
  uint8_t free_space[4];
  uint8_t buffer_size[2];  // the token's command buffer
  uint8_t caps[2];         // capability bits (cap_fingerprint, ...)
  uint8_t caps2[2];
  uint8_t reserved2[58];
};
inline constexpr size_t dev_info_size = 288;
static_assert(sizeof(dev_info_record) == dev_info_size, "GetDevInfo record layout");

// Capability bit: the token has a fingerprint sensor.
inline constexpr uint32_t cap_fingerprint = 0x0002;

// "GetDevInfo": the device information record, exactly dev_info_size bytes
// (a shorter reply gives cmd_reply_size).
cmd_result get_dev_info(device_ref dev, dev_info_record* info);

// "GenRandom": n random bytes into out, asked for in pieces of at most
// 1024 bytes, each of which must bring exactly what was asked; *filled
// (when given) is the length of the pieces that arrived.
cmd_result gen_random(device_ref dev, uint8_t* out, size_t n, size_t* filled = nullptr);

}  // namespace skf
