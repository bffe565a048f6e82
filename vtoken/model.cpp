/*
 * Builds a new token's state and handles its text fields: the family name kept inside the OEM
 * area, the default name and the serial check.
 */
#include "vtoken/model.h"

#include "vtoken/crypto.h"

namespace vtoken {

std::string token_model::family() const {
  std::string out;
  for (size_t i = 0; i < family_field_size; ++i) {
    uint8_t c = oem[family_field_offset + i];
    if (c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

void token_model::set_family(const std::string& text) {
  put_text(oem.data() + family_field_offset, family_field_size,
           text.substr(0, family_field_size - 1));
}

std::string default_name_for(const std::string& serial) {
  // The prefix has 7 characters, so the longest valid serial gives 7 + 24 = 31 and nothing is cut.
  return ("VToken-" + serial).substr(0, max_name_length);
}

bool valid_serial(const std::string& serial) {
  if (serial.empty() || serial.size() > max_serial_length) return false;
  for (char c : serial) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

token_model make_new_model(const std::string& serial) {
  token_model m;
  m.dev.serial = serial;
  m.name = default_name_for(serial);
  m.hw_serial = random_bytes(16);
  // The OEM area starts as all 0xFF; unset, the field would read as 128 such bytes.
  m.set_family(default_family);
  return m;
}

}  // namespace vtoken
