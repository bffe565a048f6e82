// Framing of the three HID transport classes over a scripted HID device.
#include "device/device_winhid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "support/fake_hid.h"

using namespace skf;
using skf::test::chunk_reports;
using skf::test::fake_hid;
using skf::test::reply_frame;

namespace {

std::vector<uint8_t> command_of(size_t n) {
  std::vector<uint8_t> c(n);
  for (size_t i = 0; i < n; ++i) c[i] = static_cast<uint8_t>(i + 1);
  return c;
}

template <typename Dev>
struct rig {
  fake_hid::shared io;
  Dev dev{"vbus:/tmp/x/hid#vid_1209&pid_0001#1.sock"};
  rig() { dev.adopt_for_test(std::make_unique<fake_hid>(&io)); }
  uint8_t next_seq(uint32_t& counter) { return static_cast<uint8_t>(counter >= 255 ? 1 : counter + 1); }
};

}  // namespace

TEST(HidFrames, ChunkFlagsForCommandLengths) {
  const struct {
    size_t command;
    std::vector<uint8_t> flags;
  } rows[] = {
      {40, {0xFF}},        // 63-byte frame: one chunk, first and last
      {41, {0xBF, 0x41}},  // 64 bytes: 63 + 1
      {103, {0xBF, 0x7F}}, // 126 bytes: two full chunks, no third
      {0, {0xD7}},         // 23-byte frame
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    rig<device_winhid_hs> r;
    auto cmd = command_of(row.command);
    ASSERT_EQ(static_cast<int>(r.dev.send(cmd.data(), cmd.size())), 0);
    // Stale input is discarded once per request frame, not per chunk.
    EXPECT_EQ(r.io.flushes, 1);
    ASSERT_EQ(r.io.written.size(), row.flags.size());
    for (size_t i = 0; i < row.flags.size(); ++i) {
      EXPECT_EQ(r.io.written[i].size(), 65u);
      EXPECT_EQ(r.io.written[i][0], 0);  // report ID
      EXPECT_EQ(r.io.written[i][1], row.flags[i]) << i;
    }
    // Reassembled, the chunks are the request frame.
    std::vector<uint8_t> frame;
    for (auto& rep : r.io.written) frame.insert(frame.end(), rep.begin() + 2, rep.begin() + 2 + (rep[1] & 0x3F));
    ASSERT_EQ(frame.size(), 23 + row.command);
    EXPECT_EQ(frame[0], 0xFE);
    EXPECT_EQ(frame[1], 0x01);
    EXPECT_EQ(frame[16] | (frame[17] << 8), static_cast<int>(row.command + 3));
    EXPECT_EQ(frame[19], static_cast<uint8_t>(winhid_hs_sequence()));
    EXPECT_EQ(frame[20], 0x12);
    EXPECT_EQ((frame[21] << 8) | frame[22], static_cast<int>(row.command));
    EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 23, frame.end()), cmd);
  }
}

TEST(HidFrames, SequenceRunsOneTo255AndWraps) {
  uint32_t counter = 0;
  EXPECT_EQ(hid_frame::next_sequence(counter), 1);
  counter = 254;
  EXPECT_EQ(hid_frame::next_sequence(counter), 255);
  EXPECT_EQ(hid_frame::next_sequence(counter), 1);
}

TEST(HidFrames, LargeReportCarriesWholeFrame) {
  rig<device_winhid> r;
  auto cmd = command_of(1069);
  ASSERT_EQ(static_cast<int>(r.dev.send(cmd.data(), cmd.size())), 0);
  ASSERT_EQ(r.io.written.size(), 1u);
  EXPECT_EQ(r.io.written[0].size(), 1093u);
  EXPECT_EQ(r.io.written[0][1], 0xFE);
  EXPECT_EQ(r.io.flushes, 1);
  // One byte more does not fit the frame.
  auto big = command_of(1070);
  EXPECT_EQ(static_cast<int>(r.dev.send(big.data(), big.size())), 1);
}

