// What the library does with token replies that are short, oversized or
// malformed, and with devices the application opened itself: each case
// against a virtual token that misbehaves on purpose.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "support/virtual_bus.h"

using skf_test::connect_first;
using skf_test::enum_names;
using skf_test::virtual_bus;
using vtoken::bytes;
using vtoken::report_class;

namespace {

// Lets the next command through unchanged (a truncation that cuts nothing),
// so that a scripted action lands on the command after it.
void pass_one(vtoken::token& t) { t.script_truncated_reply(static_cast<size_t>(-1), 1); }

std::string text_of(const char* field, size_t room) {
  return std::string(field, strnlen(field, room));
}

const char* class_name(report_class c) {
  switch (c) {
    case report_class::large:
      return "large";
    case report_class::chunked:
      return "chunked";
    case report_class::feature:
      return "feature";
  }
  return "?";
}

}  // namespace

TEST(ShortReplies, DeviceInformationShorterThanItsLayoutNeverSucceeds) {
  virtual_bus bus;
  auto names = enum_names();
  ASSERT_EQ(names.size(), 1u);
  // Connecting reads the device information first.
  for (size_t n : {0u, 200u, 287u}) {
    bus.token().script_reply(bytes(n, 0x41), 0x9000);
    DEVHANDLE h = nullptr;
    EXPECT_NE(SKF_ConnectDev(names[0].data(), &h), SAR_OK) << n << " bytes";
  }
  // A reply that ends inside its status word.
  bus.token().script_raw_reply({0x90});
  DEVHANDLE h = nullptr;
  EXPECT_EQ(SKF_ConnectDev(names[0].data(), &h), SKF_SAR_SHORT_REPLY);

  ASSERT_EQ(SKF_ConnectDev(names[0].data(), &h), SAR_OK);
  for (size_t n : {0u, 100u, 287u}) {
    DEVINFO info;
    memset(&info, 0x5A, sizeof info);
    bus.token().script_reply(bytes(n, 0x41), 0x9000);
    EXPECT_NE(SKF_GetDevInfo(h, &info), SAR_OK) << n << " bytes";
    ULONG cap = 7, cap2 = 7;
    bus.token().script_reply(bytes(n, 0x41), 0x9000);
    EXPECT_NE(VKF_GetDeviceCaps(h, &info, &cap2, &cap), SAR_OK) << n << " bytes";
    // Nothing of a failed reply reaches the caller.
    EXPECT_EQ(info.Version.major, 0x5A);
    const ULONG max_buffer = info.MaxBufferSize;  // packed field: read by value
    EXPECT_EQ(max_buffer, 0x5A5A5A5Au);
    EXPECT_EQ(cap, 7u);
    EXPECT_EQ(cap2, 7u);
  }
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_EQ(text_of(info.SerialNumber, 32), bus.token().serial());
}

TEST(ShortReplies, ShortDeviceSummaryLeavesTheTokenUnlisted) {
  virtual_bus bus;
  // The listing reads the family field, then the short device information.
  for (size_t n : {0u, 32u, 63u}) {
    bus.token().clear_history();
    pass_one(bus.token());
    bus.token().script_reply(bytes(n, 0x4E), 0x9000);
    EXPECT_TRUE(enum_names().empty()) << n << " bytes";
    auto hist = bus.token().history();
    ASSERT_EQ(hist.size(), 2u);
    EXPECT_EQ(hist[0].ins, 0x0A);  // ReadOemInfo
    EXPECT_EQ(hist[1].ins, 0x04);  // GetShortDevInfo
    EXPECT_EQ(hist[1].p1, 0x01);
  }
  // Left out of the list, not out of the manager: the next listing has it.
  auto names = enum_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], bus.token().name());
}

