#include "core/status.h"

#include "core/state.h"

namespace skf {

namespace {
struct word_row {
  uint16_t word;
  uint32_t status;
};

constexpr word_row word_table[] = {
    {0x9000, sar_ok},
    {0x6581, sar_unknown},
    {0x6700, sar_indata_len},
    {0x6982, sar_user_not_logged_in},
    {0x6983, sar_pin_locked},
    {0x6984, sar_indata},
    {0x6A80, sar_invalid_param},
    {0x6A84, sar_no_room},
    {0x6A86, sar_unknown},
    {0x6A88, sar_application_not_exists},
    {0x6A89, sar_application_exists},
    {0x6A8B, sar_application_not_exists},
    {0x6A8C, sar_key_not_found},
    {0x6A91, 0x0B000035},
    {0x6A92, sar_file_already_exist},
    {0x6A93, sar_file_not_exist},
    {0x6A94, 0x0B000035},
    {0x6A95, sar_key_not_found},
    {0x6A96, sar_cert_not_found},
    {0x6A98, sar_hash_not_equal},
    {0x6A9A, 0x0B000038},
    {0x6B00, 0x0B000034},
    {0x6E00, sar_unknown},
    {0x6E01, sar_buffer_too_small},
    {0x6E02, 0x0B000036},
    {0x6F01, 0x0B000039},
    {0x6F02, 0x0B000040},
    {0x6F09, 0x0C000001},
    {0x6F0A, 0x0C000002},
    {0x6F0B, 0x0C000003},
    {0x6F0C, 0x0B000040},
    {0x6F0D, 0x0B000039},
};
}  // namespace

uint32_t status_for_word(uint32_t status_word) {
  for (const auto& row : word_table) {
    if (row.word == status_word) return row.status;
  }
  return status_word;
}

uint32_t sar_from_status_word() { return status_for_word(state().last_status_word); }

uint32_t sar_from_result(int result) {
  switch (result) {
    case 0:
      return sar_ok;
    case 3:
      return sar_buffer_too_small;
    default: {
      // A failed command must never read as success, whatever word the
      // channel left behind.
      uint32_t status = sar_from_status_word();
      return status == sar_ok ? sar_fail : status;
    }
  }
}

}  // namespace skf
