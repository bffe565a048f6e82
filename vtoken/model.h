// The token's persistent state: device description, OEM area, hardware
// serial, name, and the state sections of the command families.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "vtoken/bytes.h"

namespace vtoken {

class store_writer;
class store_reader;

inline constexpr size_t oem_area_size = 0x10000;
inline constexpr size_t family_field_offset = 0x80;
inline constexpr size_t family_field_size = 128;
inline constexpr const char* default_family = "qv5281";

inline constexpr size_t max_serial_length = 24;  // leaves room for the name prefix
inline constexpr size_t max_name_length = 31;
inline constexpr size_t max_label_length = 32;
inline constexpr size_t max_hw_serial_length = 256;

struct device_info {
  uint8_t version_major = 1, version_minor = 0;
  std::string manufacturer = "skf virtual token";
  std::string issuer = "skf virtual token";
  std::string label = "VToken";
  std::string serial;
  uint8_t hw_major = 1, hw_minor = 0;
  // 2.0: current firmware (01 with a minor byte below 0x52 is the older kind).
  uint8_t fw_major = 2, fw_minor = 0;
  // Algorithm capability masks (OR of GM/T 0006 identifiers): SM1, SSF33
  // and SM4 in ECB/CBC (SM4 also CFB, OFB, MAC); RSA and SM2; SM3, SHA-1,
  // SHA-256; device authentication with SM4-ECB.
  uint32_t alg_sym_cap = 0x0000071F;
  uint32_t alg_asym_cap = 0x00030700;
  uint32_t alg_hash_cap = 0x00000007;
  uint32_t dev_auth_alg = 0x00000401;
  uint32_t total_space = 0x00020000;
  uint32_t free_space = 0x00020000;
  uint16_t buffer_size = 1024;
  uint16_t cap_word = 0;   // reply offset 226
  uint16_t cap_word2 = 0;  // reply offset 228
};

// State of one command family (applications, PINs, containers, files,
// keys ...). A family that keeps state derives from this, registers a
// factory for its section tag with the dispatcher, and reaches its object
// through token::family_state<T>(tag). The store writes each section with
// the family's own version number and hands it back to load() on reopen.
class family_state {
 public:
  virtual ~family_state() = default;
  // Version of the section layout this build writes.
  virtual uint16_t version() const = 0;
  virtual void save(store_writer& w) const = 0;
  // Reads a section written with `version`; throws store_error for a
  // version it does not know or for bad content.
  virtual void load(store_reader& r, uint16_t version) = 0;
};

struct token_model {
  device_info dev;
  std::string name;  // the name GetShortDevInfo reports
  bytes hw_serial;
  bytes oem = bytes(oem_area_size, 0xFF);
  // Family sections by tag (four printable characters).
  std::map<std::string, std::unique_ptr<family_state>> families;

  // The family field of the OEM area as text (up to the first NUL).
  std::string family() const;
  // Writes text (at most 127 characters) and zero-fills the rest of the field.
  void set_family(const std::string& text);
};

// The state of a token that has never been written: defaults, the given
// serial and a name derived from it, a fresh random hardware serial.
token_model make_new_model(const std::string& serial);

// The name a token with this serial gets by default.
std::string default_name_for(const std::string& serial);

// Serials are made of [A-Za-z0-9_-], 1..24 characters (they become part of
// the bus socket's file name).
bool valid_serial(const std::string& serial);

}  // namespace vtoken