TEST(ShortReplies, NameFieldWithoutTerminatorGivesAThirtyTwoCharacterName) {
  virtual_bus bus;
  const std::string name32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  ASSERT_EQ(name32.size(), 32u);
  bytes reply(68, 0);
  memcpy(reply.data(), "SERIAL", 6);
  memcpy(reply.data() + 32, name32.data(), 32);
  reply[64] = 0x04;  // buffer size 1024
  // Exactly the 64 bytes that hold the name are enough, too.
  for (size_t n : {68u, 64u}) {
    // The size query lists the names as the listing does: both see the
    // scripted reply.
    pass_one(bus.token());
    bus.token().script_reply(bytes(reply.begin(), reply.begin() + static_cast<long>(n)), 0x9000);
    ULONG size = 0;
    ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 34u) << n;
    std::vector<char> list(size);
    pass_one(bus.token());
    bus.token().script_reply(bytes(reply.begin(), reply.begin() + static_cast<long>(n)), 0x9000);
    ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
    // One name of 32 characters, its NUL, the list's NUL.
    ASSERT_EQ(size, 34u) << n;
    EXPECT_EQ(std::string(list.data()), name32);
    EXPECT_EQ(list[32], '\0');
    EXPECT_EQ(list[33], '\0');
    // The name the listing gave is the name the token now answers to.
    DEVHANDLE h = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(name32.c_str()), &h), SAR_OK);
    ULONG st = 0;
    EXPECT_EQ(SKF_GetDevState(const_cast<char*>(name32.c_str()), &st), SAR_OK);
    EXPECT_EQ(st, 1u);
    EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  }
}

TEST(ShortReplies, RandomPieceOfTheWrongLengthFailsTheCall) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  // 2500 bytes go as 1024, 1024 and 452: a piece that comes back one byte
  // short (or long) fails the call and no random byte is left to the caller:
  // the pieces go straight into its buffer, and those that came are wiped.
  struct row {
    int piece;
    size_t length;
  } rows[] = {{0, 1023}, {1, 0}, {2, 451}, {2, 453}, {0, 1025}};
  for (const auto& r : rows) {
    for (int i = 0; i < r.piece; ++i) pass_one(bus.token());
    bus.token().script_reply(bytes(r.length, 0x77), 0x9000);
    std::vector<BYTE> out(2500, 0xEE);
    EXPECT_NE(SKF_GenRandom(h, out.data(), static_cast<ULONG>(out.size())), SAR_OK)
        << "piece " << r.piece << ", " << r.length << " bytes";
    const auto untouched = std::count(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(untouched + std::count(out.begin(), out.end(), 0), 2500);
    EXPECT_EQ(untouched, 2500 - 1024 * r.piece);
    bus.token().clear_hooks();
  }
  std::vector<BYTE> out(2500, 0xEE);
  EXPECT_EQ(SKF_GenRandom(h, out.data(), static_cast<ULONG>(out.size())), SAR_OK);
  EXPECT_LT(std::count(out.begin(), out.end(), 0xEE), 100);
}

TEST(BufferSize, DevInfoReportsTheClampedLimits) {
  // The limits the library uses: the buffer less 32 within [64, 0xFF00], and
  // the SM2 data beside the 69 bytes of fields; small buffers never wrap.
  struct row {
    uint16_t buffer_size;
    ULONG max_buffer, max_ecc;
  } rows[] = {{0, 64, 0}, {40, 64, 0}, {100, 68, 0}, {101, 69, 0},
              {200, 168, 99}, {1024, 992, 923}, {0xFFFF, 0xFF00, 0xFF00 - 69}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.buffer_size);
    vtoken::token_settings s;
    s.buffer_size = r.buffer_size;
    virtual_bus bus(1, report_class::chunked, s);
    DEVHANDLE h = connect_first();
    ASSERT_NE(h, nullptr);
    DEVINFO info;
    ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
    const ULONG max_buffer = info.MaxBufferSize, max_ecc = info.MaxECCBufferSize;
    EXPECT_EQ(max_buffer, r.max_buffer);
    EXPECT_EQ(max_ecc, r.max_ecc);
    SKF_DisConnectDev(h);
  }
}

TEST(BufferSize, AbsurdSizesKeepThePieceLengthSane) {
  struct row {
    report_class report;
    uint16_t buffer_size;
  } rows[] = {{report_class::chunked, 0},
              {report_class::chunked, 40},
              {report_class::chunked, 0xFFFF},
              {report_class::large, 0xFFFF}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(class_name(r.report)) + " buffer size " +
                 std::to_string(r.buffer_size));
    vtoken::token_settings s;
    s.buffer_size = r.buffer_size;
    virtual_bus bus(1, r.report, s);
    DEVHANDLE h = connect_first();
    ASSERT_NE(h, nullptr);
    std::vector<BYTE> data(2000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 13 + 1);
    bus.token().clear_history();
    const ULONG st = VKF_WriteOemInfo(h, 0x2000, static_cast<ULONG>(data.size()), data.data());
    std::vector<uint32_t> lcs;
    for (const auto& rec : bus.token().history())
      if (rec.ins == 0x0C) lcs.push_back(rec.lc);
    ASSERT_FALSE(lcs.empty());
    if (r.buffer_size < 64 + 32) {
      // Too small for even the shortest piece the library sends: the token
      // refuses the first one, which is of that shortest length.
      EXPECT_EQ(st, SAR_INDATALENERR);
      EXPECT_EQ(lcs, std::vector<uint32_t>{64});
      continue;
    }
    ASSERT_EQ(st, SAR_OK);
    // Equal pieces but the last, none empty, none beyond what a frame holds.
    const size_t frame_room = r.report == report_class::large ? 1069 : 2025;
    size_t sum = 0;
    for (size_t i = 0; i < lcs.size(); ++i) {
      EXPECT_GT(lcs[i], 0u);
      EXPECT_LE(lcs[i] + 9, frame_room);
      if (i + 1 < lcs.size()) {
        EXPECT_EQ(lcs[i], lcs[0]);
      }
      sum += lcs[i];
    }
    EXPECT_EQ(sum, data.size());
    EXPECT_LE(lcs.size(), 32u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), bus.token().model().oem.begin() + 0x2000));
  }
}

