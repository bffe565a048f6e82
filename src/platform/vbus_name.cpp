/*
 * Checks a HID token's file name by position: the part before the serial has a constant length, so
 * each fixed piece is tested at a known index. The length test comes first, which keeps the later
 * indexing inside the name.
 */
#include "platform/vbus_name.h"

namespace skf::platform {
namespace {
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

bool vbus_token_name_valid(const std::string& name, const std::string& suffix) {
  static const char head[] = "hid#vid_";
  // Sums to 22, the index where the serial starts.
  const size_t fixed = 8 + 4 + 5 + 4 + 1;  // "hid#vid_" xxxx "&pid_" yyyy "#"
  if (suffix.empty() || name.size() < fixed + 1 + suffix.size() || name.compare(0, 8, head) != 0) {
    return false;
  }
  if (name.compare(12, 5, "&pid_") != 0 || name[21] != '#') return false;
  for (size_t k : {8u, 9u, 10u, 11u, 17u, 18u, 19u, 20u}) {
    if (!is_lower_hex(name[k])) return false;
  }
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t k = fixed; k < name.size() - suffix.size(); ++k) {
    char c = name[k];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace skf::platform
