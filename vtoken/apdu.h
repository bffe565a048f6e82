// Command and response APDUs as the token sees them (ISO 7816-4).
//
// parse_apdu() accepts every form a host can send:
//   case 1    CLA INS P1 P2
//   case 2S   CLA INS P1 P2 Le                      (Le 00 means 256)
//   case 3S   CLA INS P1 P2 Lc data                 (Lc 1..255)
//   case 4S   CLA INS P1 P2 Lc data Le              (Le 00 means 256)
//   case 2E   CLA INS P1 P2 00 Le-hi Le-lo          (Le 0000 means 65536)
//   case 3E   CLA INS P1 P2 00 Lc-hi Lc-lo data     (Lc 1..65535)
//   case 4E   CLA INS P1 P2 00 Lc-hi Lc-lo data Le-hi Le-lo
// Anything else (fewer than four bytes, a length byte that disagrees with
// the number of bytes present, an extended Lc of zero) is malformed and is
// answered with 0x6700 by the dispatcher. The parser reads only inside the
// given buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vtoken/bytes.h"

namespace vtoken {

struct session;

struct command {
  uint8_t cla = 0;
  uint8_t ins = 0;
  uint8_t p1 = 0;
  uint8_t p2 = 0;
  bytes data;             // the command data (Lc bytes); for a chained command all pieces
  uint32_t le = 0;        // Ne: the most reply bytes the host accepts; 0 when has_le is false
  bool has_le = false;    // the APDU carried an Le field
  bool extended = false;  // extended length fields were used
  int apdu_case = 0;      // 1, 2, 3 or 4
  // The connection the command arrived on; set by the dispatcher, never null
  // inside a handler. Families may keep per-connection state there.
  session* sess = nullptr;

  uint16_t p1p2() const { return static_cast<uint16_t>((p1 << 8) | p2); }
};

struct response {
  bytes data;
  uint16_t sw = 0x9000;

  void status(uint16_t s) { sw = s; }
  // Clears the data and sets an error status: the usual way out of a handler.
  void fail(uint16_t s) {
    data.clear();
    sw = s;
  }
  // The reply bytes as they travel: data, SW1, SW2.
  bytes encode() const;
};

enum class parse_result { ok, malformed };

parse_result parse_apdu(const uint8_t* apdu, size_t n, command& out);

}  // namespace vtoken
