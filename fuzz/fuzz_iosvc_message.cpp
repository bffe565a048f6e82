// skf-iosvc's message handling: any bytes as a request, from a peer of the
// service's user, on a bus without tokens. A reply is never longer than a
// message and never claims more data than the message holds.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "iosvc_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    // An empty private bus: the enumeration finds nothing, opens fail. It
    // goes when the run ends.
    static char dir[] = "/tmp/skf-fuzz-iosvc.XXXXXX";
    if (mkdtemp(dir) != nullptr) {
      setenv("SKF_VBUS", dir, 1);
      atexit([] { rmdir(dir); });
    }
    return true;
  }();
  (void)once;
  static iosvc::service svc(iosvc::options{"vid_1209&pid_0001"});
  std::vector<uint8_t> m(skf::rpc::large_message);
  size_t n = size < m.size() ? size : m.size();
  memcpy(m.data(), data, n);
  size_t reply = svc.handle(iosvc::peer{"uid:1000", 1, 1}, m.data(), n);
  if (reply > skf::rpc::large_message) __builtin_trap();
  if (reply == skf::rpc::small_message) {
    uint32_t code = skf::rpc::get32(reinterpret_cast<const skf::rpc::header*>(m.data())->code);
    uint32_t stated = m[20] | m[21] << 8 | m[22] << 16 | static_cast<uint32_t>(m[23]) << 24;
    if ((code == 1004 || code == 1005) && stated > skf::rpc::small_data_room) __builtin_trap();
  }
  return 0;
}
