// The independent reference (OpenSSL) of the host side of the access
// protocols: PIN keys, the enciphered new PIN with its length, the SM4
// CBC-MAC with its two paddings, the device authentication cryptogram.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/openssl_ref.h"

namespace ref {

// The 16-byte form of a PIN key: SHA-1 over the PIN cut or zero-filled to
// 16 bytes, the first 16 bytes of the digest.
inline bytes pin_key16(const std::string& pin) {
  uint8_t buf[16] = {};
  memcpy(buf, pin.data(), std::min<size_t>(16, pin.size()));
  uint8_t d[20];
  EVP_Digest(buf, sizeof buf, d, nullptr, EVP_sha1(), nullptr);
  return bytes(d, d + 16);
}

// SM4-ECB of n (2 bytes, little-endian), the text, 0x80, zeros to
// ((n + 2) / 16) * 16 + 16 bytes.
inline bytes enciphered_with_length(const bytes& key, const std::string& text) {
  const size_t n = text.size();
  bytes plain(((n + 2) / 16) * 16 + 16, 0);
  plain[0] = static_cast<uint8_t>(n);
  plain[1] = static_cast<uint8_t>(n >> 8);
  memcpy(&plain[2], text.data(), n);
  plain[n + 2] = 0x80;
  return sm4_ecb_encrypt(key, plain);
}

// The first 4 bytes of the SM4 CBC-MAC (IV: the first 16 bytes of iv, zero
// filled) over the text padded with 0x80 and zeros; `full`: an aligned text
// gets a whole padding block, otherwise none.
inline bytes mac4(const bytes& key, const bytes& iv, const std::string& text, bool full) {
  bytes data(text.begin(), text.end());
  if (full || data.size() % 16 != 0) {
    data.push_back(0x80);
    while (data.size() % 16 != 0) data.push_back(0);
  }
  bytes chain(16, 0);
  memcpy(chain.data(), iv.data(), std::min<size_t>(16, iv.size()));
  for (size_t at = 0; at < data.size(); at += 16) {
    for (size_t i = 0; i < 16; ++i) chain[i] ^= data[at + i];
    chain = sm4_ecb_encrypt(key, chain);
  }
  return bytes(chain.begin(), chain.begin() + 4);
}

// What "ChangePin", "UnblockPin" and "RemoteUnblockPin" carry after the
// application ID: the enciphered new PIN and its MAC under the key of
// `key_pin` with the challenge as IV.
inline bytes pin_change_data(const std::string& key_pin, const std::string& new_pin,
                             const bytes& challenge, bool full = true) {
  bytes k = pin_key16(key_pin);
  bytes out = enciphered_with_length(k, new_pin);
  bytes m = mac4(k, challenge, new_pin, full);
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

// The "DevAuth" cryptogram: SM4-ECB under the device key of the challenge
// zero-filled to 16 bytes.
inline bytes dev_auth_cryptogram(const bytes& key, bytes challenge) {
  challenge.resize(16, 0);
  return sm4_ecb_encrypt(key, challenge);
}

inline const bytes default_auth_key = {'1', '2', '3', '4', '5', '6', '7', '8',
                                       '1', '2', '3', '4', '5', '6', '7', '8'};

}  // namespace ref
