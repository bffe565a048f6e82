// A small client of the virtual HID bus's sockets (POSIX). It frames
// requests and reads replies with its own code, so it checks the token's
// framing rather than repeating it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "vt_helpers.h"

namespace vt_test {

// One reply in the token's framing. decode() fills raw and the parsed fields, and the readers of
// 65-byte reports add flags afterwards. When raw is shorter than the 23-byte header, the numbers
// stay 0 and reply stays empty, so a caller that got a frame still has to look at reply.
struct reply_frame {
  bytes raw;          // the frame as assembled
  uint8_t seq = 0;
  uint16_t frame_len = 0;
  bytes reply;        // the payload bytes (data + SW)
  std::vector<uint8_t> flags;  // chunk flags seen, in order (65-byte classes)
};

// Each bus message is one packet whose first byte is its type: 0x01, 0x02 and 0x03 go out, 0x81,
// 0x82 and 0x83 come back. A request goes out with send_large or send_chunked, and its reply is
// fetched with the reader for the token's report class. The object owns the socket, so it can't be
// copied. Setup and send failures throw, while a missing or misshapen reply gives nullopt.
class bus_client {
 public:
  explicit bus_client(const std::filesystem::path& sock) {
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string s = sock.string();
    // A path of exactly the array's size is refused too, because the copy below includes the
    // terminating zero.
    if (s.size() >= sizeof a.sun_path) throw std::runtime_error("path too long");
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    // The destructor doesn't run when the constructor throws, so the socket has to be closed here.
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
    // MSG_NOSIGNAL turns a closed peer into a failed send; without it SIGPIPE would end the whole
    // test process.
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
    // Larger than the longest message the readers accept (1094 bytes). A packet socket drops
    // whatever doesn't fit in the buffer.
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
    // The type byte and three little-endian 16-bit lengths: 41 00 reads as 65.
    if (!m || m->size() != 7 || (*m)[0] != 0x83) return std::nullopt;
    auto le16 = [&](size_t i) { return static_cast<uint16_t>((*m)[i] | ((*m)[i + 1] << 8)); };
    return std::vector<uint16_t>{le16(1), le16(3), le16(5)};
  }

  // Requests in each class.
  void send_large(const bytes& apdu, uint8_t seq) {
    // Report ID 0 and 1092 bytes for the frame; what the frame doesn't fill stays zero.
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
    // The byte orders differ: the frame length is little-endian, the payload length at offset 21
    // big-endian, so 01 22 there means 290 bytes.
    rf.frame_len = static_cast<uint16_t>(rf.raw[2] | (rf.raw[3] << 8));
    rf.seq = rf.raw[19];
    size_t m = static_cast<size_t>((rf.raw[21] << 8) | rf.raw[22]);
    // A length that runs past the frame leaves reply empty. Bytes after the payload, such as a
    // large report's padding, are kept in raw only.
    if (23 + m <= rf.raw.size()) rf.reply.assign(rf.raw.begin() + 23, rf.raw.begin() + 23 + static_cast<long>(m));
    return rf;
  }

  std::optional<reply_frame> read_large(int timeout_ms = 3000) {
    auto m = recv_msg(timeout_ms);
    if (!m || m->size() != 1094 || (*m)[0] != 0x81 || (*m)[1] != 0) return std::nullopt;
    return decode(bytes(m->begin() + 2, m->end()));
  }

  // Joins chunks until one carries the end flag 0x40. The timeout applies to each report, not to
  // the whole frame.
  std::optional<reply_frame> read_chunked(int timeout_ms = 3000) {
    bytes frame;
    std::vector<uint8_t> flags;
    for (;;) {
      auto m = recv_msg(timeout_ms);
      if (!m || m->size() != 66 || (*m)[0] != 0x81 || (*m)[1] != 0) return std::nullopt;
      uint8_t fl = (*m)[2];
      flags.push_back(fl);
      // The low six bits count the frame bytes in this chunk, 63 at most, so the end of the range
      // is at most 3 + 63 = 66, the checked message size.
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
      // No data and no end flag means the reply isn't ready yet. Such a poll uses up one of
      // max_polls but leaves no entry in flags.
      if ((fl & 0x3F) == 0 && !(fl & 0x40)) {
        ++empties;
        continue;
      }
      flags.push_back(fl);
      frame.insert(frame.end(), r->begin() + 2, r->begin() + 2 + (fl & 0x3F));
      if (fl & 0x40) {
        // Written only once a frame is complete; after a failure the caller's variable keeps its
        // old value.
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
