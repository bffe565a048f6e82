// Replies of the I/O service: every pipe-transport operation over a service
// that answers with bytes of the fuzzer's input laid over the request.
//
// Input layout:
//   byte 0     the operation (enumerate, open, close, send, receive,
//              transmit, raw in, presence probe)
//   bytes 1-2  the caller's room (big-endian)
//   then       the reply's bytes from offset 0, missing ones as sent
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/device_manager.h"
#include "device/device_winrpc.h"

namespace {

const uint8_t* reply_data = nullptr;
size_t reply_size = 0;

bool played(uint8_t* m, size_t n, uint32_t) {
  memcpy(m, reply_data, reply_size < n ? reply_size : n);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  skf::rpc::set_pipe_call(&played);
  uint8_t op = data[0] % 8;
  size_t room = static_cast<size_t>(data[1]) << 8 | data[2];
  reply_data = data + 3;
  reply_size = size - 3;

  std::vector<uint8_t> out(room);
  skf::device_winrpc d("fuzz#path");
  const uint8_t cmd[7] = {0x80, 0x50, 0, 0, 0, 0, 8};
  const uint8_t inquiry[9] = {0x12, 0, 0, 0, 0x80};
  size_t n = room;
  switch (op) {
    case 0: {
      std::vector<std::string> paths;
      int c = skf::winrpc_discover().enumerate("fam", paths, room % 33);
      if (c < 0 || static_cast<size_t>(c) != paths.size() || paths.size() > 8) __builtin_trap();
      for (const auto& p : paths)
        if (p.empty() || p.size() > 255) __builtin_trap();
      break;
    }
    case 1: d.open(); break;
    case 2: d.open(); d.close(); break;
    case 3: d.send(cmd, sizeof cmd); break;
    case 4: d.receive(out.data(), &n); break;
    case 5: d.transmit(cmd, sizeof cmd, out.data(), &n); break;
    case 6: d.receive_raw(inquiry, sizeof inquiry, out.data(), &n); break;
    default: d.is_gone(); break;
  }
  if (n > room) __builtin_trap();  // never more than the caller's room
  skf::rpc::set_pipe_call(nullptr);
  return 0;
}
