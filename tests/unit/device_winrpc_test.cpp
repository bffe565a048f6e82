// The pipe transport's messages, byte by byte, against a service played by
// the test; and what the transport does with no service at all.
#include "device/device_winrpc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/device_manager.h"
#include "platform/platform.h"

namespace {

using bytes = std::vector<uint8_t>;
using skf::device_winrpc;

// Low byte first, whatever the host's byte order: le(7) is 07 00 00 00.
bytes le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// Nothing checks the bounds here; the caller's offset and length must stay inside the message.
void put(uint8_t* m, size_t at, const bytes& b) { memcpy(m + at, b.data(), b.size()); }

// The service: records each request and fills in the reply.
struct played_service {
  // The transport is given a plain function pointer, which can't carry an object, so the records
  // are static. They outlive each test and SetUp has to clear them.
  static inline std::vector<bytes> requests;
  static inline std::vector<uint32_t> timeouts;
  static inline std::function<void(uint8_t*, size_t)> answer;
  static bool call(uint8_t* m, size_t n, uint32_t timeout_ms) {
    // Request and reply share one buffer, so the request is copied before the answer writes over
    // it.
    requests.emplace_back(m, m + n);
    timeouts.push_back(timeout_ms);
    // With no answer set, the request's own bytes come back as the reply, and the zero at offset 8
    // then reads as success.
    if (answer) answer(m, n);
    return true;
  }
};

struct PipeTransport : ::testing::Test {
  void SetUp() override {
    played_service::requests.clear();
    played_service::timeouts.clear();
    played_service::answer = nullptr;
    skf::rpc::set_pipe_call(&played_service::call);
  }
  void TearDown() override { skf::rpc::set_pipe_call(nullptr); }
  // A device holding ID 7 from the played service.
  static void open_with_id(device_winrpc& d, uint32_t id = 7) {
    played_service::answer = [id](uint8_t* m, size_t) { put(m, 276, le(id)); };
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(d.open(), skf::open_result::ok);
    played_service::answer = nullptr;
    // Drops the open request, so that requests[0] is the first message of the operation under
    // test.
    played_service::requests.clear();
  }
};

TEST_F(PipeTransport, MessagesHaveTheirLayouts) {
  const uint8_t cmd[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x10};
  const uint8_t block[9] = {0xFE, 1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t out[64];
  // Bytes 0 to 15 are the common head. The small message carries data from 24, which leaves 2096 -
  // 24 = 2072 bytes; the raw one has its block at 20, a length at 32 and data from 36, which
  // leaves 16420 - 36 = 16384. In the send and transmit rows the two sevens differ in meaning: the
  // one at 16 is the device ID, the one at 20 the size of cmd.
  const struct {
    const char* what;
    uint32_t code;
    size_t size;
    std::function<void(device_winrpc&)> act;
    std::vector<std::pair<size_t, bytes>> fields;  // offset, bytes of the request
  } rows[] = {
      {"open", 1001, 2096, [](device_winrpc& d) { d.open(); },
       {{16, bytes{'t', 'o', 'k', '#', '1', 0}}}},
      {"close", 1002, 2096, [](device_winrpc& d) { d.close(); }, {{16, le(7)}}},
      {"send", 1003, 2096, [&](device_winrpc& d) { d.send(cmd, sizeof cmd); },
       {{16, le(7)}, {20, le(7)}, {24, bytes(cmd, cmd + sizeof cmd)}}},
      {"receive", 1004, 2096,
       [&](device_winrpc& d) {
         // The caller's capacity travels in the request, at the offset where the reply later
         // states its length.
         size_t n = 40;
         d.receive(out, &n);
       },
       {{16, le(7)}, {20, le(40)}}},
      {"transmit", 1005, 2096,
       [&](device_winrpc& d) {
         size_t n = sizeof out;
         d.transmit(cmd, sizeof cmd, out, &n);
       },
       {{16, le(7)}, {20, le(7)}, {24, bytes(cmd, cmd + sizeof cmd)}}},
      {"raw out", 1007, 16420, [&](device_winrpc& d) { d.send_raw(block, 9, cmd, 3); },
       {{16, le(7)}, {20, bytes(block, block + 9)}, {32, le(3)}, {36, bytes(cmd, cmd + 3)}}},
      {"raw in", 1008, 16420,
       [&](device_winrpc& d) {
         size_t n = 50;
         d.receive_raw(block, 9, out, &n);
       },
       {{16, le(7)}, {20, bytes(block, block + 9)}, {32, le(50)}}},
      {"presence probe", 1008, 16420, [](device_winrpc& d) { d.is_gone(); },
       {{16, le(7)}, {20, bytes{0x12, 0, 0, 0, 0x80, 0, 0, 0, 0}}, {32, le(128)}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    device_winrpc d("tok#1");
    // The open row needs a device without an ID; the other rows need one, since their messages
    // carry it at 16.
    if (row.code != 1001) open_with_id(d);
    played_service::requests.clear();
    row.act(d);
    ASSERT_GE(played_service::requests.size(), 1u);
    // A reference into the recorded vector: another call to the service could move the elements
    // and leave it dangling.
    const bytes& m = played_service::requests[0];
    ASSERT_EQ(m.size(), row.size);
    EXPECT_EQ(bytes(m.begin(), m.begin() + 4), (bytes{'q', 'z', 'k', 'r'}));
    EXPECT_EQ(bytes(m.begin() + 4, m.begin() + 8), le(row.code));
    // The reply puts its result at offset 8, so the request has to send zeros there.
    EXPECT_EQ(bytes(m.begin() + 8, m.begin() + 16), bytes(8, 0));
    for (const auto& [at, want] : row.fields)
      EXPECT_EQ(bytes(m.begin() + at, m.begin() + at + want.size()), want) << "offset " << at;
    EXPECT_EQ(played_service::timeouts[0], 30000u);
    played_service::answer = nullptr;
  }
}

TEST_F(PipeTransport, RepliesAreReadFromTheirOffsets) {
  device_winrpc d("tok#1");
  // Four different bytes, 04 03 02 01 in the message, so that a swapped byte order would show.
  played_service::answer = [](uint8_t* m, size_t) { put(m, 276, le(0x01020304)); };
  ASSERT_EQ(d.open(), skf::open_result::ok);
  EXPECT_EQ(d.device_id(), 0x01020304);

  // transmit and receive: 20 the length m, 24 the m bytes.
  played_service::answer = [](uint8_t* m, size_t) {
    put(m, 20, le(3));
    put(m, 24, bytes{0xAA, 0x90, 0x00});
  };
  uint8_t cmd[4] = {1, 2, 3, 4}, reply[16] = {};
  size_t n = sizeof reply;
  EXPECT_EQ(d.transmit(cmd, sizeof cmd, reply, &n), skf::transmit_ok);
  EXPECT_EQ(bytes(reply, reply + n), (bytes{0xAA, 0x90, 0x00}));
  // n is both input and output: transmit left 3 in it, so the capacity must be set again before
  // the next call.
  n = sizeof reply;
  EXPECT_EQ(d.receive(reply, &n), skf::receive_result::ok);
  EXPECT_EQ(n, 3u);

  // raw in: 32 the length, 36 the bytes; the probe's first byte says gone.
  for (uint8_t first : {uint8_t{0x05}, uint8_t{0x00}}) {
    played_service::answer = [first](uint8_t* m, size_t) {
      put(m, 32, le(128));
      m[36] = first;
    };
    // A first byte of 0 gives 2 and 0x05 gives 0. The third value, 1, stands for a probe that
    // failed, as later tests show.
    EXPECT_EQ(d.is_gone(), first == 0 ? 2 : 0);
  }

  // The service's results come back as they are.
  for (uint32_t result : {1u, 2u}) {
    played_service::answer = [result](uint8_t* m, size_t) { put(m, 8, le(result)); };
    n = sizeof reply;
    EXPECT_EQ(static_cast<uint32_t>(d.transmit(cmd, sizeof cmd, reply, &n)), result);
    // transmit passes the service's number on, while send turns both values into the same failure.
    EXPECT_EQ(d.send(cmd, sizeof cmd), skf::send_result::failed);
  }
  played_service::answer = [](uint8_t* m, size_t) { put(m, 8, le(5)); };
  EXPECT_EQ(d.close(), 5);
  // The service answered, so the ID is dropped even though its result was 5. When the call itself
  // fails, the ID is kept.
  EXPECT_EQ(d.device_id(), -1);
}

TEST_F(PipeTransport, EnumerationSendsTheFamilyAndReadsAtMostEightPaths) {
  const struct {
    const char* what;
    int32_t count;
    size_t entries_filled;
    size_t want;
  } rows[] = {
      {"two", 2, 2, 2},
      {"none", 0, 3, 0},
      {"negative", -1, 3, 0},
      {"above eight: cut to the eight entries the reply holds", 1000, 8, 8},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    played_service::requests.clear();
    played_service::answer = [&](uint8_t* m, size_t) {
      // Offset 8 carries the path count here, and entry i starts at 48 + 256 * i, so the eighth
      // ends at 2096, the end of the message. The rows with count 0 and -1 still fill three
      // entries, to prove that the count decides and not the contents.
      put(m, 8, le(static_cast<uint32_t>(row.count)));
      for (size_t i = 0; i < row.entries_filled; ++i) {
        std::string p = "path" + std::to_string(i);
        memcpy(m + 48 + 256 * i, p.c_str(), p.size() + 1);
      }
    };
    std::vector<std::string> out;
    skf::winrpc_discover e;
    EXPECT_EQ(e.enumerate("a-family-of-more-than-32-characters", out, 32),
              static_cast<int>(row.want));
    ASSERT_EQ(out.size(), row.want);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], "path" + std::to_string(i));
    const bytes& m = played_service::requests.at(0);
    EXPECT_EQ(m.size(), 2096u);
    EXPECT_EQ(bytes(m.begin() + 4, m.begin() + 8), le(1000));
    // The family field is the 32 bytes from 16 to 47. A longer name is cut and fills it without a
    // NUL, and the zero at 48 shows that nothing ran over.
    EXPECT_EQ(std::string(m.begin() + 16, m.begin() + 48), "a-family-of-more-than-32-charact");
    EXPECT_EQ(m[48], 0);
  }
  // An entry without its NUL is no path.
  played_service::answer = [](uint8_t* m, size_t) {
    // The first entry fills all its 256 bytes with no NUL; the second starts at 48 + 256 = 304.
    // Skipping the first must not end the reading, so one path remains.
    put(m, 8, le(2));
    memset(m + 48, 'x', 256);
    memcpy(m + 304, "ok", 3);
  };
  std::vector<std::string> out;
  EXPECT_EQ(skf::winrpc_discover().enumerate("f", out, 32), 1);
  EXPECT_EQ(out, std::vector<std::string>{"ok"});
}

TEST_F(PipeTransport, StatedLengthsBeyondMessageOrCapacityAreRefused) {
  device_winrpc d("tok#1");
  open_with_id(d);
  uint8_t cmd[1] = {0};
  // Each of the first two rows breaks one limit alone: 2073 fits the caller's 4096 but not the
  // message, 17 fits the message but not the caller's 16. The last would wrap in a 32-bit sum, as
  // 24 + 0xFFFFFFFF gives 23.
  const struct {
    const char* what;
    uint32_t stated;
    size_t capacity;
  } rows[] = {{"beyond the message's 2072 bytes", 2073, 4096},
              {"beyond the caller's room", 17, 16},
              {"far beyond", 0xFFFFFFFF, 4096}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    played_service::answer = [&](uint8_t* m, size_t) { put(m, 20, le(row.stated)); };
    std::vector<uint8_t> reply(row.capacity, 0xEE);
    size_t n = reply.size();
    EXPECT_EQ(d.transmit(cmd, 1, reply.data(), &n), skf::transmit_receive_failed);
    n = reply.size();
    EXPECT_NE(d.receive(reply.data(), &n), skf::receive_result::ok);
    EXPECT_EQ(reply, std::vector<uint8_t>(row.capacity, 0xEE)) << "nothing copied";
  }
  const uint8_t block[9] = {0x12};
  // One more than the 16384 data bytes of a raw message; the buffer of 20000 has room, so only the
  // message's limit can refuse it.
  played_service::answer = [](uint8_t* m, size_t) { put(m, 32, le(16385)); };
  std::vector<uint8_t> big(20000);
  size_t n = big.size();
  EXPECT_EQ(d.receive_raw(block, 9, big.data(), &n), 1);
  // One more than the 128 bytes the probe asks for, which makes it a failed probe and not a
  // statement about the device.
  played_service::answer = [](uint8_t* m, size_t) { put(m, 32, le(129)); };
  EXPECT_EQ(d.is_gone(), 1);
}

TEST_F(PipeTransport, CloseWithoutAnIdSendsNothing) {
  {
    device_winrpc d("tok#1");
    EXPECT_EQ(d.close(), 0);
    EXPECT_EQ(d.device_id(), -1);
  }  // nor does its destruction
  EXPECT_TRUE(played_service::requests.empty());
  // With an ID the destruction gives it back.
  {
    device_winrpc d("tok#1");
    // The helper clears the records, so the one request left after the block is the destructor's
    // close, code 1002.
    open_with_id(d);
  }
  ASSERT_EQ(played_service::requests.size(), 1u);
  EXPECT_EQ(bytes(played_service::requests[0].begin() + 4, played_service::requests[0].begin() + 8),
            le(1002));
}

// No service listening: 0 paths, and every operation gives 1.
TEST(PipeTransportWithoutService, EnumerationFindsNothingAndEveryOperationFails) {
  // Without a substitute the transport makes its real call, and the socket path set next leads
  // nowhere.
  skf::rpc::set_pipe_call(nullptr);
  ::setenv("SKF_IOSVC", "/nonexistent/skf-iosvc-test.sock", 1);
  std::vector<std::string> out;
  EXPECT_EQ(skf::winrpc_discover().enumerate("tqvr", out, 32), 0);
  EXPECT_TRUE(out.empty());
  device_winrpc d("tok#1");
  EXPECT_EQ(d.open(), skf::open_result::failed);
  uint8_t buf[32] = {};
  size_t n = sizeof buf;
  EXPECT_EQ(d.send(buf, 4), skf::send_result::failed);
  EXPECT_EQ(d.receive(buf, &n), skf::receive_result::read_failed);
  n = sizeof buf;
  // The call never got through, hence the send failure; a reply with an impossible length gives
  // transmit_receive_failed instead.
  EXPECT_EQ(d.transmit(buf, 4, buf, &n), skf::transmit_send_failed);
  const uint8_t block[9] = {0x12};
  n = sizeof buf;
  EXPECT_EQ(d.send_raw(block, 9, buf, 1), 1);
  EXPECT_EQ(d.receive_raw(block, 9, buf, &n), 1);
  EXPECT_EQ(d.is_gone(), 1);

  // An ID the service gave, then no service: close fails and keeps the ID.
  skf::rpc::set_pipe_call([](uint8_t* m, size_t, uint32_t) {
    // The ID 9, low byte first, at the offset where open reads it. The result at 8 stays the zero
    // of the request, so open succeeds.
    m[276] = 9;
    m[277] = m[278] = m[279] = 0;
    return true;
  });
  ASSERT_EQ(d.open(), skf::open_result::ok);
  skf::rpc::set_pipe_call(nullptr);
  EXPECT_EQ(d.close(), 1);
  // No answer came back, so the transport can't take the ID as released.
  EXPECT_EQ(d.device_id(), 9);
  ::unsetenv("SKF_IOSVC");
}

// Asked once per process: later scans take the kept answer; a failed query
// is asked again.
TEST(PipeModeQuery, AskedOncePerProcess) {
  // Static, so that the lambda can use them without a capture and still convert to a function
  // pointer; the test steers the source through status.
  static int asked = 0;
  static int status = -1;
  skf::set_pipe_mode_source([](int* mode) {
    ++asked;
    *mode = 1;
    return status;
  });
  int mode = 0;
  EXPECT_LT(skf::cached_pipe_mode_query(&mode), 0);
  EXPECT_LT(skf::cached_pipe_mode_query(&mode), 0);
  // Two failed queries, two questions: a failure isn't kept, although the source wrote a mode.
  EXPECT_EQ(asked, 2);
  status = 0;
  asked = 0;
  for (int i = 0; i < 3; ++i) {
    mode = 0;
    EXPECT_EQ(skf::cached_pipe_mode_query(&mode), 0);
    EXPECT_EQ(mode, 1);
  }
  ::setenv("SKF_IOSVC", "/nonexistent/skf-iosvc-test.sock", 1);
  skf::device_manager m;
  std::vector<std::string> out;
  m.enumerate("fam,x,vid_1209&pid_0001", out, 32);
  m.enumerate("fam,x", out, 32);
  // Three direct queries and two scans of a new manager cost one question, so the manager shares
  // the answer kept for the process.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(m.pipe_mode(), 1);
  skf::set_pipe_mode_source(nullptr);
  ::unsetenv("SKF_IOSVC");
}

// The Linux rule: the setting forces it; automatic asks $SKF_IOSVC.
TEST(PipeModeQuery, PlatformRule) {
  namespace p = skf::platform;
  // Starts at a value that none of the checks expects, and the expected modes then alternate 1, 0,
  // 1, so a query that leaves it unwritten fails.
  int mode = -1;
  p::set_pipe_mode_setting(p::pipe_mode_setting::on);
  EXPECT_EQ(p::query_pipe_mode(&mode), 0);
  EXPECT_EQ(mode, 1);
  p::set_pipe_mode_setting(p::pipe_mode_setting::off);
  EXPECT_EQ(p::query_pipe_mode(&mode), 0);
  EXPECT_EQ(mode, 0);
  // This also leaves the process-wide setting on automatic for the tests that follow.
  p::set_pipe_mode_setting(p::pipe_mode_setting::automatic);
  ::setenv("SKF_IOSVC", "/tmp/some.sock", 1);
  EXPECT_EQ(p::query_pipe_mode(&mode), 0);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(p::iosvc_socket_path(), "/tmp/some.sock");
  ::unsetenv("SKF_IOSVC");
  EXPECT_EQ(p::iosvc_socket_path(), p::default_iosvc_socket);
}

}  // namespace
