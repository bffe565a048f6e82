// The token as a USB mass-storage device: the SCSI commands a host sends to
// its CD-ROM interface, as they arrive on the virtual bus (docs/vbus.md,
// "Mass-storage tokens").
//
//   FE 01 "VIZAVIDER"  out  command payload: 12, n (big-endian), the APDU;
//                           the token runs it and keeps the reply
//   FE 02 "VIZAVIDER"  in   the kept reply as 12, m (big-endian), m bytes;
//                           a read shorter than 3 + m moves only its length
//   F9                 in   the transfer size, 4 bytes little-endian
//   FB v               none a one-byte setting (kept, no effect)
//   FF 01 mode v L     out  bulk input, whole 512-byte units up to the
//                           transfer size: the first L bytes are ciphered
//                           (mode 1 encrypt, 0 decrypt) with SM4-ECB under
//                           the session key made most recently with the
//                           algorithm identifier v (0x401)
//   FF 02              in   the bulk output of the last bulk write
//   12 (INQUIRY)       in   standard inquiry data, device type 5 (CD-ROM)
// Anything else ends with CHECK CONDITION and sense data (ILLEGAL REQUEST).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "vtoken/bytes.h"
#include "vtoken/dispatcher.h"

namespace vtoken {

class token;
class apdu_trace;
struct trace_cursor;

// The strings of the inquiry data and the socket name.
struct scsi_identity {
  std::string vendor = "tqvr";      // 1 to 8 characters of [a-z0-9_-]
  std::string product = "vtoken";   // 1 to 16 characters of [a-z0-9_-]
  std::string revision = "1.00";
};

inline constexpr uint32_t default_transfer_size = 4096;
inline constexpr size_t bulk_unit = 512;
inline constexpr size_t max_bulk_bytes = 66560;
// The largest SCSI_COMMAND message a target takes (type byte included).
inline constexpr size_t max_scsi_message = 1 + 2 + 16 + 4 + max_bulk_bytes;

// SCSI status and sense codes used in answers.
namespace scsi_status {
inline constexpr uint8_t good = 0x00;
inline constexpr uint8_t check_condition = 0x02;
}  // namespace scsi_status

// The bulk path: SM4-ECB with the latest session key of that algorithm
// identifier. nullopt when there is no such key, the identifier is not SM4
// ECB or the length is not whole blocks.
std::optional<bytes> bulk_cipher(token& t, uint32_t alg, bool encrypt, const uint8_t* p, size_t n);

// One connection's view of the token (its command session, the reply that
// waits for a reply read, the bulk output).
class scsi_target {
 public:
  scsi_target(token& t, const scsi_identity& id, apdu_trace* trace);
  ~scsi_target();
  scsi_target(const scsi_target&) = delete;
  scsi_target& operator=(const scsi_target&) = delete;

  // Handles one SCSI_COMMAND payload (direction, CDB length, CDB, data
  // length, data) and returns the SCSI_STATUS payload (status, bytes moved,
  // sense length, sense, data); nullopt for a malformed message (dropped).
  std::optional<bytes> handle(const uint8_t* m, size_t n, uint32_t transfer_size);

  uint8_t last_setting() const { return setting_; }

 private:
  token& tok_;
  scsi_identity id_;
  apdu_trace* trace_;
  session sess_;
  std::unique_ptr<trace_cursor> cursor_;
  std::optional<bytes> reply_;
  std::optional<bytes> bulk_out_;
  uint8_t setting_ = 0;
};

}  // namespace vtoken
