// Device events through the exported functions: virtual tokens plugged in
// and pulled out of a private bus while another thread waits.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/virtual_bus.h"
#include "vtoken/control.h"

using skf_test::enum_names;
using skf_test::virtual_bus;

namespace {

struct result {
  ULONG rc = 0;
  ULONG event = 0;
  ULONG length = 0;
  std::vector<char> list;
};

result wait_event(ULONG capacity = 256) {
  result r;
  r.list.assign(capacity + 4, 'x');
  r.length = capacity;
  r.rc = SKF_WaitForDevEvent(r.list.data(), &r.length, &r.event);
  return r;
}

std::future<result> wait_async(ULONG capacity = 256) {
  return std::async(std::launch::async, [capacity] { return wait_event(capacity); });
}

// The wait's result; a wait that does not come back fails the test and is
// cancelled so that the test ends.
result get(std::future<result>& f) {
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "the wait did not return";
    while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      SKF_CancelWaitForDevEvent();
  }
  return f.get();
}

struct DeviceEvents : ::testing::Test {
  void SetUp() override {
    bus.server().unplug(0);
    // The first wait opens the notifications; a cancellation posted just
    // before it ends it at once. From here on nothing that happens on the
    // bus is missed, whichever thread waits next.
    ASSERT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
    ASSERT_EQ(wait_event().rc, SAR_NOT_EVENTERR);
  }
  // The name the token is listed under.
  std::string token_name() {
    auto names = enum_names();
    return names.size() == 1 ? names[0] : std::string();
  }
  virtual_bus bus;
};

}  // namespace

TEST_F(DeviceEvents, PluggingAndUnpluggingWakeABlockedWait) {
  auto f = wait_async();
  bus.server().plug(0);
  result in = get(f);
  ASSERT_EQ(in.rc, SAR_OK);
  EXPECT_EQ(in.event, static_cast<ULONG>(SKF_DEV_EVENT_INSERTED));
  const std::string name(in.list.data());
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(in.length, name.size() + 2);
  EXPECT_EQ(in.list[name.size() + 1], '\0');  // the double NUL
  EXPECT_EQ(token_name(), name);

  // The removal, waited for on another thread.
  f = wait_async();
  bus.server().unplug(0);
  result out = get(f);
  ASSERT_EQ(out.rc, SAR_OK);
  EXPECT_EQ(out.event, static_cast<ULONG>(SKF_DEV_EVENT_REMOVED));
  EXPECT_EQ(std::string(out.list.data()), name);
  EXPECT_EQ(out.length, name.size() + 2);
  // The manager holds the device no more.
  ULONG st = 0xFF;
  ASSERT_EQ(SKF_GetDevState(const_cast<char*>(name.c_str()), &st), SAR_OK);
  EXPECT_EQ(st, static_cast<ULONG>(DEV_ABSENT_STATE));
  DEVHANDLE h = nullptr;
  EXPECT_NE(SKF_ConnectDev(const_cast<char*>(name.c_str()), &h), SAR_OK);
}

TEST_F(DeviceEvents, TooSmallABufferKeepsTheReportForTheNextWait) {
  bus.server().plug(0);
  const std::string name = token_name();
  ASSERT_FALSE(name.empty());
  bus.server().unplug(0);
  // The name and its NUL fit, the list's closing NUL does not.
  result r = wait_event(static_cast<ULONG>(name.size() + 1));
  EXPECT_EQ(r.rc, SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.length, name.size() + 2);
  EXPECT_EQ(r.list[0], 'x');
  r = wait_event(static_cast<ULONG>(name.size() + 2));
  ASSERT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(r.event, static_cast<ULONG>(SKF_DEV_EVENT_REMOVED));
  EXPECT_EQ(std::string(r.list.data()), name);
}

TEST_F(DeviceEvents, CancelFromAnotherThreadEndsTheWait) {
  auto f = wait_async();
  // Each cancellation ends the wait or, before it has begun, is pending for
  // it; either way it comes back cancelled.
  while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    ASSERT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  }
  EXPECT_EQ(f.get().rc, SAR_NOT_EVENTERR);
}

TEST_F(DeviceEvents, OtherCallsGoOnWhileAThreadWaits) {
  bus.server().plug(0);
  const std::string name = token_name();
  ASSERT_FALSE(name.empty());
  auto f = wait_async();
  DEVHANDLE h = nullptr;
  ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(name.c_str()), &h), SAR_OK);
  BYTE random[16];
  EXPECT_EQ(SKF_GenRandom(h, random, sizeof random), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  // Pulled out through the token's control socket, as `skf-vtoken ctl` does.
  ASSERT_EQ(vtoken::send_control(bus.bus_dir(), bus.token().serial(), "unplug"), "ok");
  result r = get(f);
  ASSERT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(r.event, static_cast<ULONG>(SKF_DEV_EVENT_REMOVED));
  EXPECT_EQ(std::string(r.list.data()), name);
}
