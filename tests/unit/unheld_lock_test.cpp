// A lock that cannot be taken fails the call instead of letting it run
// unserialised: the API mutex around an exported call, and the device lock
// around every exchange of the report classes and of SKF_Transmit. Each
// case plants a foreign object under the lock's name (one of this process's
// own, so parallel test processes never meet).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "api/export.h"
#include "apdu/command_channel.h"
#include "core/handles.h"
#include "device/device_manager.h"
#include "device/device_winhid.h"
#include "platform/posix/named_mutex_posix.h"
#include "skf/skf.h"
#include "support/fake_hid.h"

using namespace skf;
using skf::test::chunk_reports;
using skf::test::fake_hid;
using skf::test::reply_frame;

namespace {

// The process ID keeps names apart between processes only; two uses of the same text within one
// process give the same name.
std::string own_name(const std::string& what) { return what + "-" + std::to_string(getpid()); }

// An object readable by others under the mutex name `full_name`: the
// platform refuses to open it.
class planted_object {
 public:
  // Removes any leftover of that name first, because O_EXCL would otherwise fail. The object gets
  // the size a real mutex object has, so that its permissions are what sets it apart.
  explicit planted_object(const std::string& full_name)
      : shm_(platform::posix::shm_name_for(full_name)) {
    ::shm_unlink(shm_.c_str());
    int fd = ::shm_open(shm_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(platform::posix::shm_object_size())), 0);
    // The mode is set on the open descriptor because the mode given to shm_open is reduced by the
    // umask, which could drop the read bits for others that this plant depends on.
    EXPECT_EQ(::fchmod(fd, 0644), 0);
    ::close(fd);
    EXPECT_EQ(platform::open_named_mutex(full_name), nullptr) << "the plant must be refused";
  }
  // Closing the descriptor does not remove the object; the name lasts until it is unlinked here.
  // If the name is already gone, the call just fails and its result is ignored.
  ~planted_object() { ::shm_unlink(shm_.c_str()); }
  // A copy would unlink the same name a second time, perhaps after someone else had created an
  // object there.
  planted_object(const planted_object&) = delete;
  planted_object& operator=(const planted_object&) = delete;

 private:
  std::string shm_;
};

TEST(UnheldLock, ACallFrameWhoseMutexCannotBeOpenedFailsWithoutRunning) {
  const std::string name = "Global\\" + own_name("frame");
  planted_object plant(name);
  vk_mutex m;
  bool ran = false;
  EXPECT_EQ(api_call_holding(m, name.c_str(), [&]() -> ULONG {
              ran = true;
              return SAR_OK;
            }),
            static_cast<ULONG>(SAR_FAIL));
  EXPECT_FALSE(ran);
  // Without the plant the same frame runs its body.
  ::shm_unlink(platform::posix::shm_name_for(name).c_str());
  // A second vk_mutex, so that this call does not depend on the state the failed open left in m.
  vk_mutex fresh;
  EXPECT_EQ(api_call_holding(fresh, name.c_str(), [&]() -> ULONG {
              ran = true;
              return SAR_OK;
            }),
            static_cast<ULONG>(SAR_OK));
  EXPECT_TRUE(ran);
}

template <typename Dev>
class ReportClass : public ::testing::Test {
 protected:
  // Builds a device over a fake HID, hands it to the manager and registers a connected entry for
  // it, so a test can reach it both directly through dev and as a caller would through h. The
  // manager and registry take ownership; dev and gdev are plain pointers.
  ReportClass() {
    auto d = std::make_unique<Dev>(own_name("vbus:/tmp/unheld/hid#vid_1209&pid_0001#1.sock"));
    d->set_name(own_name(std::string("unheld-") + typeid(Dev).name()));
    d->adopt_for_test(std::make_unique<fake_hid>(&io));
    dev = static_cast<Dev*>(manager().adopt(std::move(d)));
    auto g = std::make_unique<gm_sc_dev>(dev->name());
    g->device = command_channel::ref_of(dev);
    g->connected = 1;
    gdev = registry().add_device(std::move(g));
    h = handle_from_value(gdev->handle_value);
  }
  ~ReportClass() override {
    // The registry entry refers to the device, so it goes first. Both go before io is destroyed,
    // because the fake HID holds a pointer to it.
    registry().disconnect(gdev);
    manager().remove(dev);
  }
  fake_hid::shared io;
  Dev* dev = nullptr;
  gm_sc_dev* gdev = nullptr;
  DEVHANDLE h = nullptr;
};

using classes = ::testing::Types<device_winhid, device_winhid_hs>;
TYPED_TEST_SUITE(ReportClass, classes);

TYPED_TEST(ReportClass, AnExchangeWhoseDeviceLockCannotBeTakenSendsNothing) {
  // The device lock is named after the device, with the Global prefix; the plant must use exactly
  // that name to block it.
  planted_object plant("Global\\" + this->dev->name());
  uint8_t command[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
  uint8_t reply[64];
  size_t n = sizeof reply;
  EXPECT_EQ(this->dev->transmit(command, sizeof command, reply, &n), transmit_send_failed);
  BYTE raw[64];
  ULONG len = sizeof raw;
  EXPECT_NE(SKF_Transmit(this->h, command, sizeof command, raw, &len), static_cast<ULONG>(SAR_OK));
  // Checked after both calls, so neither transmit nor SKF_Transmit may have written a report.
  EXPECT_TRUE(this->io.written.empty()) << "sent without the device lock";
}

}  // namespace

// SKF_Transmit with room below the reply: the length it needs.
TEST(TransmitRoom, AReplyLargerThanTheRoomGivesItsLength) {
  auto d = std::make_unique<device_winhid_hs>(own_name("vbus:/tmp/room/hid#vid_1209&pid_0001#1.sock"));
  d->set_name(own_name("transmit-room"));
  fake_hid::shared io;
  d->adopt_for_test(std::make_unique<fake_hid>(&io));
  device_winhid_hs* dev = static_cast<device_winhid_hs*>(manager().adopt(std::move(d)));
  auto g = std::make_unique<gm_sc_dev>(dev->name());
  g->device = command_channel::ref_of(dev);
  g->connected = 1;
  gm_sc_dev* gdev = registry().add_device(std::move(g));
  DEVHANDLE h = handle_from_value(gdev->handle_value);

  uint8_t command[] = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x0A};
  std::vector<uint8_t> answer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x90, 0x00};
  // Splits one reply into input reports. It is called before each SKF_Transmit so that each
  // exchange has its own complete answer to read.
  auto queue = [&] {
    for (auto& rep : chunk_reports(reply_frame(0, answer))) io.input.push_back(rep);
  };
  queue();
  BYTE out[12];
  // The reply is 10 data bytes plus the 2 status bytes, 12 in all. A room of 5 must give
  // SAR_BUFFER_TOO_SMALL and set len to 12; the second call then offers exactly 12 and succeeds.
  ULONG len = 5;
  EXPECT_EQ(SKF_Transmit(h, command, sizeof command, out, &len), static_cast<ULONG>(SAR_BUFFER_TOO_SMALL));
  EXPECT_EQ(len, answer.size());
  queue();
  len = sizeof out;
  ASSERT_EQ(SKF_Transmit(h, command, sizeof command, out, &len), static_cast<ULONG>(SAR_OK));
  EXPECT_EQ(std::vector<uint8_t>(out, out + len), answer);
  registry().disconnect(gdev);
  manager().remove(dev);
}
