// Device management through the exported functions against virtual tokens,
// for each HID report class.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include <cstring>

#include "support/virtual_bus.h"

using skf_test::connect_first;
using skf_test::enum_names;
using skf_test::virtual_bus;

namespace {

// Holds only the report class; the test body builds the bus from it, so no token state passes from
// one run to the next.
class EachReportClass : public ::testing::TestWithParam<vtoken::report_class> {};

// Reads a fixed-size field that may be filled to its end without a NUL; strnlen stops at the
// field's size.
std::string text_of(const char* field, size_t room) { return std::string(field, strnlen(field, room)); }

}  // namespace

TEST_P(EachReportClass, ListConnectDescribeLabelAndRandom) {
  virtual_bus bus(1, GetParam());
  auto names = enum_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], bus.token().name());

  DEVHANDLE h = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(names[0].c_str()), &h), SAR_OK);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(h), 0x3000u);  // the process's first handle object

  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  // Packed fields are read by value.
  ULONG max_buffer = info.MaxBufferSize, max_ecc = info.MaxECCBufferSize;
  // The copies are needed because the test macros take their arguments by reference, and a
  // reference cannot be bound to a packed field.
  EXPECT_EQ(max_buffer, 992u);
  EXPECT_EQ(max_ecc, 923u);
  EXPECT_EQ(text_of(info.Label, sizeof info.Label), bus.token().info().label);
  EXPECT_EQ(text_of(info.SerialNumber, sizeof info.SerialNumber), bus.token().serial());

  char label[] = "e2e label";
  ASSERT_EQ(SKF_SetLabel(h, label), SAR_OK);
  ASSERT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  EXPECT_EQ(text_of(info.Label, sizeof info.Label), "e2e label");
  // Read from the token's own state as well, so a label remembered only on the host would not
  // pass.
  EXPECT_EQ(bus.token().info().label, "e2e label");

  std::vector<BYTE> a(2500), b(2500);
  ASSERT_EQ(SKF_GenRandom(h, a.data(), static_cast<ULONG>(a.size())), SAR_OK);
  ASSERT_EQ(SKF_GenRandom(h, b.data(), static_cast<ULONG>(b.size())), SAR_OK);
  // Both buffers start as zeros, so this also fails if neither call wrote anything.
  EXPECT_NE(a, b);
  // 2500 bytes went as three commands of 1024, 1024 and 452.
  auto hist = bus.token().history();
  std::vector<uint32_t> les;
  for (const auto& rec : hist)
    if (rec.ins == 0x50) les.push_back(rec.le);
  // Guards the end() - 3 below, which would be out of range on a shorter list.
  ASSERT_GE(les.size(), 3u);
  // The history was not cleared and also holds the commands of the first buffer, so only the last
  // three, those of the second, are compared.
  EXPECT_EQ(std::vector<uint32_t>(les.end() - 3, les.end()), (std::vector<uint32_t>{1024, 1024, 452}));

  ULONG st = 9;
  ASSERT_EQ(SKF_GetDevState(const_cast<char*>(names[0].c_str()), &st), SAR_OK);
  EXPECT_EQ(st, 1u);
  char unknown[] = "no such token";
  // An unknown name is not an error: the call succeeds and the state says 0.
  ASSERT_EQ(SKF_GetDevState(unknown, &st), SAR_OK);
  EXPECT_EQ(st, 0u);

  BYTE sn[300];
  ULONG sn_len = 0;
  ASSERT_EQ(VKF_GetRawHWSN(h, nullptr, &sn_len), SAR_OK);
  EXPECT_EQ(sn_len, bus.token().hw_serial().size());
  // One byte too few is refused, and the length is raised to the one needed, so a caller can retry
  // without another size query.
  ULONG small = sn_len - 1;
  EXPECT_EQ(VKF_GetRawHWSN(h, sn, &small), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, sn_len);
  ASSERT_EQ(VKF_GetRawHWSN(h, sn, &sn_len), SAR_OK);
  EXPECT_EQ(std::vector<BYTE>(sn, sn + sn_len), bus.token().hw_serial());

  // A raw APDU goes through unchanged, its status word in the reply.
  BYTE apdu[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  BYTE reply[64];
  ULONG reply_len = sizeof reply;
  ASSERT_EQ(SKF_Transmit(h, apdu, sizeof apdu, reply, &reply_len), SAR_OK);
  // The final 0x08 asks for eight bytes; the two status bytes after them make ten.
  ASSERT_EQ(reply_len, 10u);
  EXPECT_EQ(reply[8], 0x90);
  EXPECT_EQ(reply[9], 0x00);

  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  // The handle ended with the disconnect, and this function reports that as a bad parameter.
  EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_INVALIDPARAMERR);
}

