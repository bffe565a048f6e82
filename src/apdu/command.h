// The command-function template. Every token command is a row of data (a
// command_def); run_command() builds it, sends it on the channel, checks the
// status word and copies the reply out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "apdu/apdu_command.h"
#include "apdu/command_channel.h"
#include "core/clock.h"
#include "core/device_ref.h"

namespace skf {

// The result of a command function.
enum class cmd_result : int {
  ok = 0,               // success, reply copied
  exchange_failed = 1,  // the exchange failed (last_status_word tells why)
  status = 2,           // the token answered a word other than 0x9000 (or an accepted one)
  reply_size = 3,       // the reply was longer than the room given, or shorter than needed
};
inline constexpr cmd_result cmd_ok = cmd_result::ok;
inline constexpr cmd_result cmd_exchange_failed = cmd_result::exchange_failed;
inline constexpr cmd_result cmd_status = cmd_result::status;
inline constexpr cmd_result cmd_reply_size = cmd_result::reply_size;

// The caller's status code for a command result: SAR_OK, SAR_FAIL for a
// reply that does not fit its form (too long or too short), else the mapped
// last status word (never SAR_OK for a failure).
uint32_t sar_from_result(cmd_result result);

// One row of a command table.
struct command_def {
  const char* name;
  int32_t command_case;
  uint8_t cla;
  uint8_t ins;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  int32_t le = 0;       // 0: not set
  int32_t timeout = 0;  // 0: the transport's default
};

// The inputs and reply handling of one call of a command.
struct command_call {
  // Header values that depend on the call (replacing the row's).
  int p1 = -1;
  int p2 = -1;
  int32_t le = -1;  // -1: the row's
  bool chaining = false;
  const uint8_t* data = nullptr;
  size_t data_length = 0;
  // Reply room: data longer than this gives cmd_reply_size. A null out with room 0 means
  // the command has no reply data (anything the token sends is ignored).
  uint8_t* out = nullptr;
  size_t room = 0;
  size_t* out_length = nullptr;
  // A reply shorter than this gives cmd_reply_size.
  size_t min_reply = 0;
  // Status words besides 0x9000 that count as success (e.g. 0x6A9E).
  uint16_t also_ok = 0;
};

cmd_result run_command(device_ref dev, const command_def& def, const command_call& call = {});

// Convenience forms.
inline cmd_result run_command(device_ref dev, const command_def& def,
                              const std::vector<uint8_t>& data) {
  command_call c;
  c.data = data.data();
  c.data_length = data.size();
  return run_command(dev, def, c);
}

// A call with `data` as its command data and the reply into `out` (at most
// `room` bytes; its length into *got unless got is null). The call points
// into `data`, which must outlive it: a temporary is refused.
inline command_call call_with_reply(const std::vector<uint8_t>& data, uint8_t* out, size_t room,
                                    size_t* got = nullptr) {
  command_call c;
  c.data = data.data();
  c.data_length = data.size();
  c.out = out;
  c.room = room;
  c.out_length = got;
  return c;
}
command_call call_with_reply(std::vector<uint8_t>&& data, uint8_t* out, size_t room,
                             size_t* got = nullptr) = delete;

// Long data in pieces, the one place where commands are cut: `total` bytes
// in pieces of at most `piece` bytes, in order; send(offset, length, last)
// sends one and gives its result, and the first result other than cmd_ok
// ends the sequence with it. A total of 0 sends nothing. A piece size of 0
// could never make progress: it sends nothing and fails as a command that
// cannot be encoded.
cmd_result refuse_empty_pieces();
template <typename Send>
cmd_result for_each_piece(size_t total, size_t piece, Send&& send) {
  if (piece == 0) return total == 0 ? cmd_ok : refuse_empty_pieces();
  for (size_t at = 0; at < total; at += piece) {
    const size_t n = total - at < piece ? total - at : piece;
    cmd_result r = send(at, n, at + n == total);
    if (r != cmd_ok) return r;
  }
  return cmd_ok;
}

// Replies continued with status word 0x6A9E ("more data") make a collection
// whose length the token decides. It is bounded by time and by progress, so
// a token that sends a byte per piece, or slowly, cannot hold the call: the
// collection asks for no further piece once more_data_time_limit_ms have
// passed since its start, and after its first more_data_free_pieces pieces
// the pieces must bring more_data_min_progress bytes each on average.
inline constexpr uint16_t sw_more_data = 0x6A9E;
inline constexpr uint64_t more_data_time_limit_ms = 10000;
inline constexpr size_t more_data_free_pieces = 8;
inline constexpr size_t more_data_min_progress = 64;

class more_data_bound {
 public:
  more_data_bound() : limit_(more_data_time_limit_ms) {}
  // After a piece of n bytes that announced more: SAR_OK when the next may
  // be asked for, SAR_TIMEOUTERR past the time limit, SAR_FAIL when the piece
  // brought nothing or the pieces bring too little.
  uint32_t next(size_t n);

 private:
  time_limit limit_;
  size_t pieces_ = 0;
  size_t bytes_ = 0;
};

// Sends a command in chained pieces (a private key, a certificate): first
// `def` with `header` as its data and the chaining bit set, then the payload
// cut into pieces of the device's maximum command data length, each with the
// chaining bit but the last. p1 (-1: the row's) goes with every piece.
cmd_result send_chained(device_ref dev, const command_def& def, int p1,
                        const std::vector<uint8_t>& header, const uint8_t* payload, size_t length);

// Big-endian helpers for command data.
inline void put_be16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
inline void put_be32(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 24));
  v.push_back(static_cast<uint8_t>(x >> 16));
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
inline uint32_t get_be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t get_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace skf
