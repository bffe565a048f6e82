// The control endpoint's client and name on Windows: a message-mode pipe
// named from the bus directory like the token's, with the marker
// ctl#<serial>.pipe beside the token's marker.
#include <stdexcept>

#include "vtoken/control.h"
#include "vtoken/hid_server.h"
#include "vtoken/win32_util.h"

namespace vtoken {

std::string control_socket_name(const std::string& serial) { return "ctl#" + serial + bus_file_suffix; }

std::string send_control(const std::filesystem::path& bus_dir, const std::string& serial,
                         const std::string& line, int timeout_ms) {
  const std::string marker = (bus_dir / control_socket_name(serial)).string();
  std::string pipe;
  try {
    pipe = bus_pipe_name(bus_dir, "ctl#" + serial);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("cannot reach ") + marker + ": " + e.what());
  }
  char buf[512];
  DWORD n = 0;
  // One exchange: connect (waiting up to the time-out for the instance),
  // write the request, read the answer, close.
  if (!::CallNamedPipeA(pipe.c_str(), const_cast<char*>(line.data()), static_cast<DWORD>(line.size()), buf,
                        sizeof buf, &n, static_cast<DWORD>(timeout_ms)) &&
      ::GetLastError() != ERROR_MORE_DATA)
    throw std::runtime_error(win32::error_text("cannot reach " + marker));
  if (n == 0) throw std::runtime_error("no answer from " + marker);
  return std::string(buf, n);
}

}  // namespace vtoken
