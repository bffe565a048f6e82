// The APDU trace of the bus server: for every command a token completes,
// one line with the command as it arrived and one with the reply,
//
//   > <token name> <command APDU in hex>
//   < <token name> <reply data and SW1 SW2 in hex>
//
// lower-case hex without spaces, appended to a file and written as the
// exchange completes. A chained command shows as each piece that arrived.
// Secrets (PINs, plain keys, private keys) are shown as "xx" for each of
// their bytes; the rules are the table in trace.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vtoken/bytes.h"

namespace vtoken {

struct trace_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Where a command's data is in the trace: the part of a chained command that
// earlier pieces of the same connection carried, so that a byte range of the
// whole command data can be found in any piece.
struct trace_cursor {
  bool open = false;
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  size_t offset = 0;  // bytes of command data in the pieces before
};

// One masking rule: bytes [from, to) of the whole command data (or of the
// reply data) of the commands it matches are shown as "xx".
struct mask_rule {
  const char* name;  // the command's name
  uint8_t cla;       // without the chaining bit
  uint8_t ins;
  int p1;      // -1: any
  int p2;      // -1: any
  bool reply;  // false: the command data; true: the reply data (the SW stays)
  size_t from;
  size_t to;  // exclusive; whole_field: to the end
};
inline constexpr size_t whole_field = static_cast<size_t>(-1);

const std::vector<mask_rule>& mask_rules();

// The command's line text (hex, masked) for one APDU as it arrived; moves the
// cursor on for chained commands.
std::string trace_command_text(const uint8_t* apdu, size_t n, trace_cursor& cursor);
// The reply's line text (hex, masked) for the reply to that APDU.
std::string trace_reply_text(const uint8_t* apdu, size_t n, const bytes& reply);

// An open trace file (created private, mode 0600, appended to).
class apdu_trace {
 public:
  // Throws trace_error when the file cannot be opened.
  explicit apdu_trace(const std::filesystem::path& file);
  ~apdu_trace();
  apdu_trace(const apdu_trace&) = delete;
  apdu_trace& operator=(const apdu_trace&) = delete;

  // Writes both lines of one exchange at once. A failed write is not an
  // error of the exchange: the trace loses the lines, the token goes on.
  void record(const std::string& token_name, trace_cursor& cursor, const uint8_t* apdu, size_t n,
              const bytes& reply);

 private:
  // The OS side (trace_posix.cpp, trace_win32.cpp): one write at the end of
  // the file, so the two lines of an exchange stay together even when
  // several processes trace into the same file. Errors are ignored.
  void append(const std::string& lines);

  std::mutex mu_;
  intptr_t file_ = -1;  // descriptor (POSIX) or HANDLE (Windows)
};

}  // namespace vtoken