TEST(HidFrames, LargeReplyChecks) {
  const struct {
    const char* what;
    uint8_t marker0, marker1;
    size_t frame_length;
    uint8_t tag;
    int expect;
  } rows[] = {
      {"marker at byte 1", 0x00, 0xAA, 0, 0x12, 0},
      {"marker at byte 0", 0xAA, 0x00, 0, 0x12, 0},
      {"no marker", 0x00, 0x00, 0, 0x12, 2},
      {"frame length 1077", 0x00, 0xAA, 1077, 0x12, 3},
      {"frame length 1076", 0x00, 0xAA, 1076, 0x12, 0},
      {"wrong tag", 0x00, 0xAA, 0, 0x13, 5},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    rig<device_winhid> r;
    auto f = reply_frame(0, {0x01, 0x02, 0x90, 0x00}, row.frame_length);
    f[0] = row.marker0;
    f[1] = row.marker1;
    f[20] = row.tag;
    std::vector<uint8_t> report(1093, 0);
    std::copy(f.begin(), f.end(), report.begin() + 1);
    r.io.input.push_back(report);
    uint8_t out[64];
    size_t n = sizeof out;
    EXPECT_EQ(static_cast<int>(r.dev.receive(out, &n)), row.expect);
    if (row.expect == 0) {
      EXPECT_EQ(n, 4u);
      EXPECT_EQ(out[3], 0x00);
    }
  }
}

TEST(HidFrames, InnerLengthBeyondFrameOrRoomIsAReceiveFailure) {
  rig<device_winhid> r;
  auto f = reply_frame(0, std::vector<uint8_t>(100, 7));
  f[21] = 0x04;  // claims 1124 bytes: more than the frame holds
  f[22] = 0x64;
  std::vector<uint8_t> report(1093, 0);
  std::copy(f.begin(), f.end(), report.begin() + 1);
  r.io.input.push_back(report);
  uint8_t out[2048];
  size_t n = sizeof out;
  EXPECT_EQ(static_cast<int>(r.dev.receive(out, &n)), 1);

  auto ok = reply_frame(0, std::vector<uint8_t>(100, 7));
  std::vector<uint8_t> report2(1093, 0);
  std::copy(ok.begin(), ok.end(), report2.begin() + 1);
  r.io.input.push_back(report2);
  uint8_t small[50];
  n = sizeof small;
  EXPECT_EQ(static_cast<int>(r.dev.receive(small, &n)), 1);  // does not fit the caller's room
}

TEST(HidFrames, SequenceMismatchIsNeverTakenAsTheAnswer) {
  rig<device_winhid_hs> r;
  auto cmd = command_of(5);
  ASSERT_EQ(static_cast<int>(r.dev.send(cmd.data(), cmd.size())), 0);
  uint8_t seq = static_cast<uint8_t>(winhid_hs_sequence());
  uint8_t other = static_cast<uint8_t>(seq == 200 ? 201 : 200);
  for (auto& rep : chunk_reports(reply_frame(other, {0x11, 0x90, 0x00}))) r.io.input.push_back(rep);
  for (auto& rep : chunk_reports(reply_frame(seq, {0x22, 0x90, 0x00}))) r.io.input.push_back(rep);
  uint8_t out[16];
  size_t n = sizeof out;
  ASSERT_EQ(static_cast<int>(r.dev.receive(out, &n)), 0);
  EXPECT_EQ(out[0], 0x22);

  // Three frames of other requests (late replies of commands that timed
  // out, say): none of them is this command's answer, the read fails.
  for (int i = 0; i < 3; ++i)
    for (auto& rep : chunk_reports(reply_frame(other, {static_cast<uint8_t>(0x30 + i), 0x90, 0x00})))
      r.io.input.push_back(rep);
  n = sizeof out;
  out[0] = 0;
  EXPECT_NE(static_cast<int>(r.dev.receive(out, &n)), 0);
  EXPECT_EQ(out[0], 0) << "nothing of a stale frame is handed out";
  EXPECT_TRUE(r.io.input.empty());

  // The number 0, which tokens may put in every reply, answers any request.
  for (auto& rep : chunk_reports(reply_frame(other, {0x41, 0x90, 0x00}))) r.io.input.push_back(rep);
  for (auto& rep : chunk_reports(reply_frame(0, {0x42, 0x90, 0x00}))) r.io.input.push_back(rep);
  n = sizeof out;
  ASSERT_EQ(static_cast<int>(r.dev.receive(out, &n)), 0);
  EXPECT_EQ(out[0], 0x42);
}

