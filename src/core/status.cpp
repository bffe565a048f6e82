/*
 * Turns token status words into the library's status codes by a linear search through a constant
 * table. PIN refusals take a separate path: one function splits the remaining count from the word,
 * another picks the code for that count. The variant without arguments reads the word from the
 * shared process state, so its answer changes as soon as another word is stored there.
 */
#include "core/status.h"

#include "core/state.h"

namespace skf {

namespace {
struct word_row {
  uint16_t word;
  uint32_t status;
};

// Token status words and their status codes. The 0x63Cx words of a refused
// PIN carry a count and are read by pin_retry_word() below.
constexpr word_row word_table[] = {
    {0x9000, SAR_OK},
    {0x6581, SAR_UNKNOWNERR},
    {0x6700, SAR_INDATALENERR},
    {0x6982, SAR_USER_NOT_LOGGED_IN},
    {0x6983, SAR_PIN_LOCKED},
    {0x6984, SAR_INDATAERR},
    {0x6A80, SAR_INVALIDPARAMERR},
    {0x6A84, SAR_NO_ROOM},
    {0x6A86, SAR_UNKNOWNERR},
    {0x6A88, SAR_APPLICATION_NOT_EXISTS},
    {0x6A89, SAR_APPLICATION_EXISTS},
    {0x6A8B, SAR_APPLICATION_NOT_EXISTS},
    {0x6A8C, SAR_KEYNOTFOUNTERR},
    {0x6A91, SKF_SAR_SW_6A91_6A94},
    {0x6A92, SAR_FILE_ALREADY_EXIST},
    {0x6A93, SAR_FILE_NOT_EXIST},
    {0x6A94, SKF_SAR_SW_6A91_6A94},
    {0x6A95, SAR_KEYNOTFOUNTERR},
    {0x6A96, SAR_CERTNOTFOUNTERR},
    {0x6A98, SAR_HASHNOTEQUALERR},
    {0x6A9A, SKF_SAR_SW_6A9A},
    {0x6B00, SKF_SAR_WRONG_P1P2},
    {0x6E00, SAR_UNKNOWNERR},
    {0x6E01, SAR_BUFFER_TOO_SMALL},
    {0x6E02, SKF_SAR_SW_6E02},
    {0x6F01, SKF_SAR_PENDING},
    {0x6F02, SKF_SAR_CANCELLED},
    {0x6F09, SKF_SAR_SW_6F09},
    {0x6F0A, SKF_SAR_SW_6F0A},
    {0x6F0B, SKF_SAR_SW_6F0B},
    {0x6F0C, SKF_SAR_CANCELLED},
    {0x6F0D, SKF_SAR_PENDING},
};

constexpr uint32_t pin_retry_mask = 0xFFF0;
constexpr uint32_t pin_retry_base = 0x63C0;
}  // namespace

uint32_t status_for_word(uint32_t status_word) {
  // The channel's pseudo words have no row, so 0x8003, for example, comes back as 0x8003 and
  // callers must expect values outside the SAR_* names.
  for (const auto& row : word_table) {
    if (row.word == status_word) return row.status;
  }
  return status_word;
}

bool pin_retry_word(uint32_t status_word, uint32_t* tries_left) {
  // For 0x63C2 the mask leaves 0x63C0 and the low four bits give 2 tries. On a mismatch
  // *tries_left keeps its old value.
  if ((status_word & pin_retry_mask) != pin_retry_base) return false;
  if (tries_left) *tries_left = status_word & 0x0F;
  return true;
}

uint32_t pin_retry_status(uint32_t tries_left) {
  // 0x63C0 carries a count of 0 and therefore yields the same code as 0x6983 in the table.
  return tries_left > 0 ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
}

uint32_t sar_from_status_word() { return status_for_word(state().last_status_word); }

}  // namespace skf
