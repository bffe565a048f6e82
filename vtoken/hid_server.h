// The bus server: serves tokens as HID devices (or mass-storage devices) on
// the virtual bus (docs/vbus.md). Each connection is one open of the device
// with its own request reassembly, command chain and reply queue
// (vtoken/bus_connection.h, shared by both transports):
//
// - POSIX (hid_server_posix.cpp): one listening SOCK_SEQPACKET socket per
//   token in the bus directory, and one poll loop in one thread serves every
//   token of the server.
// - Windows (hid_server_win32.cpp): one message-mode named pipe per token
//   (up to 32 instances) with a marker file in the bus directory. Each token
//   has a thread that makes the pipe instances and waits for clients; each
//   connection has a thread that reads it (overlapped I/O, so stop() and
//   unplug() end every wait at once); every message is handled under one
//   mutex of the server, so the connections' state and the tokens see one
//   caller at a time. Control pipes have a thread per token.
//
// Use in-process (tests, skftool --virtual):
//   vtoken::server_options o;
//   o.bus_dir = bus; o.store_dir = store; o.tokens = 2;
//   o.report = vtoken::report_class::feature;
//   vtoken::server s(o);        // creates or reopens the tokens, binds the sockets (pipes)
//   s.start();                  // serves in a background thread
//   s.at(0).set_not_ready_chunks(2);  // test hooks on the token objects
//   ...
//   s.stop();                   // (also done by the destructor) removes the sockets (markers)
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vtoken/bus_connection.h"
#include "vtoken/hid_frame.h"
#include "vtoken/scsi_target.h"
#include "vtoken/token.h"
#include "vtoken/trace.h"

namespace vtoken {

struct server_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct server_options {
  std::filesystem::path bus_dir;
  std::filesystem::path store_dir;
  unsigned tokens = 1;
  report_class report = report_class::chunked;
  // The transport of each token in order; tokens beyond the list take its
  // last entry; empty: every token is a HID device.
  std::vector<transport> transports;
  // Mass-storage tokens: their inquiry strings (also in the socket name)
  // and the transfer size they report.
  scsi_identity scsi;
  uint32_t transfer_size = default_transfer_size;
  uint16_t vid = 0x1209;
  uint16_t pid = 0x0001;
  // Serials of newly created tokens are the prefix followed by the token's
  // number in four digits (0001, 0002, ...). Empty: "VT" and eight random
  // hexadecimal digits, so that tokens of different stores differ.
  std::string serial_prefix;
  token_settings settings;  // applied to every token when it is opened
  store_options store;
  // Prepare the bus directory: create it (mode 0700) when missing and refuse
  // one that is a symbolic link (Windows: a reparse point), not owned by the
  // user, or (POSIX) writable by group or others.
  bool check_bus_dir = true;
  // Append every completed exchange to this file (vtoken/trace.h); empty: no
  // trace. Opening it fails the constructor with trace_error.
  std::filesystem::path trace_file;
};

inline constexpr unsigned max_tokens = 64;
inline constexpr size_t max_connections_per_token = 32;

// Creates the bus directory (mode 0700) when it is missing and checks that
// it is safe to use; throws server_error with the reason otherwise.
void prepare_bus_dir(const std::filesystem::path& dir);

// The end of a token's file name in the bus directory: ".sock" (POSIX: the
// socket) or ".pipe" (Windows: the pipe's marker file).
extern const char bus_file_suffix[];

// Windows: the pipe of the token (or control endpoint) whose file in the bus
// directory is `name` (without its ".pipe"): \\.\pipe\skf-vbus-<h>-<name>,
// <h> the 64-bit FNV-1a hash in 16 lower-case hex digits of the directory's
// full path (GetFullPathName) in lower case, with backslashes and no trailing
// one. Throws server_error when the directory has no full path.
std::string bus_pipe_name(const std::filesystem::path& dir, const std::string& name);

// The socket (marker) file name of a token: hid#vid_<vid>&pid_<pid>#<serial>.sock
std::string socket_name(uint16_t vid, uint16_t pid, const std::string& serial);
// ... and of a mass-storage token: usbstor#cdrom&ven_<vendor>&prod_<product>#<serial>.sock
std::string scsi_socket_name(const scsi_identity& id, const std::string& serial);
// Whether a vendor or product string can go into a socket name: 1 to 16
// characters of [a-z0-9_-] (the vendor at most 8, as in inquiry data).
bool valid_scsi_name(const std::string& text, size_t max);

class server {
 public:
  // Opens (or creates) the tokens in the store and binds their sockets
  // (creates their pipes and markers). Throws store_error, server_error or
  // std::invalid_argument.
  explicit server(const server_options& opt);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Serves in a background thread until stop().
  void start();
  // Stops serving, closes every connection and removes the socket (marker)
  // files. Safe to call more than once; a stopped server does not start again.
  void stop();

  size_t size() const { return tokens_.size(); }
  token& at(size_t i) { return *tokens_.at(i); }
  // Token i's socket (Windows: its marker file) in the bus directory.
  const std::filesystem::path& socket_path(size_t i) const { return paths_.at(i); }
  // Token i's control socket (vtoken/control.h), beside its bus socket.
  std::filesystem::path control_path(size_t i) const;
  report_class report() const { return report_; }
  transport transport_of(size_t i) const { return devices_.at(i)->kind; }
  // The transfer size a mass-storage token reports from now on.
  void set_transfer_size(size_t i, uint32_t size) { devices_.at(i)->transfer_size = size; }
  // Connections currently open to token i (for tests).
  size_t connection_count(size_t i) const;

  // Pulls token i out of the bus at run time: its socket file goes and its
  // connections close; the token and its store stay. Nothing happens when it
  // is out already.
  void unplug(size_t i);
  // Puts token i back: its socket is bound again under the same name.
  // Throws server_error when that fails. Nothing happens when it is in, or
  // once the server is stopping.
  void plug(size_t i);
  bool plugged(size_t i) const;

 private:
  // The transport's endpoints and threads (hid_server_posix.cpp,
  // hid_server_win32.cpp); open_transport() makes them at the end of the
  // constructor.
  struct transport_state;
  struct transport_deleter {
    void operator()(transport_state* s) const;
  };
  void open_transport();

  report_class report_;
  std::vector<std::unique_ptr<token>> tokens_;
  std::unique_ptr<apdu_trace> trace_;
  std::filesystem::path bus_dir_;
  std::vector<std::unique_ptr<bus_device>> devices_;
  std::vector<std::filesystem::path> paths_;
  std::unique_ptr<transport_state, transport_deleter> os_;
};

}  // namespace vtoken
