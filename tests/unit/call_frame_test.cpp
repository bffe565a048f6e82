// The exported-call frame: one cross-process recursive mutex around every
// call; handle closing and the logged-in override.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/state.h"
#include "core/status.h"
#include "support/api_rig.h"
#include "support/thread_probe.h"

using namespace skf;
using skf::test::api_rig;
using skf::test::scripted_reply;

TEST(CallFrame, ASecondThreadWaitsWhileTheMutexIsHeld) {
  api_rig rig;
  std::atomic<bool> done{false};
  std::thread other;
  {
    vk_auto_mutex held(api_lock(), api_mutex_name);
    other = std::thread([&] {
      BYTE r[4];
      rig.reply({1, 2, 3, 4});
      SKF_GenRandom(rig.h, r, 4);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(done.load());  // still waiting for the mutex
  }
  other.join();
  EXPECT_TRUE(done.load());
}

#if SKF_TEST_THREAD_PROBE
TEST(CallFrame, SettingTheEnumerationStringsWaitsForTheMutex) {
  // A scan of another thread may be reading the strings: they change only
  // under the API mutex.
  const std::string before = state().device_string;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread setter;
  {
    vk_auto_mutex held(api_lock(), api_mutex_name);
    setter = std::thread([&] {
      tid = skf::test::current_thread_id();
      char fam[] = "fam-under-lock";
      EXPECT_EQ(VKF_SetEnumDeviceString(nullptr, fam), SAR_OK);
      done = true;
    });
    pid_t t = skf::test::wait_for_thread_id(tid, std::chrono::seconds(5));
    ASSERT_NE(t, 0);
    EXPECT_TRUE(skf::test::wait_until_blocked_in_futex(t, std::chrono::seconds(5)));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(std::string(state().device_string), before) << "written without the mutex";
  }
  setter.join();
  EXPECT_STREQ(state().device_string, "fam-under-lock");
  std::vector<char> restore(before.begin(), before.end());
  restore.push_back('\0');
  VKF_SetEnumDeviceString(nullptr, restore.data());
}

#endif  // SKF_TEST_THREAD_PROBE

TEST(CallFrame, NestedCallsByTheOwnerDoNotDeadlock) {
  api_rig rig;
  vk_auto_mutex outer(api_lock(), api_mutex_name);
  rig.reply({9, 9});
  BYTE r[2];
  EXPECT_EQ(SKF_GenRandom(rig.h, r, 2), SAR_OK);
  EXPECT_EQ(r[0], 9);
}

TEST(CloseHandle, EachKind) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102);
  HCONTAINER cont = rig.container(app, 0x0304);
  container_path cp = registry().find_container(cont);
  gm_sc_key* key = cp.cont->add_key(0x0506, 0x80000401);
  gm_sc_mac* mac = cp.cont->add_mac(0x0708, 1);
  gm_sc_digest* dig = rig.gdev->add_digest(1);
  HANDLE hkey = handle_from_value(key->handle_value);
  HANDLE hmac = handle_from_value(mac->handle_value);
  HANDLE hdig = handle_from_value(dig->handle_value);

  // Device, application and container handles are not closed here.
  EXPECT_EQ(SKF_CloseHandle(rig.h), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(app), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_CloseHandle(cont), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(rig.dev->sent.empty());

  // A digest goes without a word to the token.
  EXPECT_EQ(SKF_CloseHandle(hdig), SAR_OK);
  EXPECT_TRUE(rig.dev->sent.empty());
  EXPECT_FALSE(registry().find_digest(hdig));

  // A key whose slot the token refuses to free stays, so the close can be
  // retried; then it goes.
  rig.reply({}, 0x6A8C);
  EXPECT_EQ(SKF_CloseHandle(hkey), SAR_KEYNOTFOUNTERR);
  EXPECT_EQ(rig.last_sent(),
            (std::vector<uint8_t>{0x80, 0xC4, 0, 0, 0, 0, 6, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}));
  EXPECT_TRUE(registry().find_key(hkey));
  rig.reply();
  EXPECT_EQ(SKF_CloseHandle(hkey), SAR_OK);
  EXPECT_EQ(SKF_CloseHandle(hkey), SAR_INVALIDHANDLEERR);

  // A MAC goes whatever the token answers.
  rig.dev->replies.push_back(scripted_reply::receive_failure());
  EXPECT_EQ(SKF_CloseHandle(hmac), SAR_OK);
  EXPECT_EQ(rig.last_sent().back(), 0x08);
  EXPECT_FALSE(registry().find_mac(hmac));
}

TEST(SetApplicationExtAttr, SetsAndClearsTheLoggedInState) {
  api_rig rig;
  HAPPLICATION app = rig.app(1);
  app_path a = registry().find_application(app);
  EXPECT_EQ(VKF_SetApplicationExtAtttr(app, 0x80002003), SAR_OK);
  EXPECT_TRUE(a.app->logged_in());
  EXPECT_EQ(VKF_SetApplicationExtAtttr(app, 0x80002001), SAR_OK);  // changes nothing
  EXPECT_TRUE(a.app->logged_in());
  EXPECT_EQ(VKF_SetApplicationExtAtttr(app, 0x80002004), SAR_OK);
  EXPECT_FALSE(a.app->logged_in());
  EXPECT_EQ(VKF_SetApplicationExtAtttr(rig.h, 0x80002003), SAR_FAIL);
}

TEST(DeviceApiUnit, ShortOrOddRepliesNeverReadAsSuccess) {
  api_rig rig;
  // GenRandom: a piece shorter than asked fails.
  rig.reply(std::vector<uint8_t>(1023, 1));
  std::vector<BYTE> r(1024);
  EXPECT_NE(SKF_GenRandom(rig.h, r.data(), 1024), SAR_OK);
  // GetDevInfo: fewer than 288 bytes fails.
  rig.reply(std::vector<uint8_t>(200, 0));
  DEVINFO info;
  EXPECT_NE(SKF_GetDevInfo(rig.h, &info), SAR_OK);
  // A pseudo status word comes back as itself.
  rig.dev->replies.push_back(scripted_reply::receive_failure());
  EXPECT_EQ(SKF_GetDevInfo(rig.h, &info), 0x00008004u);
  rig.reply({}, 0x6F00);
  EXPECT_EQ(SKF_GetDevInfo(rig.h, &info), 0x00006F00u);
}

TEST(DeviceApiUnit, DevInfoLayoutAndCapabilityBit) {
  api_rig rig;
  std::vector<uint8_t> reply(288, 0);
  reply[0] = 2;
  reply[1] = 1;
  reply[216] = 0x00; reply[217] = 0x01; reply[218] = 0x00; reply[219] = 0x00;  // total 65536
  reply[224] = 0x04; reply[225] = 0x00;                                        // buffer 1024
  reply[226] = 0x00; reply[227] = 0x02;                                        // capability bit
  reply[228] = 0x12; reply[229] = 0x34;
  uint32_t hash_cap = 0x00000007;
  memcpy(&reply[208], &hash_cap, 4);
  rig.reply(reply);
  DEVINFO info;
  ASSERT_EQ(SKF_GetDevInfo(rig.h, &info), SAR_OK);
  ULONG total = info.TotalSpace, hcap = info.AlgHashCap, maxbuf = info.MaxBufferSize;
  EXPECT_EQ(info.Version.major, 2);
  EXPECT_EQ(total, 65536u);
  EXPECT_EQ(hcap, 0x80080007u);
  EXPECT_EQ(maxbuf, 992u);
  rig.reply(reply);
  ULONG caps2 = 0, caps = 0;
  ASSERT_EQ(VKF_GetDeviceCaps(rig.h, &info, &caps2, &caps), SAR_OK);
  hcap = info.AlgHashCap;
  EXPECT_EQ(hcap, 0x00000007u);  // no adjustment here
  EXPECT_EQ(caps2, 0x1234u);
  EXPECT_EQ(caps, 0x0002u);
}
