// The token's application model: applications with their PINs, files and
// containers, and the security state. The application family ("APPS"
// section, cmd_app.cpp / cmd_container.cpp / app_model.cpp) owns and persists
// it; the key, file, digest and cipher families reach it through the
// functions below and keep their per-container objects in
// container::objects, so that deleting a container or an application takes
// everything that belongs to it along.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vtoken/bytes.h"

namespace vtoken {

class token;

// A PIN as the token keeps it: never the PIN text, only what the protocol
// needs to check it.
struct pin_record {
  bytes verify_key;   // SM4 key derived from the PIN (the "VerifyPin" form, 16 bytes)
  bytes fixed16_key;  // the 16-byte form (change, unblock), 16 bytes
  uint8_t max_retries = 10;
  uint8_t retries_left = 10;
  bool is_default = true;
};

// A file of an application.
struct file_record {
  std::string name;
  bytes data;  // its full size; unwritten bytes are zero
  uint32_t read_rights = 0;
  uint32_t write_rights = 0;
};

// A container. Families keep their objects in `objects` under names of their
// own choice, prefixed by the family ("key.sign.sm2", "cert.sign", ...).
struct container_record {
  uint16_t id = 0;
  std::string name;
  // 0 empty, 1 RSA, 2 SM2: set by the key family when it puts a key pair in.
  uint8_t type = 0;
  std::map<std::string, bytes> objects;
  bytes ext_info;  // "SetContainerExInfo"
};

struct application_record {
  uint16_t id = 0;  // stable for the application's life
  std::string name;
  pin_record admin_pin;
  pin_record user_pin;
  uint32_t create_file_rights = 0;
  std::vector<file_record> files;
  std::vector<container_record> containers;
};

// Security state of one application (held in memory only, for the whole
// token: every connection sees the same).
struct app_security {
  bool open = false;
  bool user = false;
  bool admin = false;
};

namespace apps {

// The application with this ID, when it exists and is open; null otherwise.
application_record* find_open(token& t, uint16_t app_id);
// The container with this ID of an open application; null otherwise.
container_record* find_container(token& t, uint16_t app_id, uint16_t container_id);
// The security state of an application (all false when unknown).
app_security security(token& t, uint16_t app_id);
// The 32-bit security state "GetAppExtenedInfo" reports: 0 when nobody is
// logged in.
uint32_t security_word(token& t, uint16_t app_id);
// Whether a file-rights value (0x00 never, 0x01 admin, 0x10 user, 0x11 admin
// or user, 0xFF anyone) is satisfied by the application's current state.
bool rights_satisfied(token& t, uint16_t app_id, uint32_t rights);

}  // namespace apps
}  // namespace vtoken
