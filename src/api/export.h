// How an exported function is written: its body runs inside api_call(),
// which holds the API mutex for the whole call and keeps every exception on
// this side of the C interface; outputs go through put_output(), which
// carries the size-query rule of the interface.
//
//   SKF_EXPORT ULONG SKF_API SKF_Example(DEVHANDLE hDev, BYTE* pbOut, ULONG* pulLen) {
//     return api_call([&]() -> ULONG {
//       ...
//       return put_output(reply.data(), reply.size(), pbOut, pulLen);
//     });
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/state.h"
#include "skf/skf.h"

namespace skf {

// The frame of one exported call: the API mutex from start to return, and
// nothing thrown ever crosses the C interface (memory exhaustion reads as a
// plain failure).
template <typename F>
ULONG api_call(F&& body) noexcept {
  try {
    SKF_API_FRAME();
    return body();
  } catch (...) {
    return SAR_FAIL;
  }
}

// The frame of an exported call that blocks for long (a wait for a device
// event): nothing thrown crosses the C interface, but the API mutex is not
// held; the body takes it with api_call() around the work that needs it.
template <typename F>
ULONG api_call_unlocked(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return SAR_FAIL;
  }
}

// Whether a null output pointer asks for the size (the interface's rule) or
// is refused (outputs whose size the caller cannot know in advance anyway).
enum class size_query { allowed, refused };

// The output rule: a null `out` asks for the length (SAR_OK, length stored);
// a room below `n` gives SAR_BUFFER_TOO_SMALL with the needed length stored;
// otherwise `fill(out)` writes the n bytes and the length is stored.
template <typename Fill>
ULONG put_output_with(size_t n, BYTE* out, ULONG* out_len, Fill&& fill,
                      size_query query = size_query::allowed) {
  if (out_len == nullptr) return SAR_INVALIDPARAMERR;
  if (n > 0xFFFFFFFFu) return SAR_FAIL;
  if (out == nullptr) {
    if (query == size_query::refused) return SAR_INVALIDPARAMERR;
    *out_len = static_cast<ULONG>(n);
    return SAR_OK;
  }
  if (*out_len < n) {
    *out_len = static_cast<ULONG>(n);
    return SAR_BUFFER_TOO_SMALL;
  }
  fill(out);
  *out_len = static_cast<ULONG>(n);
  return SAR_OK;
}

// put_output_with() for bytes already at hand.
inline ULONG put_output(const void* data, size_t n, BYTE* out, ULONG* out_len,
                        size_query query = size_query::allowed) {
  return put_output_with(
      n, out, out_len, [&](BYTE* dst) { if (n > 0) memcpy(dst, data, n); }, query);
}

}  // namespace skf
