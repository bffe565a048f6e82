// Device authentication: the token's device authentication key ("DAUT"
// section) and the per-connection authenticated state.
#pragma once

#include <cstdint>

#include "vtoken/bytes.h"
#include "vtoken/model.h"

namespace vtoken {

class token;

inline constexpr size_t dev_auth_key_size = 16;
// The factory default of this token family: the 16 ASCII bytes
// "1234567812345678". A default to change (skf-vtoken --auth-key), never a
// secret of the host side.
inline const bytes default_dev_auth_key = {'1', '2', '3', '4', '5', '6', '7', '8',
                                           '1', '2', '3', '4', '5', '6', '7', '8'};
inline constexpr uint8_t dev_auth_max_retries = 10;

struct dev_auth_state : family_state {
  bytes key = default_dev_auth_key;
  uint8_t retries_left = dev_auth_max_retries;

  uint16_t version() const override { return 1; }
  void save(store_writer& w) const override;
  void load(store_reader& r, uint16_t version) override;
};

namespace devauth {
inline constexpr const char* tag = "DAUT";
// Installs a new 16-byte key and gives the retry counter its full count
// back (persisted). Throws std::invalid_argument for another length.
void set_key(token& t, const bytes& key);
// Tries left before "DevAuth" is blocked.
uint8_t retries_left(token& t);
}  // namespace devauth

}  // namespace vtoken
