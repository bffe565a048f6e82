// ISO 7816-4 status words the token answers with.
#pragma once

#include <cstdint>

namespace vtoken::sw {

inline constexpr uint16_t ok = 0x9000;
inline constexpr uint16_t memory_failure = 0x6581;       // the store could not be written
inline constexpr uint16_t wrong_length = 0x6700;         // Lc/Le inconsistent or out of range
inline constexpr uint16_t last_of_chain_expected = 0x6883;
inline constexpr uint16_t security_not_satisfied = 0x6982;
inline constexpr uint16_t conditions_not_satisfied = 0x6985;
inline constexpr uint16_t wrong_data = 0x6A80;
inline constexpr uint16_t function_not_supported = 0x6A81;
inline constexpr uint16_t not_found = 0x6A82;
inline constexpr uint16_t not_enough_memory = 0x6A84;
inline constexpr uint16_t wrong_p1p2 = 0x6A86;
inline constexpr uint16_t more_follows = 0x6A9E;         // name lists delivered in several replies
inline constexpr uint16_t ins_not_supported = 0x6D00;
inline constexpr uint16_t cla_not_supported = 0x6E00;
inline constexpr uint16_t no_precise_diagnosis = 0x6F00;

}  // namespace vtoken::sw
