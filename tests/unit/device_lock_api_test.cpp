// SKF_LockDev and SKF_UnlockDev on handles the registry does not know, and
// the release of a lock whose device object has been purged meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "apdu/command_channel.h"
#include "core/handles.h"
#include "device/device_manager.h"
#include "skf/skf.h"
#include "support/api_rig.h"

using namespace skf;
using skf::test::api_rig;

namespace {

// A name of this process's own, so parallel test processes never meet on
// one lock.
std::string own_name(const char* what) { return std::string(what) + "-" + std::to_string(getpid()); }

// Whether another thread can take the lock at once (and gives it back).
bool free_for_another_thread(const std::string& lock_name) {
  bool taken = false;
  std::thread t([&] {
    taken = command_channel::wait_transaction_lock(lock_name, 0) == lock_result::acquired;
    if (taken) command_channel::release_transaction_lock(lock_name);
  });
  t.join();
  return taken;
}

TEST(DeviceLockApi, UnknownHandlesAreRefused) {
  api_rig rig(own_name("lock-unknown"));
  DEVHANDLE unknown = handle_from_value(rig.gdev->handle_value + 0x100000);
  EXPECT_EQ(SKF_LockDev(unknown, 0), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_UnlockDev(unknown), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_LockDev(nullptr, 0), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_UnlockDev(nullptr), SAR_INVALIDHANDLEERR);
  // The known handle locks and unlocks.
  ASSERT_EQ(SKF_LockDev(rig.h, 0), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(rig.h), SAR_OK);
}

TEST(DeviceLockApi, UnlockAfterThePurgeStillReleases) {
  api_rig rig(own_name("lock-purged"));
  const std::string lock_name = channel().transaction_lock_name(rig.gdev->device);
  ASSERT_FALSE(lock_name.empty());
  ASSERT_EQ(SKF_LockDev(rig.h, 0), SAR_OK);
  EXPECT_FALSE(free_for_another_thread(lock_name));
  // The token is pulled: its device object goes, the handle stays.
  ASSERT_EQ(manager().remove(rig.dev), 0);
  EXPECT_TRUE(channel().transaction_lock_name(rig.gdev->device).empty());
  EXPECT_EQ(SKF_UnlockDev(rig.h), SAR_OK);
  EXPECT_TRUE(free_for_another_thread(lock_name)) << "the lock stayed taken";
}

}  // namespace
