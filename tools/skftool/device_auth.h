// Device authentication as SKF clients do it when they open a device: read
// the device information, lock the device, draw 16 random bytes, encipher
// them under the device authentication key with the algorithm the token
// names, send the cryptogram, close the key, unlock.
//
// Without --auth-key / --key the key is the token family's factory default
// (the 16 ASCII bytes "1234567812345678"), which a token in real use has
// changed.
#pragma once

#include <cstdio>
#include <string>

#include "commands.h"

namespace skftool {

inline const bytes factory_auth_key = {'1', '2', '3', '4', '5', '6', '7', '8',
                                       '1', '2', '3', '4', '5', '6', '7', '8'};

// --key HEX / --auth-key HEX: the device authentication key, 16 bytes in
// hexadecimal; the factory default when it is not given.
struct auth_key {
  std::string hex;
  bytes key() const { return hex.empty() ? factory_auth_key : *parse_hex(hex); }
};

inline CLI::Option* add_auth_key(CLI::App* c, auth_key& k, const std::string& option) {
  return c->add_option(option, k.hex, "the device authentication key, 16 bytes in hex")
      ->type_name("HEX")
      ->default_str("the factory default")
      ->check(hex_bytes_validator(16));
}

// Authenticates the device; false after printing the reason (a wrong key
// says how many tries are left).
inline bool authenticate_device(DEVHANDLE h, bytes key) {
  DEVINFO info{};
  if (!check(SKF_GetDevInfo(h, &info), "SKF_GetDevInfo")) return false;
  if (!check(SKF_LockDev(h, 10000), "SKF_LockDev")) return false;
  ULONG rc = SAR_OK;
  BYTE random[16];
  HANDLE k = nullptr;
  BYTE crypt[32];
  ULONG n = sizeof crypt;
  bool ok = check(SKF_GenRandom(h, random, sizeof random), "SKF_GenRandom") &&
            check(SKF_SetSymmKey(h, key.data(), info.DevAuthAlgId, &k), "SKF_SetSymmKey") &&
            check(SKF_EncryptInit(k, BLOCKCIPHERPARAM{}), "SKF_EncryptInit") &&
            check(SKF_Encrypt(k, random, sizeof random, crypt, &n), "SKF_Encrypt");
  if (ok) rc = SKF_DevAuth(h, crypt, n);
  if (k != nullptr) SKF_CloseHandle(k);
  SKF_UnlockDev(h);
  for (auto& b : key) b = 0;
  if (!ok) return false;
  if (rc > 0 && rc < 16) {
    fail("wrong device authentication key, " + std::to_string(rc) + (rc == 1 ? " try" : " tries") +
         " left");
    return false;
  }
  if (rc == SAR_PIN_LOCKED) {
    fail("device authentication is blocked");
    return false;
  }
  return check(rc, "SKF_DevAuth");
}

}  // namespace skftool
