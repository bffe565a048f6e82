/*
 * Connects callers that hold a device_ref to the live device objects in the manager's list. Nearly
 * every per-device call first goes through resolve(), which turns the reference into a pointer or
 * null, and a null becomes that method's own "missing" result. transmit() sizes and encodes a
 * command, resolves the device, exchanges the bytes and decodes the reply, recording the outcome
 * in last_status_word at each exit. Enumeration runs on one cursor kept in the channel, so
 * first_device() and next_device() form a single shared walk that purge() and remove_device() must
 * keep valid.
 */
#include "apdu/command_channel.h"

#include <algorithm>
#include <vector>

#include "core/state.h"
#include "core/status.h"
#include "device/device_lock.h"

namespace skf {

device_manager& command_channel::mgr() {
  // Bound on first use, so a channel built without a manager falls back to the global one;
  // bind(nullptr) brings that fallback back.
  if (manager_ == nullptr) manager_ = &manager();
  return *manager_;
}

int command_channel::refresh(const std::string& enumeration) { return mgr().refresh(enumeration); }

int command_channel::rescan(int* gone, int* fresh, const std::string& enumeration) {
  mgr().rescan(gone, fresh, enumeration);
  return 0;
}

void command_channel::purge() {
  // The cursor must not name a deleted device.
  mgr().purge();
  if (cursor_ && !mgr().contains(cursor_)) cursor_ = nullptr;
}

device_base* command_channel::first_device(int state_filter, std::string* name) {
  device_base* d = mgr().first(&cursor_);
  if (d == nullptr) return nullptr;
  // device_initial serves as the "any state" filter here, not as a state to match. If the first
  // entry does not match, the search goes on from the cursor just set.
  if (state_filter == device_initial || d->state() == state_filter) {
    if (name) *name = d->name();
    return d;
  }
  return next_device(state_filter, name);
}

device_base* command_channel::next_device(int state_filter, std::string* name) {
  for (device_base* d = mgr().next(&cursor_); d != nullptr; d = mgr().next(&cursor_)) {
    if (state_filter == device_initial || d->state() == state_filter) {
      if (name) *name = d->name();
      return d;
    }
  }
  return nullptr;
}

device_base* command_channel::find_by_name(const std::string& name) {
  // A local cursor keeps this search from disturbing a walk in progress through first_device() and
  // next_device().
  device_base* cursor = nullptr;
  for (device_base* d = mgr().first(&cursor); d != nullptr; d = mgr().next(&cursor)) {
    if (d->name() == name) return d;
  }
  return nullptr;
}

device_base* command_channel::attach(const std::string& name, intptr_t handle) {
  return mgr().attach(name, handle);
}

int command_channel::remove_device(device_base* device) {
  // The pointer is looked up in the list before anything uses it, so an unlisted or already
  // removed device gives 1.
  if (!mgr().contains(device)) return 1;
  if (cursor_ == device) {
    // Step the cursor back to the entry before, so next() continues with the
    // device after the removed one.
    device_base* prev = nullptr;
    device_base* c = nullptr;
    for (device_base* d = mgr().first(&c); d != nullptr && d != device; d = mgr().next(&c)) prev = d;
    // With no entry before it, a null cursor makes next() start at the new
    // first entry, which is the one after the removed device.
    cursor_ = prev;
  }
  return mgr().remove(device);
}

device_ref command_channel::ref_of(device_base* device) {
  // Reads the uid from the object, so a non-null device must still be alive. Null gives an empty
  // reference, which resolve() rejects.
  return device ? device_ref{device, device->uid()} : device_ref{};
}

device_base* command_channel::resolve(device_ref dev) {
  // The uid is checked along with the address, so a reference to a deleted device does not match a
  // later one that was allocated at the same place. The pointer returned is good only while the
  // device stays in the list.
  if (dev.ptr == nullptr || !mgr().contains(dev.ptr, dev.uid)) return nullptr;
  return dev.ptr;
}

bool command_channel::present(device_ref dev) { return resolve(dev) != nullptr; }

open_device_result command_channel::probe(device_ref dev) {
  device_base* d = resolve(dev);
  if (!d) return open_device_result::not_listed;
  return d->open() == open_result::ok ? open_device_result::ok : open_device_result::open_failed;
}

open_device_result command_channel::open_by_name(const std::string& name, device_ref* dev) {
  device_base* d = find_by_name(name);
  if (!d) return open_device_result::not_listed;
  // Filled in before the open, so the caller has the reference even when the result is
  // open_failed.
  if (dev) *dev = ref_of(d);
  return d->open() == open_result::ok ? open_device_result::ok : open_device_result::open_failed;
}

int command_channel::close_device(device_ref dev) {
  device_base* d = resolve(dev);
  if (!d) return 1;
  return d->close();
}

const std::string* command_channel::name_of(device_ref dev) {
  device_base* d = resolve(dev);
  // Points at the string inside the device object, so it must not be kept past the device's
  // removal or a rename.
  return d ? &d->name() : nullptr;
}

int command_channel::set_device_name(device_ref dev, const std::string& name) {
  device_base* d = resolve(dev);
  if (!d) return 1;
  d->set_name(name);
  return 0;
}

int command_channel::is_hid(device_ref dev, int* flag) {
  device_base* d = resolve(dev);
  if (!d) return 1;
  if (flag) *flag = d->is_hid();
  return 0;
}

lock_result command_channel::lock_transaction(device_ref dev, uint32_t timeout_ms) {
  device_base* d = resolve(dev);
  if (!d) return lock_result::not_listed;
  return d->lock_transaction(timeout_ms) == 0 ? lock_result::acquired : lock_result::wait_failed;
}

std::string command_channel::transaction_lock_name(device_ref dev) {
  device_base* d = resolve(dev);
  return d ? d->transaction_lock_full_name() : std::string();
}

lock_result command_channel::wait_transaction_lock(const std::string& name, uint32_t timeout_ms) {
  return wait_shared_named_mutex(name, timeout_ms) ? lock_result::acquired
                                                   : lock_result::wait_failed;
}

void command_channel::release_transaction_lock(const std::string& name) {
  release_shared_named_mutex(name);
}

int command_channel::unlock_transaction(device_ref dev) {
  device_base* d = resolve(dev);
  // Once the device has left the list nothing is released here; release_transaction_lock() works
  // from the name alone and does not need the object.
  if (!d) return 1;
  d->unlock_transaction();
  return 0;
}

int command_channel::query_transfer_size(device_ref dev, int32_t* value) {
  device_base* d = resolve(dev);
  if (!d) return 1;
  return d->query_transfer_size(value);
}

int command_channel::set_transfer_option(device_ref dev, int32_t value) {
  device_base* d = resolve(dev);
  if (!d) return 1;
  return d->set_transfer_option(value);
}

int command_channel::set_exchange_limit(device_ref dev, uint32_t ms) {
  device_base* d = resolve(dev);
  if (!d) return 1;
  d->set_exchange_limit(ms);
  return 0;
}

transmit_result command_channel::vendor_control(device_ref dev, const vendor_control_args& args) {
  device_base* d = resolve(dev);
  if (!d) return transmit_send_failed;
  return d->vendor_control(args);
}

bool command_channel::bulk_carries_iv(device_ref dev) {
  device_base* d = resolve(dev);
  return d != nullptr && d->bulk_carries_iv();
}

// Takes a signed 64-bit value so that a negative size is raised to the minimum instead of wrapping
// to a huge one: -1 and 10 give 64, 0xFFFF gives 0xFF00.
size_t clamp_max_command_data_length(int64_t value) {
  if (value < static_cast<int64_t>(min_command_data_length)) return min_command_data_length;
  if (value > static_cast<int64_t>(max_command_data_length)) return max_command_data_length;
  return static_cast<size_t>(value);
}

size_t command_channel::command_data_length(device_ref dev) {
  device_base* d = resolve(dev);
  // Clamped on reading, since set_command_data_length() passes its value on unchecked. A device
  // that is gone gets the default, so callers always have a non-zero size.
  return clamp_max_command_data_length(
      d ? static_cast<int64_t>(d->command_data_length()) : default_max_command_data_length);
}

void command_channel::set_command_data_length(device_ref dev, size_t n) {
  if (device_base* d = resolve(dev)) d->set_command_data_length(n);
}

size_t command_channel::max_data_for(device_ref dev, size_t header_bytes) {
  // An extended case-4 command adds 9 bytes around its data.
  constexpr size_t apdu_overhead = 9;
  // The command's own header travels in the same data: header and piece
  // together must fit the token's buffer (the maximum command data length
  // and the 32 bytes kept beside it) and the transport's frame.
  const size_t piece = command_data_length(dev);
  // With a piece of 1024 the buffer holds 1056 bytes. A header of up to 32 bytes costs no data,
  // while one of 40 leaves 1016.
  size_t whole = piece + token_buffer_reserve;
  device_base* d = resolve(dev);
  if (d && d->max_command_length() > 0) {
    size_t frame = d->max_command_length();
    // A frame of 1000 leaves 991 bytes for header and data. The comparison keeps the unsigned
    // subtraction from wrapping when the frame is 9 bytes or less.
    whole = std::min(whole, frame > apdu_overhead ? frame - apdu_overhead : 0);
  }
  // A header that fills the whole room gives 0, which for_each_piece() refuses unless there is
  // nothing to send.
  return std::min(piece, whole > header_bytes ? whole - header_bytes : 0);
}

size_t command_channel::max_reply_data_for(device_ref dev) {
  constexpr size_t status_word = 2;
  size_t piece = command_data_length(dev);
  device_base* d = resolve(dev);
  if (d && d->max_reply_length() > 0) {
    size_t frame = d->max_reply_length();
    // A 512-byte reply frame leaves 510 bytes of data. A maximum reply length of 0 means no cut is
    // made.
    piece = std::min(piece, frame > status_word ? frame - status_word : 0);
  }
  return piece;
}

channel_result command_channel::transmit(device_ref dev, apdu_command& command) {
  // A reference to the shared word, so each assignment below is at once visible to callers that
  // look for the reason of a failure.
  uint32_t& sw = state().last_status_word;
  size_t length = 0;
  if (command.encode(nullptr, &length) != apdu_ok) {
    sw = sw_encode_failed;
    return channel_size_query_failed;
  }
  // A case without an encoding has length 0: the encoding step refuses it
  // (an empty buffer would read as another size query).
  std::vector<uint8_t> encoded(length);
  if (length == 0 || command.encode(encoded.data(), &length) != apdu_ok) {
    sw = sw_encode_failed;
    return channel_encode_failed;
  }
  device_base* d = resolve(dev);
  if (d == nullptr) {
    sw = sw_send_failed;
    return channel_device_missing;
  }
  // A command the transport's frame cannot carry is refused before sending.
  if (d->max_command_length() > 0 && length > d->max_command_length()) {
    sw = sw_encode_failed;
    return channel_encode_failed;
  }
  uint8_t reply[channel_reply_room];
  size_t reply_length = sizeof reply;
  // Set before every exchange, even when it is 0, so one command's time-out does not carry over to
  // the next.
  d->set_timeout(command.timeout());
  transmit_result r = d->transmit(encoded.data(), length, reply, &reply_length);
  if (r == transmit_ok) {
    sw = sw_ok;
  } else if (r == transmit_receive_failed) {
    sw = sw_receive_failed;
  } else {
    sw = sw_send_failed;
  }
  if (sw != sw_ok) return channel_exchange_failed;
  // The reported length is checked against the buffer first, because decode() reads the status
  // word from the last two bytes of that length.
  if (reply_length > sizeof reply || command.decode(reply, reply_length) != apdu_ok) {
    sw = sw_short_reply;
    return channel_short_reply;
  }
  // Replaces the provisional sw_ok with the token's own word. channel_ok says only that an
  // exchange took place: a token answering 0x6A9E also ends here, and run_command() decides
  // whether that counts as success.
  sw = command.status_word();
  return channel_ok;
}

// Bypasses apdu_command: the bytes go out as given, the status word stays at the end of the reply
// for the caller to read, and this method does not write last_status_word.
int command_channel::transmit_raw(device_ref dev, const uint8_t* bytes, size_t length, uint8_t* reply,
                                  size_t* reply_length) {
  device_base* d = resolve(dev);
  if (d == nullptr) return 1;
  // The transport's whole exchange, which holds the device lock.
  transmit_result r = d->transmit(bytes, length, reply, reply_length);
  if (r == transmit_send_failed) return 2;
  if (r != transmit_ok) return 3;
  return 0;
}

command_channel& channel() {
  // Built on the first call and shared by the whole process, together with its enumeration cursor.
  static command_channel c;
  return c;
}

}  // namespace skf