TEST(HidFrames, LargeClassNeverTakesAnotherRequestsFrame) {
  rig<device_winhid> r;
  auto cmd = command_of(5);
  ASSERT_EQ(static_cast<int>(r.dev.send(cmd.data(), cmd.size())), 0);
  const uint8_t seq = static_cast<uint8_t>(winhid_sequence());
  const uint8_t other = static_cast<uint8_t>(seq == 200 ? 201 : 200);
  auto push = [&](uint8_t frame_seq, uint8_t first) {
    auto f = reply_frame(frame_seq, {first, 0x90, 0x00});
    std::vector<uint8_t> report(1093, 0);
    std::copy(f.begin(), f.end(), report.begin() + 1);
    r.io.input.push_back(report);
  };
  for (uint8_t i = 0; i < 3; ++i) push(other, static_cast<uint8_t>(0x30 + i));
  uint8_t out[16] = {};
  size_t n = sizeof out;
  EXPECT_NE(static_cast<int>(r.dev.receive(out, &n)), 0);
  EXPECT_EQ(out[0], 0);
  push(other, 0x41);
  push(seq, 0x42);
  n = sizeof out;
  ASSERT_EQ(static_cast<int>(r.dev.receive(out, &n)), 0);
  EXPECT_EQ(out[0], 0x42);
}

TEST(HidFrames, TailOfARefusedReplyIsSkippedUpToTheNextFirstChunk) {
  // The rest of a reply that was refused part-way (it outgrew the buffer),
  // arriving after the next request's flush: from its last short chunk
  // alone (which reads as a frame too short to carry a sequence) up to many
  // full chunks.
  std::vector<uint8_t> payload(3002, 0x33);  // 3025 frame bytes: the last chunk holds one
  payload[3000] = 0x90;
  payload[3001] = 0x00;
  auto old_reply = chunk_reports(reply_frame(7, payload));
  for (size_t tail : {size_t{1}, size_t{2}, size_t{16}}) {
    SCOPED_TRACE(tail);
    rig<device_winhid_hs> r;
    auto cmd = command_of(5);
    ASSERT_EQ(static_cast<int>(r.dev.send(cmd.data(), cmd.size())), 0);
    uint8_t seq = static_cast<uint8_t>(winhid_hs_sequence());
    r.io.input.assign(old_reply.end() - static_cast<long>(tail), old_reply.end());
    for (auto& rep : chunk_reports(reply_frame(seq, {0x22, 0x90, 0x00}))) r.io.input.push_back(rep);
    uint8_t out[16];
    size_t n = sizeof out;
    ASSERT_EQ(static_cast<int>(r.dev.receive(out, &n)), 0);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(out[0], 0x22);
    EXPECT_TRUE(r.io.input.empty());
  }
}

