// Helpers of the virtual-token tests: temporary directories, APDU builders
// and a small client of the virtual HID bus. The client frames requests and
// reads replies with its own code, so it checks the token's framing rather
// than repeating it.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include "support/temp_dir.h"

namespace vt_test {

using bytes = std::vector<uint8_t>;

using skf::test::temp_dir;

inline uint16_t sw_of(const bytes& reply) {
  if (reply.size() < 2) return 0;
  return static_cast<uint16_t>((reply[reply.size() - 2] << 8) | reply.back());
}
inline bytes data_of(const bytes& reply) {
  if (reply.size() < 2) return {};
  return bytes(reply.begin(), reply.end() - 2);
}

// Case 1.
inline bytes apdu1(uint8_t cla, uint8_t ins, uint8_t p1 = 0, uint8_t p2 = 0) {
  return {cla, ins, p1, p2};
}
// Case 2 extended: 00 Le-hi Le-lo (Le 65536 as 00 00).
inline bytes apdu2e(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint32_t le) {
  return {cla, ins, p1, p2, 0, static_cast<uint8_t>(le >> 8), static_cast<uint8_t>(le)};
}
// Case 3 extended.
inline bytes apdu3e(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes& data) {
  // Sized once and filled: GCC 12 misreads an insert that grows the 7-byte
  // header as an overflow (-Warray-bounds).
  bytes a(7 + data.size());
  const uint8_t header[7] = {cla, ins, p1, p2, 0, static_cast<uint8_t>(data.size() >> 8),
                             static_cast<uint8_t>(data.size())};
  std::copy(header, header + 7, a.begin());
  std::copy(data.begin(), data.end(), a.begin() + 7);
  return a;
}
// Case 4 extended.
inline bytes apdu4e(uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, const bytes& data,
                    uint32_t le) {
  bytes a = apdu3e(cla, ins, p1, p2, data);
  a.push_back(static_cast<uint8_t>(le >> 8));
  a.push_back(static_cast<uint8_t>(le));
  return a;
}

// A request frame: FE 01, zeros, payload length LE at 16, sequence at 19,
// tag 0x12, APDU length BE, APDU.
inline bytes request_frame(const bytes& apdu, uint8_t seq) {
  bytes f(23 + apdu.size(), 0);
  f[0] = 0xFE;
  f[1] = 0x01;
  const size_t pl = apdu.size() + 3;
  f[16] = static_cast<uint8_t>(pl);
  f[17] = static_cast<uint8_t>(pl >> 8);
  f[19] = seq;
  f[20] = 0x12;
  f[21] = static_cast<uint8_t>(apdu.size() >> 8);
  f[22] = static_cast<uint8_t>(apdu.size());
  std::memcpy(f.data() + 23, apdu.data(), apdu.size());
  return f;
}

// 65-byte output reports for a frame, as the host cuts it.
inline std::vector<bytes> chunk_reports(const bytes& frame) {
  std::vector<bytes> out;
  for (size_t pos = 0; pos < frame.size(); pos += 63) {
    size_t k = std::min<size_t>(63, frame.size() - pos);
    bytes r(65, 0);
    r[1] = static_cast<uint8_t>(k | (pos == 0 ? 0x80 : 0) | (pos + k == frame.size() ? 0x40 : 0));
    std::memcpy(r.data() + 2, frame.data() + pos, k);
    out.push_back(r);
  }
  return out;
}

struct reply_frame {
  bytes raw;          // the frame as assembled
  uint8_t seq = 0;
  uint16_t frame_len = 0;
  bytes reply;        // the payload bytes (data + SW)
  std::vector<uint8_t> flags;  // chunk flags seen, in order (65-byte classes)
};

class bus_client {
 public:
  explicit bus_client(const std::filesystem::path& sock) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string s = sock.string();
    if (s.size() >= sizeof a.sun_path) throw std::runtime_error("path too long");
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed: " + s);
    }
  }
  ~bus_client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bus_client(const bus_client&) = delete;
  bus_client& operator=(const bus_client&) = delete;

  void send_msg(uint8_t type, const bytes& payload) {
    bytes m{type};
    m.insert(m.end(), payload.begin(), payload.end());
    if (::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size()))
      throw std::runtime_error("send failed");
  }
  void send_raw(const bytes& m) {
    if (::send(fd_, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size()))
      throw std::runtime_error("send failed");
  }

  // One message, or nullopt after timeout_ms.
  std::optional<bytes> recv_msg(int timeout_ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    bytes buf(8192);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // CAPS: {output, input, feature}.
  std::optional<std::vector<uint16_t>> caps() {
    send_msg(0x03, {});
    auto m = recv_msg();
    if (!m || m->size() != 7 || (*m)[0] != 0x83) return std::nullopt;
    auto le16 = [&](size_t i) { return static_cast<uint16_t>((*m)[i] | ((*m)[i + 1] << 8)); };
    return std::vector<uint16_t>{le16(1), le16(3), le16(5)};
  }

  // Requests in each class.
  void send_large(const bytes& apdu, uint8_t seq) {
    bytes r(1093, 0);
    bytes f = request_frame(apdu, seq);
    if (f.size() > 1092) throw std::runtime_error("frame too large for one report");
    std::memcpy(r.data() + 1, f.data(), f.size());
    send_msg(0x01, r);
  }
  void send_chunked(const bytes& apdu, uint8_t seq) {
    for (const bytes& r : chunk_reports(request_frame(apdu, seq))) send_msg(0x01, r);
  }

  static reply_frame decode(bytes raw) {
    reply_frame rf;
    rf.raw = std::move(raw);
    if (rf.raw.size() < 23) return rf;
    rf.frame_len = static_cast<uint16_t>(rf.raw[2] | (rf.raw[3] << 8));
    rf.seq = rf.raw[19];
    size_t m = static_cast<size_t>((rf.raw[21] << 8) | rf.raw[22]);
    if (23 + m <= rf.raw.size()) rf.reply.assign(rf.raw.begin() + 23, rf.raw.begin() + 23 + static_cast<long>(m));
    return rf;
  }

  std::optional<reply_frame> read_large(int timeout_ms = 3000) {
    auto m = recv_msg(timeout_ms);
    if (!m || m->size() != 1094 || (*m)[0] != 0x81 || (*m)[1] != 0) return std::nullopt;
    return decode(bytes(m->begin() + 2, m->end()));
  }

  std::optional<reply_frame> read_chunked(int timeout_ms = 3000) {
    bytes frame;
    std::vector<uint8_t> flags;
    for (;;) {
      auto m = recv_msg(timeout_ms);
      if (!m || m->size() != 66 || (*m)[0] != 0x81 || (*m)[1] != 0) return std::nullopt;
      uint8_t fl = (*m)[2];
      flags.push_back(fl);
      frame.insert(frame.end(), m->begin() + 3, m->begin() + 3 + (fl & 0x3F));
      if (fl & 0x40) break;
    }
    reply_frame rf = decode(std::move(frame));
    rf.flags = std::move(flags);
    return rf;
  }

  // One GET_FEATURE: the 65-byte feature report, or nullopt.
  std::optional<bytes> get_feature() {
    send_msg(0x02, {0});
    auto m = recv_msg();
    if (!m || m->size() != 66 || (*m)[0] != 0x82) return std::nullopt;
    return bytes(m->begin() + 1, m->end());
  }

  // Polls feature reports until a frame is complete; counts the empty ones.
  std::optional<reply_frame> read_feature(unsigned* empty_chunks = nullptr, unsigned max_polls = 200) {
    bytes frame;
    std::vector<uint8_t> flags;
    unsigned empties = 0;
    for (unsigned i = 0; i < max_polls; ++i) {
      auto r = get_feature();
      if (!r || (*r)[0] != 0) return std::nullopt;
      uint8_t fl = (*r)[1];
      if ((fl & 0x3F) == 0 && !(fl & 0x40)) {
        ++empties;
        continue;
      }
      flags.push_back(fl);
      frame.insert(frame.end(), r->begin() + 2, r->begin() + 2 + (fl & 0x3F));
      if (fl & 0x40) {
        if (empty_chunks) *empty_chunks = empties;
        reply_frame rf = decode(std::move(frame));
        rf.flags = std::move(flags);
        return rf;
      }
    }
    return std::nullopt;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace vt_test