TEST(SilentToken, FeatureReadsGiveUpAfterTheTimeOut) {
  virtual_bus bus(1, report_class::feature);
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  bus.token().set_silent(true);
  auto t0 = std::chrono::steady_clock::now();
  BYTE r[16];
  EXPECT_EQ(SKF_GenRandom(h, r, sizeof r), SKF_SAR_RECEIVE_FAILED);
  auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_GE(waited, 4500);  // the exchange's time-out is never below 5 s
  EXPECT_LT(waited, 30000);
  bus.token().set_silent(false);
  EXPECT_EQ(SKF_GenRandom(h, r, sizeof r), SAR_OK);
}

// A token that does not answer is given up within the listing's short probe
// (2 s) instead of two full command time-outs (10 s), and the other tokens
// are listed as ever.
TEST(SilentToken, ListingProbesADeadTokenBriefly) {
  virtual_bus bus(2);
  const auto both = enum_names();
  ASSERT_EQ(both.size(), 2u);
  bus.token(0).set_silent(true);
  std::vector<char> list(4096);
  ULONG size = static_cast<ULONG>(list.size());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
  auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  EXPECT_GE(waited, 1500);
  EXPECT_LT(waited, 6000);
  std::vector<std::string> listed;
  for (size_t i = 0; i < size && list[i] != '\0'; i += listed.back().size() + 1)
    listed.emplace_back(&list[i]);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0] == both[0] || listed[0] == both[1]);
  bus.token(0).set_silent(false);
  EXPECT_EQ(enum_names().size(), 2u);
}

namespace {

struct fault_row {
  const char* what;
  vtoken::frame_fault fault;
  ULONG large, chunked;  // expected status per class (feature: as chunked)
};

std::vector<fault_row> fault_rows() {
  auto f = [](auto set) {
    vtoken::frame_fault x;
    set(x);
    return x;
  };
  using ff = vtoken::frame_fault;
  const ULONG rf = SKF_SAR_RECEIVE_FAILED;
  return {
      {"no marker", f([](ff& x) { x.byte0 = 0x00, x.byte1 = 0x55; }), rf, rf},
      {"marker in byte 0", f([](ff& x) { x.byte0 = 0xAA, x.byte1 = 0x00; }), SAR_OK, SAR_OK},
      {"frame length over the limit", f([](ff& x) { x.frame_length = 1093; }), rf, rf},
      {"frame length 1077", f([](ff& x) { x.frame_length = 1077; }), rf, SAR_OK},
      {"frame length 1076", f([](ff& x) { x.frame_length = 1076; }), SAR_OK, SAR_OK},
      {"frame length 0xFFFF", f([](ff& x) { x.frame_length = 0xFFFF; }), rf, rf},
      {"payload tag", f([](ff& x) { x.tag = 0x13; }), rf, rf},
      {"inner length beyond the frame", f([](ff& x) { x.inner_length = 2000; }), rf, rf},
      {"inner length 0xFFFF", f([](ff& x) { x.inner_length = 0xFFFF; }), rf, rf},
      {"sequence 0", f([](ff& x) { x.sequence = 0; }), SAR_OK, SAR_OK},
  };
}

class FrameFaults : public ::testing::TestWithParam<report_class> {};

}  // namespace

TEST_P(FrameFaults, MalformedReplyFramesAreReceiveFailures) {
  virtual_bus bus(1, GetParam());
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  for (const auto& row : fault_rows()) {
    bus.token().script_frame_fault(row.fault);
    BYTE r[16];
    ULONG expected = GetParam() == report_class::large ? row.large : row.chunked;
    EXPECT_EQ(SKF_GenRandom(h, r, sizeof r), expected) << row.what;
    // The next exchange is not disturbed by the bad one.
    EXPECT_EQ(SKF_GenRandom(h, r, sizeof r), SAR_OK) << "after " << row.what;
  }
}