INSTANTIATE_TEST_SUITE_P(Reports, EachReportClass,
                         ::testing::Values(vtoken::report_class::large, vtoken::report_class::chunked,
                                           vtoken::report_class::feature),
                         [](const ::testing::TestParamInfo<vtoken::report_class>& p) {
                           // The returned text becomes part of the test's name, and names must be
                           // unique within the suite. A further report class needs its own case,
                           // or it would share "feature" through the default.
                           switch (p.param) {
                             case vtoken::report_class::large: return std::string("large");
                             case vtoken::report_class::chunked: return std::string("chunked");
                             default: return std::string("feature");
                           }
                         });

TEST(DeviceApi, SizeQueryAndTwoTokens) {
  virtual_bus bus(2);
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  auto names = enum_names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_NE(names[0], names[1]);
  // The size query answers the exact size of the list.
  EXPECT_EQ(size, names[0].size() + 1 + names[1].size() + 1 + 1);
  // One byte short: the needed length comes back.
  ULONG needed = 0;
  {
    ULONG q = 0;
    SKF_EnumDev(TRUE, nullptr, &q);
    std::vector<char> big(q);
    needed = q;
    ASSERT_EQ(SKF_EnumDev(TRUE, big.data(), &needed), SAR_OK);
  }
  std::vector<char> buf(needed);
  ULONG short_size = needed - 1;
  EXPECT_EQ(SKF_EnumDev(TRUE, buf.data(), &short_size), SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(short_size, needed);
}

TEST(DeviceApi, LongestNamesFitTheSizeQueryAndEmptyNamesAreLeftOut) {
  virtual_bus bus(3);
  const std::string a(32, 'a'), c(32, 'c');
  // The names are changed before the first listing, so the library sees only these. An empty one
  // in the list would read as its end and hide the names after it.
  bus.token(0).model().name = a;
  bus.token(1).model().name = "";
  bus.token(2).model().name = c;
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  // Two names of 32 with their NULs and the closing NUL make 67; the empty name adds nothing.
  EXPECT_EQ(size, 33u + 33u + 1u);
  // Filled with 'x' so that the closing NUL checked at the end must have been written by the call.
  std::vector<char> list(size, 'x');
  ULONG got = size;
  ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &got), SAR_OK);
  ASSERT_EQ(got, size);
  std::vector<std::string> names;
  for (size_t i = 0; i < got && list[i] != '\0'; i += names.back().size() + 1)
    names.emplace_back(&list[i]);
  // Sorted because the test does not depend on the order in which the tokens are found.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{a, c}));
  EXPECT_EQ(list[got - 1], '\0');
}

TEST(DeviceApi, StateOfATokenNotListedYetIsFoundByAScan) {
  virtual_bus bus(1);
  // A name this process has never listed.
  std::string name = "state-" + std::to_string(::getpid());
  bus.token().model().name = name;
  ULONG state = 7;
  // Nothing has listed the devices before this call, so the name can only be found if the call
  // looks at the bus itself.
  ASSERT_EQ(SKF_GetDevState(name.data(), &state), SAR_OK);
  EXPECT_EQ(state, 1u) << "a plugged-in token read as absent";
  std::string unknown = name + "-not-there";
  ASSERT_EQ(SKF_GetDevState(unknown.data(), &state), SAR_OK);
  EXPECT_EQ(state, 0u);
}

TEST(DeviceApi, FamilyFilteringAndTheAnyFamilyString) {
  vtoken::token_settings foreign;
  foreign.family = "otherfam";
  virtual_bus bus(1, vtoken::report_class::chunked, foreign);
  // With no filter set by the test, a token of another family is left out.
  EXPECT_TRUE(enum_names().empty());
  char any[] = "*";
  // The filter stays in the library and applies to the listings that follow. "*" admits every
  // family, and a comma-separated list admits a token that matches one of its entries.
  ASSERT_EQ(VKF_SetEnumDeviceString(nullptr, any), SAR_OK);
  EXPECT_EQ(enum_names().size(), 1u);
  char several[] = "aa,bb,otherfam";
  VKF_SetEnumDeviceString(nullptr, several);
  EXPECT_EQ(enum_names().size(), 1u);
  char mine[] = "qv5281";
  VKF_SetEnumDeviceString(nullptr, mine);
  EXPECT_TRUE(enum_names().empty());
  // A family field that starts with 0xFF names no family: listed.
  bus.token().model().oem[0x80] = 0xFF;
  // The filter still names only qv5281, so the token is listed because of its changed field and
  // not because of a wider filter.
  EXPECT_EQ(enum_names().size(), 1u);
}

