// Tokens that present themselves as USB mass-storage devices: commands and
// replies travel in vendor-specific SCSI commands sent through the
// platform's pass-through interface to the token's CD-ROM device.
//
// Vendor CDBs (12 bytes, bytes not named are zero):
//   FE 01 "VIZAVIDER"  out: the command payload (12, n big-endian, n bytes)
//   FE 02 "VIZAVIDER"  in:  the reply payload (12, m big-endian, m bytes)
//   F9                 in:  4 bytes, the largest bulk transfer, little-endian
//   FB v               no data: a one-byte setting
//   FF 01 mode v32 L16 out: bulk input zero-filled to whole 512-byte units
//   FF 02              in:  the bulk output, the same rounded length
//   12 .. 80 (INQUIRY) in:  128 bytes, the presence probe
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device_base.h"
#include "platform/platform.h"

namespace skf {

namespace scsi_frame {
inline constexpr size_t cdb_length = 12;
inline constexpr size_t cdb_block = 16;
inline constexpr size_t payload_header = 3;  // tag, 16-bit length
inline constexpr uint8_t payload_tag = 0x12;
inline constexpr size_t max_payload = 0xFFFF;  // the 16-bit length field
inline constexpr size_t bulk_unit = 512;
inline constexpr size_t bulk_work_buffer = 66560;
inline constexpr size_t max_bulk_input = 0xFFFF;  // the CDB's 16-bit length field
inline constexpr size_t inquiry_length = 128;
inline constexpr int32_t default_transfer_size = 1024;
// The request's own time-out (seconds in the pass-through block).
inline constexpr uint32_t request_timeout_ms = 120000;

inline constexpr uint8_t op_vendor = 0xFE;
inline constexpr uint8_t vendor_write = 0x01;
inline constexpr uint8_t vendor_read = 0x02;
inline constexpr uint8_t op_transfer_size = 0xF9;
inline constexpr uint8_t op_setting = 0xFB;
inline constexpr uint8_t op_bulk = 0xFF;
inline constexpr uint8_t bulk_write = 0x01;
inline constexpr uint8_t bulk_read = 0x02;
inline constexpr uint8_t op_inquiry = 0x12;
inline constexpr char signature[] = "VIZAVIDER";  // 9 bytes in the CDB

// CDB blocks of 16 bytes (the first 12 are sent).
using cdb = std::array<uint8_t, cdb_block>;
cdb command_write();
cdb reply_read();
cdb transfer_size_query();
cdb setting(uint8_t value);
cdb bulk_write_cdb(uint8_t mode, uint32_t value, uint16_t length);
cdb bulk_read_cdb();
cdb inquiry();

// The command payload (tag, n big-endian, the n bytes); empty when n does
// not fit the 16-bit length.
std::vector<uint8_t> build_payload(const uint8_t* command, size_t n);

// The reply read's outcomes: 1 the request failed, 2 the payload tag is
// wrong, 3 no more than 4 bytes were moved, 4 the stated payload length is
// larger than the bytes moved (or than the caller's room).
enum class reply_code : int { ok = 0, request_failed = 1, bad_tag = 2, too_short = 3, too_long = 4 };
// Checks the `moved` bytes a reply read delivered and copies the payload
// into out (room bytes). A stated length larger than the bytes moved, or
// larger than the room, is refused and nothing is copied.
reply_code parse_reply(const uint8_t* data, size_t moved, uint8_t* out, size_t room, size_t* got);
// What receive() reports for each outcome.
receive_result receive_result_of(reply_code code);

// Whole 512-byte units for a bulk length.
size_t bulk_rounded(size_t length);
}  // namespace scsi_frame

class device_winscsi : public device_base {
 public:
  explicit device_winscsi(const std::string& path);
  // Around a device the application opened itself (VKF_AddConnectedDev);
  // the application's handle is left open when the object goes.
  device_winscsi(const std::string& path, intptr_t os_handle);
  ~device_winscsi() override;

  open_result open() override;
  int close() override;
  send_result send(const uint8_t* bytes, size_t length) override;
  receive_result receive(uint8_t* buffer, size_t* length) override;
  void set_timeout(int32_t ms) override { timeout_ms_ = ms; }
  // Caps each request's wait (the listing's probe of a token that may not
  // answer); 0: the requests wait as long as they need.
  void set_exchange_limit(uint32_t ms) override { exchange_limit_ms_ = ms; }
  size_t max_command_length() const override { return scsi_frame::max_payload; }
  size_t max_reply_length() const override { return scsi_frame::max_payload; }
  int is_gone() override;
  int query_transfer_size(int32_t* value) override;
  int set_transfer_option(int32_t value) override;
  // transmit_send_failed: refused (too long) or the bulk write failed;
  // transmit_receive_failed: the bulk read failed.
  transmit_result vendor_control(const vendor_control_args& args) override;
  // The bulk-write CDB carries the algorithm, the direction and the length
  // only.
  bool bulk_carries_iv() const override { return false; }

  // Raw pass-through of one CDB block. *length holds the bytes to move on
  // entry and the bytes moved on return.
  send_result send_raw(const scsi_frame::cdb& cdb, const uint8_t* data, size_t length);
  receive_result receive_raw(const scsi_frame::cdb& cdb, uint8_t* buffer, size_t* length);

  int32_t timeout_ms() const { return timeout_ms_; }
  int32_t transfer_size() const { return transfer_size_; }
  // False when the object holds no device it can use (an adopted handle
  // that is not a SCSI device).
  bool usable() const { return dev_ != nullptr || owns_handle_; }

  // Test seam: the opened platform device.
  void adopt_for_test(std::unique_ptr<platform::scsi_device> dev) { dev_ = std::move(dev); }

  // Results of one pass-through request.
  enum class request_result : int { ok = 0, timed_out = 1, bad_status = 3, failed = 5 };
  request_result request(const scsi_frame::cdb& cdb, platform::scsi_direction direction,
                         uint8_t* data, size_t length, size_t* moved);

 private:
  uint32_t wait_limit() const;

  std::unique_ptr<platform::scsi_device> dev_;
  int32_t timeout_ms_ = 120;
  uint32_t exchange_limit_ms_ = 0;
  int32_t transfer_size_ = 0;
  bool owns_handle_ = true;
  intptr_t os_handle_ = -1;
  std::vector<uint8_t> work_;  // the bulk transfer's work buffer
};

}  // namespace skf