TEST_P(FrameFaults, OversizedRepliesAreReceiveFailures) {
  virtual_bus bus(1, GetParam());
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  // Beyond what a frame may carry (1069 reply bytes for large reports, 1089
  // for 65-byte ones), and beyond the hs assembly buffer. What a frame holds
  // but the command's room does not is a reply that does not fit.
  const bool large = GetParam() == report_class::large;
  struct row {
    size_t data;
    ULONG status;
  } rows[] = {{1075, large ? SKF_SAR_RECEIVE_FAILED : static_cast<ULONG>(SAR_FAIL)},
              {1500, SKF_SAR_RECEIVE_FAILED},
              {3000, SKF_SAR_RECEIVE_FAILED}};
  for (const auto& r : rows) {
    bus.token().script_reply(bytes(r.data, 0x33), 0x9000);
    DEVINFO info;
    EXPECT_EQ(SKF_GetDevInfo(h, &info), r.status) << r.data << " bytes";
    EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_OK) << "after " << r.data << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Reports, FrameFaults,
                         ::testing::Values(report_class::large, report_class::chunked,
                                           report_class::feature),
                         [](const auto& info) { return std::string(class_name(info.param)); });

TEST(FrameFaults, ReplyToAnotherRequestIsNotTakenForTheAnswer) {
  virtual_bus bus(1, report_class::chunked);
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  // A fresh process has sent a handful of requests: 0xEE is not the current
  // sequence number. The library reads on for the right frame, finds none
  // within the time-out and fails the exchange.
  vtoken::frame_fault f;
  f.sequence = 0xEE;
  bus.token().script_frame_fault(f);
  BYTE r[16];
  EXPECT_EQ(SKF_GenRandom(h, r, sizeof r), SKF_SAR_RECEIVE_FAILED);
  EXPECT_EQ(SKF_GenRandom(h, r, sizeof r), SAR_OK);
}

namespace {

HANDLE as_handle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

}  // namespace

TEST(AddConnectedDev, DeviceTheApplicationOpenedWorksAndStaysOpen) {
  virtual_bus bus;
  int fd = skf_test::open_token_socket(bus.server().socket_path(0));
  ASSERT_GE(fd, 0);
  char name[] = "my own token";
  DEVHANDLE h = nullptr;
  ASSERT_EQ(VKF_AddConnectedDev(name, as_handle(fd), &h), SAR_OK);
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_EQ(text_of(info.SerialNumber, 32), bus.token().serial());
  std::vector<BYTE> r(2500);
  EXPECT_EQ(SKF_GenRandom(h, r.data(), static_cast<ULONG>(r.size())), SAR_OK);
  // The device took the name the token reports.
  ULONG st = 0;
  EXPECT_EQ(SKF_GetDevState(const_cast<char*>(bus.token().name().c_str()), &st), SAR_OK);
  EXPECT_EQ(st, 1u);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  // The library never closes the application's descriptor.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);
}

TEST(AddConnectedDev, ForeignFamilyAndForeignDescriptorsAreRefused) {
  vtoken::token_settings foreign;
  foreign.family = "otherfam";
  virtual_bus bus(1, report_class::chunked, foreign);
  char name[] = "foreign token";
  int fd = skf_test::open_token_socket(bus.server().socket_path(0));
  ASSERT_GE(fd, 0);
  DEVHANDLE h = nullptr;
  EXPECT_EQ(VKF_AddConnectedDev(name, as_handle(fd), &h), static_cast<ULONG>(SAR_FAIL));
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  // Any family accepted: the same kind of descriptor works.
  char any[] = "*";
  VKF_SetEnumDeviceString(nullptr, any);
  int fd2 = skf_test::open_token_socket(bus.server().socket_path(0));
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(VKF_AddConnectedDev(name, as_handle(fd2), &h), SAR_OK);
  // A descriptor that is no token connection (a pipe) gives no device.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  DEVHANDLE hp = nullptr;
  EXPECT_NE(VKF_AddConnectedDev(name, as_handle(p[0]), &hp), SAR_OK);
  EXPECT_NE(fcntl(p[0], F_GETFD), -1);
  close(p[0]);
  close(p[1]);
  close(fd);
  close(fd2);
}