TEST(DeviceApi, BadArgumentsAreRefused) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SKF_EnumDev(TRUE, nullptr, nullptr), SAR_INVALIDPARAMERR);
  // The refused connects are given the live handle's variable, and h is used again below, so a
  // failing call must not overwrite it.
  EXPECT_EQ(SKF_ConnectDev(nullptr, &h), SAR_INVALIDPARAMERR);
  char empty[] = "";
  EXPECT_EQ(SKF_ConnectDev(empty, &h), SAR_INVALIDPARAMERR);
  char unknown[] = "no such token";
  DEVHANDLE other = nullptr;
  // A well-formed name that no token has gets a different code from a missing or empty name.
  EXPECT_EQ(SKF_ConnectDev(unknown, &other), SAR_DEVICE_REMOVED);
  EXPECT_EQ(SKF_GetDevInfo(h, nullptr), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenRandom(h, nullptr, 8), SAR_INVALIDPARAMERR);
  BYTE r[8];
  EXPECT_EQ(SKF_GenRandom(reinterpret_cast<DEVHANDLE>(0x12345), r, 8), SAR_INVALIDPARAMERR);
  // Zero bytes is a valid request and succeeds.
  EXPECT_EQ(SKF_GenRandom(h, r, 0), SAR_OK);
  std::string label31(31, 'L'), label32(32, 'L');
  // 31 characters is the longest label accepted; one more is refused.
  EXPECT_EQ(SKF_SetLabel(h, label31.data()), SAR_OK);
  EXPECT_EQ(SKF_SetLabel(h, label32.data()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetLabel(h, empty), 0x00008001u);  // an empty label cannot be encoded
  EXPECT_EQ(SKF_LockDev(reinterpret_cast<DEVHANDLE>(0x777777), 10), SAR_INVALIDHANDLEERR);
  // This function does not accept a device handle. The refusal leaves the device connected, as the
  // OEM write at the end shows.
  EXPECT_EQ(SKF_CloseHandle(h), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(nullptr), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(VKF_SetApplicationExtAtttr(h, 0x80002003), SAR_FAIL);
  // OEM writes that would wrap past the 16-bit offset are refused.
  std::vector<BYTE> data(0x20);
  // 0xFFF0 + 0x20 is 0x10010, past the end of the 16-bit range, while 0xFFE0 + 0x20 is exactly
  // 0x10000 and its last byte is still at 0xFFFF.
  EXPECT_EQ(VKF_WriteOemInfo(h, 0xFFF0, 0x20, data.data()), SAR_INVALIDPARAMERR);
  EXPECT_EQ(VKF_WriteOemInfo(h, 0xFFE0, 0x20, data.data()), SAR_OK);
}

TEST(DeviceApi, OemWritesGoInPiecesAndTheFamilyTakesEffect) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  std::vector<BYTE> data(2000);
  // The pattern repeats every 256 bytes and 992 is not a multiple of that, so a piece written in
  // another's place would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(i * 7);
  bus.token().clear_history();
  ASSERT_EQ(VKF_WriteOemInfo(h, 0x1000, static_cast<ULONG>(data.size()), data.data()), SAR_OK);
  std::vector<uint32_t> lcs;
  std::vector<uint32_t> offsets;
  for (const auto& rec : bus.token().history()) {
    if (rec.ins != 0x0C) continue;
    lcs.push_back(rec.lc);
    // P1 holds the high byte of the offset and P2 the low one: the second piece goes to 0x1000 +
    // 992 = 0x13E0, sent as 0x13 and 0xE0.
    offsets.push_back((rec.p1 << 8) | rec.p2);
  }
  // The pieces are as long as the MaxBufferSize the device reports, 992, and the last carries the
  // remaining 16 of the 2000 bytes.
  EXPECT_EQ(lcs, (std::vector<uint32_t>{992, 992, 16}));
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0x1000, 0x1000 + 992, 0x1000 + 1984}));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), bus.token().model().oem.begin() + 0x1000));
}
