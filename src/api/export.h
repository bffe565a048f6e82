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
//
// An output whose length is known before the work (a cipher's, a MAC's) has
// its room asked for first, so that nothing is sent for a call that cannot
// take the result:
//
//       if (auto st = reserve_output(need, pbOut, pulLen)) return *st;
//       ... the exchanges ...
//       return put_output(result.data(), result.size(), pbOut, pulLen);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "core/state.h"
#include "skf/skf.h"

namespace skf {

// The frame of one exported call: the given mutex from start to return, and
// nothing thrown ever crosses the C interface (memory exhaustion reads as a
// plain failure). A mutex that cannot be taken (say a foreign object
// planted under its name) fails the call with SAR_FAIL before the body runs:
// a call never runs unserialised.
template <typename F>
ULONG api_call_holding(vk_mutex& mutex, const char* name, F&& body) noexcept {
  try {
    vk_auto_mutex frame(mutex, name);
    if (!frame.held()) return SAR_FAIL;
    return body();
  } catch (...) {
    return SAR_FAIL;
  }
}

// The frame of every exported call: api_call_holding() with the API mutex.
template <typename F>
ULONG api_call(F&& body) noexcept {
  return api_call_holding(api_lock(), api_mutex_name, std::forward<F>(body));
}

// The exception guard alone, for the few functions that hold the API mutex
// for part of the call only (SKF_LockDev waits for a device's lock without
// it): the parts that need the mutex run in an api_call() of their own.
template <typename F>
ULONG api_call_without_lock(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return SAR_FAIL;
  }
}

// Whether a null output pointer asks for the size (the interface's rule) or
// is refused (outputs whose size the caller cannot know in advance anyway).
enum class size_query { allowed, refused };

// The output rule, first half, for an output whose length `n` is known
// before the work that produces it: a null `out` asks for the length
// (SAR_OK, length stored); a room below `n` gives SAR_BUFFER_TOO_SMALL with
// the needed length stored. Either ends the call: the status is returned.
// Otherwise nothing is stored and the call goes on (no value).
inline std::optional<ULONG> reserve_output(size_t n, BYTE* out, ULONG* out_len,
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
  return std::nullopt;
}

// The whole output rule: reserve_output(), then `fill(out)` writes the n
// bytes and the length is stored.
template <typename Fill>
ULONG put_output_with(size_t n, BYTE* out, ULONG* out_len, Fill&& fill,
                      size_query query = size_query::allowed) {
  if (auto st = reserve_output(n, out, out_len, query)) return *st;
  fill(out);
  *out_len = static_cast<ULONG>(n);
  return SAR_OK;
}

// A size query answered before the output exists, with a length known
// ahead (a digest's, an estimate of a list's): the length is stored. The
// output itself later goes through put_output().
inline ULONG answer_size_query(size_t n, ULONG* out_len) {
  return *reserve_output(n, nullptr, out_len);
}

// put_output_with() for bytes already at hand.
inline ULONG put_output(const void* data, size_t n, BYTE* out, ULONG* out_len,
                        size_query query = size_query::allowed) {
  return put_output_with(
      n, out, out_len, [&](BYTE* dst) { if (n > 0) memcpy(dst, data, n); }, query);
}

}  // namespace skf
