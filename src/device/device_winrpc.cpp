/*
 * Turns device calls into fixed-size messages for the I/O service and reads the answer out of the
 * same memory, because the reply overwrites the request. A call allocates a message, stamps its
 * header, fills in the fields and hands it to rpc::call. The header's result and any stated length
 * are then checked before the caller sees them. The ID obtained by open() ties later calls to the
 * service's device, so open() has to come first. The pipe function and the cached pipe mode are
 * process-wide, shared by all device objects.
 */
#include "device/device_winrpc.h"

#include <cstring>
#include <memory>

#include "device/device_winhid.h"
#include "platform/platform.h"

namespace skf {

namespace rpc {

namespace {
// Exchanges go through this pointer. It is never null, since set_pipe_call turns a null into the
// platform's function.
pipe_call active_call = &platform::call_iosvc;

// The longest text of at most `room` bytes, up to its NUL.
size_t bounded_length(const uint8_t* p, size_t room) {
  // The search stops at room, so an entry without a NUL gives room itself; parse_paths uses that
  // value to recognise and skip it.
  const void* nul = memchr(p, 0, room);
  return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : room;
}
}  // namespace

// The size depends only on the operation's group. Code 1006, which falls between transmit and
// raw_out, has no operation and gives 0.
size_t message_size(uint32_t code) {
  switch (static_cast<op>(code)) {
    case op::enumerate:
    case op::open:
    case op::close:
    case op::send:
    case op::receive:
    case op::transmit:
      return small_message;
    case op::raw_out:
    case op::raw_in:
      return large_message;
  }
  return 0;
}

void start(header& h, op code) {
  memset(&h, 0, sizeof h);
  memcpy(h.magic, magic, sizeof magic);
  put32(h.code, static_cast<uint32_t>(code));
}

int parse_paths(const enumerate_message& reply, std::vector<std::string>& out, size_t room) {
  // Read as signed, so a result of 0xFFFFFFFF is -1 and yields no paths instead of being cut down
  // to eight entries.
  int32_t stated = static_cast<int32_t>(get32(reply.head.result));
  if (stated <= 0) return 0;
  size_t count = static_cast<size_t>(stated) < max_paths ? static_cast<size_t>(stated) : max_paths;
  int added = 0;
  // room limits the paths appended, not the entries examined. With a count of 3, a room of 1 and
  // an empty first entry, the second entry is still taken and the loop then ends.
  for (size_t i = 0; i < count && static_cast<size_t>(added) < room; ++i) {
    const uint8_t* entry = reply.paths[i];
    size_t n = bounded_length(entry, path_entry);
    if (n == 0 || n == path_entry) continue;  // empty, or no terminating NUL
    out.emplace_back(reinterpret_cast<const char*>(entry), n);
    ++added;
  }
  return added;
}

bool copy_reply_data(uint32_t stated, const uint8_t* data, size_t data_room, uint8_t* out,
                     size_t capacity, size_t* got) {
  // The stated length comes from the reply, so it is held against both buffers before the copy:
  // 2073 fails against a data room of 2072 whatever the caller offers. A length of 0 passes even
  // with a null out.
  if (stated > data_room || stated > capacity || (stated > 0 && out == nullptr)) return false;
  if (stated > 0) memcpy(out, data, stated);
  if (got) *got = stated;
  return true;
}

void set_pipe_call(pipe_call c) { active_call = c ? c : &platform::call_iosvc; }

// The message must be writable for its full length, as the reply lands in it. The wait is
// exchange_timeout_ms for each operation; a device's own timeout plays no part.
bool call(void* message, size_t length) {
  return active_call(static_cast<uint8_t*>(message), length, exchange_timeout_ms);
}

}  // namespace rpc

namespace {
pipe_mode_source mode_source = &platform::query_pipe_mode;
bool mode_cached = false;
int cached_status = 0;
int cached_mode = 0;
}  // namespace

int cached_pipe_mode_query(int* pipe_mode) {
  if (pipe_mode == nullptr) return -1;
  if (mode_cached) {
    *pipe_mode = cached_mode;
    return cached_status;
  }
  int status = mode_source(pipe_mode);
  // Any status of 0 or more counts as an answer and is kept together with the mode, so later
  // callers get both exactly as the first one did.
  if (status >= 0) {
    mode_cached = true;
    cached_status = status;
    cached_mode = *pipe_mode;
  }
  return status;
}

void set_pipe_mode_source(pipe_mode_source source) {
  mode_source = source ? source : &platform::query_pipe_mode;
  // Clearing the flag is enough, since the cached status and mode are read only while it is set.
  mode_cached = false;
}

namespace {
// The result of a reply as the signed number the service wrote.
int result_of(const rpc::header& h) { return static_cast<int32_t>(rpc::get32(h.result)); }
}  // namespace

device_winrpc::device_winrpc(const std::string& path) {
  // The cut keeps the copy in open() inside the 260-byte path field. The name is derived from the
  // cut path, so paths that differ only beyond the cut share a name.
  path_ = path.substr(0, max_path_length);
  name_ = device_name_for_path(path_);
}

device_winrpc::~device_winrpc() { close(); }

open_result device_winrpc::open() {
  close();
  // make_unique value-initialises the message, which supplies the NUL behind the path and zeroes
  // the unused bytes.
  auto m = std::make_unique<rpc::open_message>();
  rpc::start(m->head, rpc::op::open);
  memcpy(m->path, path_.data(), path_.size());  // at most 255 bytes, NUL behind
  if (!rpc::call(m.get(), sizeof *m)) return open_result::failed;
  if (result_of(m->head) != 0) return open_result::failed;
  id_ = static_cast<int32_t>(rpc::get32(m->device_id));
  // An ID of -1 is this class's mark for a closed device, so it is a failure even when the result
  // is 0.
  return id_ == rpc::no_device ? open_result::failed : open_result::ok;
}

int device_winrpc::close() {
  if (id_ == rpc::no_device) return 0;
  auto m = std::make_unique<rpc::data_message>();
  rpc::start(m->head, rpc::op::close);
  rpc::put32(m->device_id, static_cast<uint32_t>(id_));
  // An unreachable service leaves the ID in place, so close() can be tried again. Once a reply
  // arrives the ID is dropped even if the result is non-zero, and a second close() returns 0.
  if (!rpc::call(m.get(), sizeof *m)) return 1;
  id_ = rpc::no_device;
  return result_of(m->head);
}

send_result device_winrpc::send(const uint8_t* bytes, size_t length) {
  if (length > rpc::small_data_room || (length > 0 && bytes == nullptr)) return send_result::failed;
  auto m = std::make_unique<rpc::data_message>();
  rpc::start(m->head, rpc::op::send);
  rpc::put32(m->device_id, static_cast<uint32_t>(id_));
  rpc::put32(m->length, static_cast<uint32_t>(length));
  if (length > 0) memcpy(m->data, bytes, length);
  if (!rpc::call(m.get(), sizeof *m)) return send_result::failed;
  return result_of(m->head) == 0 ? send_result::ok : send_result::failed;
}

receive_result device_winrpc::receive(uint8_t* buffer, size_t* length) {
  if (length == nullptr) return receive_result::read_failed;
  // The service is told the smaller of the two limits: a caller's 4096 becomes 2072, a caller's
  // 100 stays 100.
  size_t capacity = *length < rpc::small_data_room ? *length : rpc::small_data_room;
  auto m = std::make_unique<rpc::data_message>();
  rpc::start(m->head, rpc::op::receive);
  rpc::put32(m->device_id, static_cast<uint32_t>(id_));
  rpc::put32(m->length, static_cast<uint32_t>(capacity));
  if (!rpc::call(m.get(), sizeof *m)) return receive_result::read_failed;
  size_t got = 0;
  // The length is checked before the result, so an oversized one gives too_long whatever the
  // result says, and *length keeps its old value.
  if (!rpc::copy_reply_data(rpc::get32(m->length), m->data, sizeof m->data, buffer, *length, &got))
    return receive_result::too_long;
  *length = got;
  return result_of(m->head) == 0 ? receive_result::ok : receive_result::read_failed;
}

transmit_result device_winrpc::transmit(const uint8_t* command, size_t length, uint8_t* reply,
                                        size_t* reply_length) {
  // *reply_length is the capacity on entry, but the request does not carry it. A buffer that is
  // too small is therefore noticed only when the reply is back.
  if (reply_length == nullptr || length > rpc::small_data_room || (length > 0 && command == nullptr))
    return transmit_send_failed;
  auto m = std::make_unique<rpc::data_message>();
  rpc::start(m->head, rpc::op::transmit);
  rpc::put32(m->device_id, static_cast<uint32_t>(id_));
  rpc::put32(m->length, static_cast<uint32_t>(length));
  if (length > 0) memcpy(m->data, command, length);
  if (!rpc::call(m.get(), sizeof *m)) return transmit_send_failed;
  int result = result_of(m->head);
  // Only the send-failure code is passed on as such; any other result that is not transmit_ok
  // becomes a receive failure, and no reply data is copied.
  if (result == static_cast<int>(transmit_send_failed)) return transmit_send_failed;
  if (result != static_cast<int>(transmit_ok)) return transmit_receive_failed;
  size_t got = 0;
  if (!rpc::copy_reply_data(rpc::get32(m->length), m->data, sizeof m->data, reply, *reply_length,
                            &got))
    return transmit_receive_failed;
  *reply_length = got;
  return transmit_ok;
}

int device_winrpc::send_raw(const uint8_t* block, size_t block_length, const uint8_t* data,
                            size_t length) {
  // A block needs nine bytes, the opcode and eight control bytes; further bytes are ignored.
  if (block == nullptr || block_length < 1 + rpc::control_bytes) return 1;
  if (length > rpc::large_data_room || (length > 0 && data == nullptr)) return 1;
  auto m = std::make_unique<rpc::raw_message>();
  rpc::start(m->head, rpc::op::raw_out);
  rpc::put32(m->device_id, static_cast<uint32_t>(id_));
  m->opcode = block[0];
  memcpy(m->control, block + 1, rpc::control_bytes);
  rpc::put32(m->length, static_cast<uint32_t>(length));
  if (length > 0) memcpy(m->data, data, length);
  if (!rpc::call(m.get(), sizeof *m)) return 1;
  return result_of(m->head) == 0 ? 0 : 1;
}

int device_winrpc::receive_raw(const uint8_t* block, size_t block_length, uint8_t* buffer,
                               size_t* length) {
  if (block == nullptr || block_length < 1 + rpc::control_bytes || length == nullptr) return 1;
  size_t capacity = *length < rpc::large_data_room ? *length : rpc::large_data_room;
  auto m = std::make_unique<rpc::raw_message>();
  rpc::start(m->head, rpc::op::raw_in);
  rpc::put32(m->device_id, static_cast<uint32_t>(id_));
  m->opcode = block[0];
  memcpy(m->control, block + 1, rpc::control_bytes);
  rpc::put32(m->length, static_cast<uint32_t>(capacity));
  if (!rpc::call(m.get(), sizeof *m)) return 1;
  // The result is tested before the data is copied, so a failed read leaves both buffer and
  // *length untouched.
  if (result_of(m->head) != 0) return 1;
  size_t got = 0;
  if (!rpc::copy_reply_data(rpc::get32(m->length), m->data, sizeof m->data, buffer, *length, &got))
    return 1;
  *length = got;
  return 0;
}

int device_winrpc::is_gone() {
  // INQUIRY with an allocation length of 128.
  static constexpr uint8_t inquiry[1 + rpc::control_bytes] = {0x12, 0, 0, 0, 0x80, 0, 0, 0, 0};
  uint8_t data[128] = {};
  size_t got = sizeof data;
  if (receive_raw(inquiry, sizeof inquiry, data, &got) != 0) return 1;
  // An empty reply is treated like a first byte of 0.
  if (got == 0 || data[0] == 0) return 2;
  return 0;
}

int device_winrpc::lock_device(uint32_t timeout_ms) {
  // The lock goes by the current name_, so only holders using the same name exclude each other.
  if (locker_.open(name_.c_str()) != 0) return 1;
  if (locker_.acquire(timeout_ms) != 0) return 2;
  return 0;
}

int device_winrpc::unlock_device() {
  // Release comes before close; if it fails, the locker is left open and 1 is returned.
  if (locker_.release() != 0) return 1;
  if (locker_.close() != 0) return 2;
  return 0;
}

}  // namespace skf
