/*
 * Hashes a PIN from a zero-filled stack buffer and keeps the first 16 digest bytes as the key; the
 * form decides how many PIN bytes are copied and how many buffer bytes are hashed.
 */
#include "crypto/pin_key.h"

#include <algorithm>
#include <cstring>

#include "crypto/sha1.h"
#include "crypto/wipe.h"

namespace skf {

int pin_key(std::string_view pin, pin_key_form form, uint8_t key[16]) {
  size_t hashed = pin_key_size;
  size_t copied = std::min(pin.size(), pin_key_size);
  if (form == pin_key_form::verify) {
    if (pin.size() > pin_verify_max_length) {
      std::memset(key, 0, pin_key_size);
      return pin_key_too_long;
    }
    // A 6-character PIN is hashed as 16 bytes, a 20-character one as 20; the length check above
    // keeps both counts within buf.
    copied = pin.size();
    hashed = std::max(pin.size(), pin_key_size);
  }

  uint8_t buf[pin_verify_max_length] = {};
  if (copied > 0) std::memcpy(buf, pin.data(), copied);
  uint8_t digest[sha1_size];
  bool ok = sha1(buf, hashed, digest);
  if (ok)
    std::memcpy(key, digest, pin_key_size);
  else
    std::memset(key, 0, pin_key_size);
  secure_wipe(buf, sizeof buf);
  secure_wipe(digest, sizeof digest);
  return ok ? pin_key_ok : pin_key_hash_failed;
}

}  // namespace skf
