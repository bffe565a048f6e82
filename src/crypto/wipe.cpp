#include "crypto/wipe.h"

namespace skf {

void secure_wipe(void* p, size_t len) noexcept {
  // Stores through a volatile pointer are observable behaviour and cannot be
  // removed; the barrier keeps the compiler from reasoning about the memory
  // afterwards.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (len--) *v++ = 0;
#if defined(__GNUC__) || defined(__clang__)
  __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}

}  // namespace skf
