// The fingerprint functions other families use.
#pragma once

#include <cstdint>

#include "skf/skf.h"

namespace skf {

// The fingerprint login of SKF_VerifyPIN with no PIN: every step is an
// exported fingerprint function that takes the API lock by itself, so
// SKF_CancelVerifyFinger from another thread can stop it between polls.
ULONG fingerprint_login(HAPPLICATION app, ULONG pin_type, ULONG* retry_count);

// How long the library keeps asking a token that answers "not ready": the
// start-and-poll functions and the fingerprint login end with
// SAR_TIMEOUTERR after this many milliseconds (60 s unless a test sets
// another bound).
inline constexpr uint64_t default_finger_wait_limit_ms = 60000;
void set_finger_wait_limit_ms(uint64_t ms);

}  // namespace skf
