// What one open of a token on the virtual bus does, whatever carries the
// messages (the POSIX socket server, the Windows pipe server): request
// reassembly, the command chain, the reply queue of the feature class and
// the SCSI target of a mass-storage token. The transport hands every
// message it receives to receive() and sends what lands in outbox(), in
// order; it closes the connection once dead() says so.
//
// Not thread-safe: a transport serves each connection from one thread at a
// time (the token object itself has its own lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "vtoken/bytes.h"
#include "vtoken/dispatcher.h"
#include "vtoken/hid_frame.h"
#include "vtoken/scsi_target.h"
#include "vtoken/trace.h"

namespace vtoken {

class token;

// How a token shows itself on the bus: as a HID device or as a USB
// mass-storage device reached with SCSI commands.
enum class transport { hid, scsi };

// Message types of the bus (docs/vbus.md).
inline constexpr uint8_t msg_output = 0x01;
inline constexpr uint8_t msg_get_feature = 0x02;
inline constexpr uint8_t msg_get_caps = 0x03;
inline constexpr uint8_t msg_input = 0x81;
inline constexpr uint8_t msg_feature = 0x82;
inline constexpr uint8_t msg_caps = 0x83;
inline constexpr uint8_t msg_scsi_command = 0x11;
inline constexpr uint8_t msg_scsi_status = 0x91;

// One token as the bus shows it, shared by all its connections.
struct bus_device {
  bus_device(token& t, report_class rc, apdu_trace* tr, transport k, const scsi_identity& i,
             uint32_t transfer)
      : tok(t), report(rc), trace(tr), kind(k), id(i), transfer_size(transfer) {}
  token& tok;
  report_class report;
  apdu_trace* trace;  // null: no trace
  transport kind;
  scsi_identity id;
  std::atomic<uint32_t> transfer_size;  // what a mass-storage token reports

  // The largest message a client sends that this device takes; longer ones
  // are dropped by the transport.
  size_t max_message() const;
};

class bus_connection {
 public:
  explicit bus_connection(bus_device& dev);
  ~bus_connection();
  bus_connection(bus_connection&&) noexcept;
  bus_connection& operator=(bus_connection&&) noexcept;

  // One message from the client (type byte, payload); n >= 1. Answers are
  // appended to outbox(). Malformed messages are dropped; a client that
  // lets too much pile up, or a failure to allocate, kills the connection.
  void receive(const uint8_t* m, size_t n);

  std::deque<bytes>& outbox() { return out_; }
  bool dead() const { return dead_; }
  void kill() { dead_ = true; }

 private:
  struct pending_reply {
    unsigned not_ready;
    std::deque<bytes> reports;
  };

  void on_message(const uint8_t* m, size_t n);
  bytes next_feature_report();
  void on_frame(const uint8_t* f, size_t n);
  void send_frame(const bytes& frame);
  void queue(bytes m);

  bus_device* dev_;
  bool dead_ = false;
  session sess_;
  chunk_assembler assembler_;
  trace_cursor trace_;                 // chained pieces seen by the trace
  std::deque<bytes> out_;              // messages for the client
  std::deque<pending_reply> replies_;  // feature class: replies not yet fetched
  std::unique_ptr<scsi_target> scsi_;  // mass-storage tokens
};

}  // namespace vtoken
