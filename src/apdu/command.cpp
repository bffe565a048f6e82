/*
 * Runs commands described by table rows and turns their outcomes into the caller's status codes.
 * run_command() lays the call's overrides over the row, transmits once, and judges the status word
 * before the reply size. send_chained() repeats it for a header and then the payload pieces,
 * stopping at the first failure. The reason for a failure travels in the shared last_status_word,
 * so sar_from_result() must run before another command overwrites it.
 */
#include "apdu/command.h"

#include <cstring>

#include "core/state.h"
#include "core/status.h"

namespace skf {

cmd_result run_command(device_ref dev, const command_def& def, const command_call& call) {
  apdu_command cmd(def.command_case, def.cla, def.ins,
                   call.p1 >= 0 ? static_cast<uint8_t>(call.p1) : def.p1,
                   call.p2 >= 0 ? static_cast<uint8_t>(call.p2) : def.p2, def.name);
  if (call.data != nullptr && call.data_length > 0) cmd.set_data(call.data, call.data_length);
  // An explicit 0 in the call overrides the row's value and leaves Le unset.
  int32_t le = call.le >= 0 ? call.le : def.le;
  if (le > 0) cmd.set_le(le);
  if (def.timeout > 0) cmd.set_timeout(def.timeout);
  if (call.chaining) cmd.set_chaining();

  if (channel().transmit(dev, cmd) != channel_ok) return cmd_exchange_failed;
  uint32_t sw = cmd.status_word();
  if (sw != 0x9000 && !(call.also_ok != 0 && sw == call.also_ok)) return cmd_status;

  size_t n = 0;
  const uint8_t* reply = cmd.reply(&n);
  if (call.out == nullptr && call.room == 0 && call.out_length == nullptr) {
    return n < call.min_reply ? cmd_reply_size : cmd_ok;
  }
  // Both bounds are checked before the copy, so a reply that does not fit leaves out and
  // *out_length untouched.
  if (n > call.room || n < call.min_reply) return cmd_reply_size;
  if (n > 0 && call.out != nullptr) memcpy(call.out, reply, n);
  if (call.out_length) *call.out_length = n;
  return cmd_ok;
}

}  // namespace skf

namespace skf {

cmd_result refuse_empty_pieces() {
  // No command ran to set the word, so it is set here; otherwise sar_from_result() would map a
  // stale one.
  state().last_status_word = sw_encode_failed;
  return cmd_exchange_failed;
}

cmd_result send_chained(device_ref dev, const command_def& def, int p1,
                        const std::vector<uint8_t>& header, const uint8_t* payload, size_t length) {
  command_call head;
  head.p1 = p1;
  head.chaining = true;
  head.data = header.data();
  head.data_length = header.size();
  cmd_result r = run_command(dev, def, head);
  if (r != cmd_ok) return r;
  // The pieces carry no header of their own, hence the 0. With a piece size of 256, a payload of
  // 600 goes as 256, 256 and 88 bytes, and only the last is sent without the chaining bit.
  return for_each_piece(length, channel().max_data_for(dev, 0),
                        [&](size_t at, size_t n, bool last) {
                          command_call c;
                          c.p1 = p1;
                          c.data = payload + at;
                          c.data_length = n;
                          c.chaining = !last;
                          return run_command(dev, def, c);
                        });
}

uint32_t more_data_bound::next(size_t n) {
  ++pieces_;
  bytes_ += n;
  if (n == 0) return SAR_FAIL;
  // The average includes the free pieces: at the ninth piece the total must reach 9 * 64 = 576
  // bytes, so nine pieces of 60 (540) fail.
  if (pieces_ > more_data_free_pieces && bytes_ < more_data_min_progress * pieces_) return SAR_FAIL;
  if (limit_.expired()) return SAR_TIMEOUTERR;
  return SAR_OK;
}

uint32_t sar_from_result(cmd_result result) {
  switch (result) {
    case cmd_result::ok:
      return SAR_OK;
    case cmd_result::reply_size:
      // The token's reply does not have the form the command gives it: a
      // fault of the token, which no larger buffer of the caller's mends
      // (SAR_BUFFER_TOO_SMALL is for the caller's buffer, with the length
      // it needs).
      return SAR_FAIL;
    case cmd_result::exchange_failed:
    case cmd_result::status:
      break;
  }
  // A failed command must never read as success, whatever word the channel
  // left behind.
  uint32_t status = sar_from_status_word();
  return status == SAR_OK ? SAR_FAIL : status;
}

}  // namespace skf
