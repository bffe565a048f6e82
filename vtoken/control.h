// The control socket of a token: a SOCK_SEQPACKET socket beside the token's
// bus socket through which another process plays the user at the token
// (a finger on the sensor, the button). One message per request: the words
// of a command separated by single spaces; one message back: "ok", or
// "error: " and the reason. `skf-vtoken ctl` is its client.
//
// Commands are rows of control_commands(); a new one is one more row.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vtoken {

class token;
class server;

// What a control command acts on.
struct control_context {
  token& tok;
  size_t index;          // the token's number in its server, from 0
  server* srv = nullptr;  // the server serving it (null outside one)
};

struct control_command {
  const char* name;   // the first word
  const char* usage;  // the words after it, for the help text
  // Runs the command with the words after the name; returns "" on success,
  // otherwise the reason it was refused.
  std::function<std::string(control_context&, const std::vector<std::string>&)> run;
};

const std::vector<control_command>& control_commands();

// Runs one request line; the reply message ("ok" or "error: ...").
std::string run_control(control_context& ctx, const std::string& line);

// The control socket's file name for a token: ctl#<serial>.sock
std::string control_socket_name(const std::string& serial);

// Client side: sends one request to the token with this serial on the bus
// and returns the reply. Throws std::runtime_error when the socket cannot
// be reached or does not answer within `timeout_ms`.
std::string send_control(const std::filesystem::path& bus_dir, const std::string& serial,
                         const std::string& line, int timeout_ms = 5000);

}  // namespace vtoken
