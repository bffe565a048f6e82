// What the access-control tests of the token (device authentication, PIN
// change, fingerprints) send: an application record, the login cryptogram,
// byte helpers.
#pragma once

#include <cstring>
#include <string>

#include "support/access_ref.h"
#include "vt_helpers.h"

namespace vt_test {

inline bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// "CreateApplication" data: PINs of up to 16 characters, anyone may create files.
inline bytes app_record(const std::string& name, const std::string& admin, const std::string& user,
                        uint8_t retries) {
  bytes r(80, 0);
  memcpy(&r[0], name.data(), name.size());
  memcpy(&r[32], admin.data(), admin.size());
  r[51] = retries;
  memcpy(&r[52], user.data(), user.size());
  r[71] = retries;
  r[72] = 0xFF;
  return r;
}

// "VerifyPin" data after the app ID: 08 00, the 8-byte challenge, 80, zeros,
// SM4-ECB under the key of a PIN of up to 16 characters.
inline bytes login_cryptogram(const std::string& pin, const bytes& challenge) {
  bytes block(16, 0);
  block[0] = 8;
  memcpy(&block[2], challenge.data(), 8);
  block[10] = 0x80;
  return ref::sm4_ecb_encrypt(ref::pin_key16(pin), block);
}

}  // namespace vt_test