TEST(HidFrames, ChunkedReplyLimitsAndOverflow) {
  {
    rig<device_winhid_hs> r;
    for (auto& rep : chunk_reports(reply_frame(0, std::vector<uint8_t>(1000, 1), 1092)))
      r.io.input.push_back(rep);
    uint8_t out[2048];
    size_t n = sizeof out;
    EXPECT_EQ(static_cast<int>(r.dev.receive(out, &n)), 0);  // 1092 is accepted
    EXPECT_EQ(n, 1000u);
  }
  {
    rig<device_winhid_hs> r;
    // A token that never sends the last flag overruns the assembly buffer:
    // refused, never stored past it.
    for (int i = 0; i < 40; ++i) {
      std::vector<uint8_t> rep(65, 0x5A);
      rep[0] = 0;
      rep[1] = 0x3F | (i == 0 ? 0x80 : 0);
      r.io.input.push_back(rep);
    }
    uint8_t out[2048];
    size_t n = sizeof out;
    EXPECT_EQ(static_cast<int>(r.dev.receive(out, &n)), 1);
  }
  {
    // An oversized reply is read to its last chunk, so its tail is not taken
    // for the next reply: 2061 bytes make a 2084-byte frame, whose last chunk
    // of 5 bytes would read as a frame of sequence number 0.
    rig<device_winhid_hs> r;
    for (auto& rep : chunk_reports(reply_frame(0, std::vector<uint8_t>(2061, 0x33))))
      r.io.input.push_back(rep);
    for (auto& rep : chunk_reports(reply_frame(0, {0x44, 0x90, 0x00}))) r.io.input.push_back(rep);
    uint8_t out[2048];
    size_t n = sizeof out;
    EXPECT_EQ(static_cast<int>(r.dev.receive(out, &n)), 1);
    n = sizeof out;
    ASSERT_EQ(static_cast<int>(r.dev.receive(out, &n)), 0);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(out[0], 0x44);
  }
  {
    rig<device_winhid_hs> r;
    std::vector<uint8_t> rep(65, 0);
    rep[1] = 0xC0 | 0x3F;  // claims 63 bytes in a 10-byte report
    rep.resize(10);
    r.io.input.push_back(rep);
    uint8_t out[2048];
    size_t n = sizeof out;
    EXPECT_EQ(static_cast<int>(r.dev.receive(out, &n)), 1);
  }
}

TEST(HidFrames, CtrlIoSkipsEmptyChunksAndGivesUpAtTheTimeout) {
  {
    rig<device_winhid_ctrl_io> r;
    r.io.feature.push_back(std::vector<uint8_t>(65, 0));
    r.io.feature.push_back(std::vector<uint8_t>(65, 0));
    for (auto& rep : chunk_reports(reply_frame(0, {0x42, 0x90, 0x00}))) r.io.feature.push_back(rep);
    uint8_t out[16];
    size_t n = sizeof out;
    uint64_t t0 = platform::monotonic_ms();
    ASSERT_EQ(static_cast<int>(r.dev.receive(out, &n)), 0);
    EXPECT_EQ(out[0], 0x42);
    EXPECT_EQ(r.io.feature_reads, 3);
    EXPECT_GE(platform::monotonic_ms() - t0, 5u + 40u + 60u - 5u);  // 5, 40 and 60 ms pauses
  }
  {
    skf::test::virtual_clock clock;
    rig<device_winhid_ctrl_io> r;
    r.io.empty_feature_when_idle = true;  // a token that never answers
    r.dev.set_timeout(100);               // raised to the 5000 ms floor
    uint8_t out[16];
    size_t n = sizeof out;
    EXPECT_EQ(static_cast<int>(r.dev.receive(out, &n)), 1);
    EXPECT_GE(clock.elapsed(), 5000u);
    EXPECT_LE(clock.elapsed(), 5000u + 200u);  // at most one pause beyond
  }
}

namespace {

// A device of class Dev whose token takes delay_ms per report (on a virtual
// clock) to send a reply frame of `payload` after `stale` frames of an
// earlier request; returns whether the exchange succeeded and how long it took.
template <typename Dev>
std::pair<bool, uint64_t> timed_exchange(uint32_t delay_ms, size_t payload, int stale, bool feature) {
  skf::test::virtual_clock clock;
  rig<Dev> r;
  r.io.clock = &clock;
  r.io.read_delay_ms = delay_ms;
  r.dev.set_timeout(5000);
  uint32_t& counter = std::is_same_v<Dev, device_winhid> ? winhid_sequence() : winhid_hs_sequence();
  const uint8_t seq = r.next_seq(counter);
  const uint8_t old_seq = static_cast<uint8_t>(seq == 1 ? 255 : seq - 1);
  std::vector<uint8_t> body(payload, 0x5A);
  body.push_back(0x90);
  body.push_back(0x00);
  auto& queue = feature ? r.io.feature : r.io.input;
  for (int k = 0; k <= stale; ++k) {
    auto frame = reply_frame(k < stale ? old_seq : seq, body);
    if (std::is_same_v<Dev, device_winhid>) {
      frame.insert(frame.begin(), 0);  // report ID
      queue.push_back(frame);
    } else {
      for (auto& rep : chunk_reports(frame)) queue.push_back(rep);
    }
  }
  auto cmd = command_of(8);
  uint8_t out[2048];
  size_t n = sizeof out;
  bool ok = r.dev.transmit(cmd.data(), cmd.size(), out, &n) == transmit_ok;
  // Every wait was given no more than what was left of the exchange.
  uint32_t given = 0;
  for (uint32_t t : r.io.read_timeouts) given = std::max(given, t);
  EXPECT_LE(given, 5000u);
  return {ok, clock.elapsed()};
}

}  // namespace

