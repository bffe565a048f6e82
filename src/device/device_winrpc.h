// Tokens reached through the I/O service (pipe mode): every operation is one
// request and one reply on a fresh connection to the service, which holds
// the real devices; the library keeps only a device ID.
//
// Messages are fixed-size, all numbers 32-bit little-endian. The header:
//   0 magic "qzkr"   4 operation code   8 zero / the result   12 zero
// 2096-byte messages, behind the header:
//   1000 enumerate  16: family text (32)      reply 8: count, 48: 8 paths of 256
//   1001 open       16: path (260)            reply 276: device ID
//   1002 close      16: device ID
//   1003 send       16: ID, 20: n, 24: n bytes
//   1004 receive    16: ID, 20: capacity      reply 20: m, 24: m bytes
//   1005 transmit   16: ID, 20: n, 24: n bytes reply 20: m, 24: m bytes
// 16420-byte messages (raw frames: an opcode and eight control bytes):
//   1007 raw out    16: ID, 20: opcode, 21: 8 control bytes, 32: n, 36: n bytes
//   1008 raw in     16: ID, 20: opcode, 21: 8 control bytes, 32: capacity
//                   reply 32: m, 36: m bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/device_base.h"
#include "device/device_lock.h"

namespace skf {

namespace rpc {

enum class op : uint32_t {
  enumerate = 1000,
  open = 1001,
  close = 1002,
  send = 1003,
  receive = 1004,
  transmit = 1005,
  raw_out = 1007,
  raw_in = 1008,
};

inline constexpr uint8_t magic[4] = {'q', 'z', 'k', 'r'};
inline constexpr size_t small_message = 2096;
inline constexpr size_t large_message = 16420;
inline constexpr size_t family_room = 32;
inline constexpr size_t path_room = 260;
inline constexpr size_t path_entry = 256;
inline constexpr size_t max_paths = 8;
inline constexpr size_t small_data_room = 2072;
inline constexpr size_t large_data_room = 16384;
inline constexpr size_t control_bytes = 8;
inline constexpr uint32_t exchange_timeout_ms = 30000;
inline constexpr int32_t no_device = -1;

using le32 = uint8_t[4];

struct header {
  uint8_t magic[4];
  le32 code;
  le32 result;  // the enumeration's count in its reply
  le32 reserved;
};
static_assert(sizeof(header) == 16);

struct enumerate_message {
  header head;
  uint8_t family[family_room];
  uint8_t paths[max_paths][path_entry];
};
static_assert(sizeof(enumerate_message) == small_message);

struct open_message {
  header head;
  uint8_t path[path_room];
  le32 device_id;
  uint8_t unused[small_message - sizeof(header) - path_room - 4];
};
static_assert(sizeof(open_message) == small_message);

// close, send, receive and transmit.
struct data_message {
  header head;
  le32 device_id;
  le32 length;  // n, the capacity, or m in a reply
  uint8_t data[small_data_room];
};
static_assert(sizeof(data_message) == small_message);

struct raw_message {
  header head;
  le32 device_id;
  uint8_t opcode;
  uint8_t control[control_bytes];
  uint8_t unused[3];
  le32 length;
  uint8_t data[large_data_room];
};
static_assert(sizeof(raw_message) == large_message);

inline uint32_t get32(const le32& f) {
  return static_cast<uint32_t>(f[0]) | static_cast<uint32_t>(f[1]) << 8 |
         static_cast<uint32_t>(f[2]) << 16 | static_cast<uint32_t>(f[3]) << 24;
}
inline void put32(le32& f, uint32_t v) {
  f[0] = static_cast<uint8_t>(v);
  f[1] = static_cast<uint8_t>(v >> 8);
  f[2] = static_cast<uint8_t>(v >> 16);
  f[3] = static_cast<uint8_t>(v >> 24);
}

// The message size of an operation code; 0 for a code that is not one.
size_t message_size(uint32_t code);
// A header with the magic and the code, the rest zero.
void start(header& h, op code);

// Reply parsing (the fuzz harness drives these).
//
// The paths of an enumeration reply: at most max_paths (a larger count is
// cut to the entries the message holds); an entry without a terminating NUL
// or empty is skipped. At most `room` paths are appended.
int parse_paths(const enumerate_message& reply, std::vector<std::string>& out, size_t room);
// The data of a receive/transmit or raw-in reply: the stated length must fit
// both the message's data room and the caller's capacity, else nothing is
// copied and false comes back.
bool copy_reply_data(uint32_t stated, const uint8_t* data, size_t data_room, uint8_t* out,
                     size_t capacity, size_t* got);

// One exchange with the service; replaceable for tests.
using pipe_call = bool (*)(uint8_t* message, size_t length, uint32_t timeout_ms);
void set_pipe_call(pipe_call call);
bool call(void* message, size_t length);

}  // namespace rpc

// The pipe-mode query of the device manager: the platform's answer, asked
// once per process and kept (a failed query is asked again).
int cached_pipe_mode_query(int* pipe_mode);
// Test seam: the query behind the cache; resets the cache.
using pipe_mode_source = int (*)(int* pipe_mode);
void set_pipe_mode_source(pipe_mode_source source);

class device_winrpc : public device_base {
 public:
  explicit device_winrpc(const std::string& path);
  ~device_winrpc() override;

  open_result open() override;
  // 0 when closed already or the service closed it; 1 when the service could
  // not be reached (the ID is kept); else the service's result.
  int close() override;
  send_result send(const uint8_t* bytes, size_t length) override;
  receive_result receive(uint8_t* buffer, size_t* length) override;
  transmit_result transmit(const uint8_t* command, size_t length, uint8_t* reply,
                           size_t* reply_length) override;
  void set_timeout(int32_t ms) override { timeout_ms_ = ms; }
  size_t max_command_length() const override { return rpc::small_data_room; }
  size_t max_reply_length() const override { return rpc::small_data_room; }
  // 1 when the presence probe fails, 2 when its first byte is 0, else 0.
  int is_gone() override;

  // Raw frames: block[0] the opcode, block[1..8] the control bytes. 0, or 1
  // for any failure.
  int send_raw(const uint8_t* block, size_t block_length, const uint8_t* data, size_t length);
  // *length holds the capacity on entry and the bytes received on return.
  int receive_raw(const uint8_t* block, size_t block_length, uint8_t* buffer, size_t* length);

  // The device lock through the transport's own locker: 0; 1 when it cannot
  // be opened, 2 when the wait fails.
  int lock_device(uint32_t timeout_ms);
  // 0; 1 when the release fails, 2 when the close does.
  int unlock_device();

  int32_t device_id() const { return id_; }
  int32_t timeout_ms() const { return timeout_ms_; }

 private:
  int32_t id_ = rpc::no_device;
  int32_t timeout_ms_ = 0;
  device_mutex_locker locker_;
};

}  // namespace skf
