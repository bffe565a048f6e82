// What the command tests of the token's key families share: big-endian
// fields and their concatenation, and an application placed straight into
// the token's state (both PINs "12345678", containers "C<id>").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "vtoken/app_model.h"
#include "vtoken/bytes.h"
#include "vtoken/token.h"

namespace vt_test {

inline vtoken::bytes be16b(uint32_t v) {
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline vtoken::bytes be32b(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline vtoken::bytes cat(std::initializer_list<vtoken::bytes> parts) {
  vtoken::bytes out;
  for (const vtoken::bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Application `id` named "APP", admin and user PIN "12345678", with empty
// containers "C<id>" of the given IDs.
inline vtoken::application_record seed_app(uint16_t id, std::initializer_list<uint16_t> containers) {
  vtoken::application_record a;
  a.id = id;
  a.name = "APP";
  const uint8_t pin[] = "12345678";
  vtoken::apps::set_pin(a.admin_pin, pin, 8);
  vtoken::apps::set_pin(a.user_pin, pin, 8);
  for (uint16_t c_id : containers) {
    vtoken::container_record c;
    c.id = c_id;
    c.name = "C" + std::to_string(c_id);
    a.containers.push_back(c);
  }
  return a;
}

// Adds `a` to the token's applications with the IDs the token hands out
// next, and writes the state.
inline void install_app(vtoken::token& t, vtoken::application_record a, uint16_t next_app_id,
                        uint16_t next_container_id) {
  vtoken::apps::state(t).apps.push_back(std::move(a));
  vtoken::apps::state(t).next_app_id = next_app_id;
  vtoken::apps::state(t).next_container_id = next_container_id;
  vtoken::apps::commit(t);
}

}  // namespace vt_test
