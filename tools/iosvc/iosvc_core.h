// The message handling of skf-iosvc: every message is checked before use,
// device IDs belong to the user that opened them, and the exchanges of one
// token are serialised. Socket handling and peer credentials live in
// main_posix.cpp and main_win32.cpp; this part sees a message and the peer
// that sent it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "device/device_factory.h"
#include "device/device_winrpc.h"

namespace iosvc {

// Who sent a message: the user the connection's credentials name, as a key
// that compares equal for the same user ("uid:1000" on POSIX, the user's SID
// string on Windows), the process, and its start time (so a recycled process
// ID is not taken for the opener).
struct peer {
  std::string user;
  int32_t pid = 0;
  uint64_t start_time = 0;
};

// Results the service writes into replies. Transmit answers with the
// transport's own 0 / 1 (sending failed) / 2 (receiving failed).
enum class result : int32_t { ok = 0, failed = 1 };

struct options {
  std::string hid_match;     // the HID match list ("vid_xxxx&pid_yyyy|...")
  size_t max_ids_per_user = 64;
  size_t max_ids = 256;
};

class service {
 public:
  explicit service(options opts);
  ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  // Answers the `length` bytes of `message` in place and returns the reply's
  // length: the message size of its operation, or only the header (with
  // result `failed`) when the magic, the code or the length is wrong.
  // `message` must have room for a whole message of its code.
  size_t handle(const peer& from, uint8_t* message, size_t length);

  // Drops the IDs whose opener is gone; their tokens are closed when no ID
  // holds them any more. Returns how many went.
  size_t reclaim(const std::function<bool(const peer&)>& alive);
  size_t open_ids() const;
  size_t open_tokens() const;

 private:
  struct token;
  struct id_entry {
    peer owner;
    std::shared_ptr<token> dev;
  };

  int32_t on_enumerate(skf::rpc::enumerate_message& m);
  int32_t on_open(const peer& from, skf::rpc::open_message& m);
  int32_t on_close(const peer& from, skf::rpc::data_message& m);
  int32_t on_data(const peer& from, skf::rpc::op code, skf::rpc::data_message& m);
  int32_t on_raw(const peer& from, skf::rpc::op code, skf::rpc::raw_message& m);
  // The token of an ID the peer's user opened; null for anyone else.
  std::shared_ptr<token> token_of(const peer& from, uint32_t id);
  // The kind of a path the service's own enumeration lists; false for any
  // other path.
  bool listed(const std::string& path, skf::transport_kind* kind);

  options opts_;
  mutable std::mutex mutex_;
  std::map<int32_t, id_entry> ids_;
  std::map<std::string, std::weak_ptr<token>> tokens_;
  int32_t next_id_ = 1;
};

}  // namespace iosvc
