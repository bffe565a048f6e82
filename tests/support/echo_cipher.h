// A scripted token for the cipher-stream commands: every piece comes back as
// it went (identity cipher), the final encryption adds a PKCS#7 padding and
// the final decryption removes it when the last init asked for padding. Other
// commands fall through to the scripted device's queued replies. Helpers read
// back what was sent.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "support/scripted_device.h"

namespace skf::test {

// The command data of an extended-length APDU (CLA INS P1 P2 00 Lc Lc data [Le Le]).
inline std::vector<uint8_t> apdu_data(const std::vector<uint8_t>& apdu) {
  if (apdu.size() < 7) return {};
  size_t lc = (size_t{apdu[5]} << 8) | apdu[6];
  if (apdu.size() < 7 + lc) return {};
  return std::vector<uint8_t>(apdu.begin() + 7, apdu.begin() + 7 + static_cast<long>(lc));
}

struct echo_cipher_token {
  uint32_t padding = 0;
  size_t block = 16;

  std::optional<scripted_reply> operator()(const std::vector<uint8_t>& apdu) {
    if (apdu.size() < 4 || (apdu[0] & ~0x10) != 0x80) return std::nullopt;
    std::vector<uint8_t> d = apdu_data(apdu);
    std::vector<uint8_t> piece = d.size() > 6 ? std::vector<uint8_t>(d.begin() + 6, d.end())
                                              : std::vector<uint8_t>{};
    switch (apdu[1]) {
      case 0xA4:  // EncryptInit
      case 0xAC: {  // DecryptInit
        if (d.size() < 8) return scripted_reply::status(0x6700);
        size_t iv = (size_t{d[6]} << 8) | d[7];
        if (d.size() < 8 + iv + 8) return scripted_reply::status(0x6700);
        const uint8_t* p = d.data() + 8 + iv;
        padding = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
        return scripted_reply::ok();
      }
      case 0xA8:  // EncryptUpdate
      case 0xB0:  // DecryptUpdate
        return scripted_reply::ok(piece);
      case 0xAA: {  // EncryptFinal
        if (padding == 1) {
          size_t n = block - piece.size() % block;
          piece.insert(piece.end(), n, static_cast<uint8_t>(n));
        }
        return scripted_reply::ok(piece);
      }
      case 0xB2: {  // DecryptFinal
        if (padding == 1) {
          if (piece.empty() || piece.size() % block != 0) return scripted_reply::status(0x6A80);
          size_t n = piece.back();
          if (n == 0 || n > block) return scripted_reply::status(0x6A80);
          piece.resize(piece.size() - n);
        }
        return scripted_reply::ok(piece);
      }
      default:
        return std::nullopt;
    }
  }
};

// The commands sent with this INS.
inline std::vector<std::vector<uint8_t>> sent_with_ins(const scripted_device& dev, uint8_t ins) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& a : dev.sent)
    if (a.size() >= 2 && a[1] == ins) out.push_back(a);
  return out;
}

// The lengths of the data pieces (command data after the 6 bytes of
// application, container and key ID) of the commands with this INS.
inline std::vector<size_t> piece_lengths(const scripted_device& dev, uint8_t ins) {
  std::vector<size_t> out;
  for (const auto& a : sent_with_ins(dev, ins)) {
    size_t n = apdu_data(a).size();
    out.push_back(n >= 6 ? n - 6 : 0);
  }
  return out;
}

}  // namespace skf::test