// One deadline for the whole exchange, from the send: a token that drips its
// reply (or sends stale frames first) slowly enough fails the exchange at
// the command's time-out, however many reports it would take.
TEST(HidFrames, OneDeadlinePerExchangeOnEveryClass) {
  const struct {
    const char* what;
    std::pair<bool, uint64_t> (*run)(uint32_t, size_t, int, bool);
    uint32_t delay_ms;
    size_t payload;
    int stale;
    bool feature;
    bool ok;
  } rows[] = {
      // 17 chunks of a 1000-byte reply, 200 ms each: 3.4 s, in time.
      {"hs in time", &timed_exchange<device_winhid_hs>, 200, 1000, 0, false, true},
      // The same chunks 400 ms apart: 6.8 s, past the 5 s of the exchange.
      {"hs dripping", &timed_exchange<device_winhid_hs>, 400, 1000, 0, false, false},
      // 33 chunks 4.9 s apart once held a call for 161 s.
      {"hs 4.9 s per chunk", &timed_exchange<device_winhid_hs>, 4900, 2000, 0, false, false},
      {"ctrl_io in time", &timed_exchange<device_winhid_ctrl_io>, 200, 1000, 0, true, true},
      {"ctrl_io dripping", &timed_exchange<device_winhid_ctrl_io>, 400, 1000, 0, true, false},
      // Two stale frames before the answer, 2 s each: the answer would come at 6 s.
      {"large in time", &timed_exchange<device_winhid>, 1000, 100, 2, false, true},
      {"large after stale frames", &timed_exchange<device_winhid>, 2000, 100, 2, false, false},
      {"hs after stale frames", &timed_exchange<device_winhid_hs>, 1000, 100, 2, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto [ok, took] = row.run(row.delay_ms, row.payload, row.stale, row.feature);
    EXPECT_EQ(ok, row.ok);
    EXPECT_LE(took, 5000u + 200u);
  }
}

// A short exchange limit (the listing's probe) bounds the exchange below
// the 5 s floor of the time-out.
TEST(HidFrames, ExchangeLimitBoundsASilentToken) {
  skf::test::virtual_clock clock;
  rig<device_winhid_ctrl_io> r;
  r.io.empty_feature_when_idle = true;
  r.dev.set_exchange_limit(700);
  auto cmd = command_of(8);
  uint8_t out[64];
  size_t n = sizeof out;
  EXPECT_EQ(r.dev.transmit(cmd.data(), cmd.size(), out, &n), transmit_receive_failed);
  EXPECT_GE(clock.elapsed(), 700u);
  EXPECT_LE(clock.elapsed(), 700u + 200u);
  // Without the limit the command's time-out holds again.
  r.dev.set_exchange_limit(0);
  const uint64_t before = clock.elapsed();
  n = sizeof out;
  EXPECT_EQ(r.dev.transmit(cmd.data(), cmd.size(), out, &n), transmit_receive_failed);
  EXPECT_GE(clock.elapsed() - before, 5000u);
}

TEST(HidFrames, TransmitResults) {
  rig<device_winhid_hs> r;
  auto cmd = command_of(10);
  r.io.fail_write = true;
  uint8_t out[64];
  size_t n = sizeof out;
  EXPECT_EQ(r.dev.transmit(cmd.data(), cmd.size(), out, &n), transmit_send_failed);
  r.io.fail_write = false;
  r.io.fail_read_when_empty = true;
  n = sizeof out;
  EXPECT_EQ(r.dev.transmit(cmd.data(), cmd.size(), out, &n), transmit_receive_failed);
}
