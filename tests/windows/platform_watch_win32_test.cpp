// Device-change notifications of the Windows backend: marker files coming
// and going in the bus directory, the wake signal, and time-outs. (Real
// device arrivals reach the hidden window only on a machine with devices.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace skf::platform {
namespace {

const char marker[] = "hid#vid_1209&pid_0001#watch-1.pipe";

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = root_.private_subdir("bus").string();
    ASSERT_EQ(_putenv_s("SKF_VBUS", bus_.c_str()), 0);
    watch_ = open_device_watch();
    wake_ = make_wake_signal();
    ASSERT_NE(watch_, nullptr);
    ASSERT_NE(wake_, nullptr);
  }
  void TearDown() override { _putenv_s("SKF_VBUS", ""); }

  // Waits until a batch comes (within 5 s).
  std::vector<device_change> next_changes() {
    std::vector<device_change> out;
    EXPECT_EQ(watch_->wait(*wake_, 5000, &out), watch_status::changes);
    return out;
  }

  skf::test::temp_dir root_{"skf-watch"};
  std::string bus_;
  std::unique_ptr<device_watch> watch_;
  std::unique_ptr<wake_signal> wake_;
};

TEST_F(Watch, MarkerFilesAreArrivalsAndRemovalsOfBusPaths) {
  std::vector<device_change> out;
  // The first wait arms the directory; nothing happens meanwhile.
  EXPECT_EQ(watch_->wait(*wake_, 100, &out), watch_status::timeout);
  EXPECT_TRUE(out.empty());

  const std::filesystem::path file = std::filesystem::path(bus_) / marker;
  std::ofstream(file).put('\0');
  auto arrived = next_changes();
  ASSERT_FALSE(arrived.empty());
  EXPECT_EQ(arrived[0].change, device_change::kind::arrival);
  EXPECT_EQ(arrived[0].from, device_change::source::interface_path);
  EXPECT_EQ(arrived[0].path, "vbus:" + bus_ + "\\" + marker);

  std::filesystem::remove(file);
  auto removed = next_changes();
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.back().change, device_change::kind::removal);
  EXPECT_EQ(removed.back().path, "vbus:" + bus_ + "\\" + marker);

  // Files that are no token's marker say nothing.
  std::ofstream(std::filesystem::path(bus_) / "notes.txt") << "x";
  out.clear();
  EXPECT_EQ(watch_->wait(*wake_, 300, &out), watch_status::timeout);
  EXPECT_TRUE(out.empty());
}

TEST_F(Watch, WakeEndsAWaitFromAnotherThreadAndStaysSet) {
  std::vector<device_change> out;
  watch_status seen = watch_status::failed;
  std::thread waiter([&] { seen = watch_->wait(*wake_, wait_forever, &out); });
  wake_->set();
  waiter.join();
  EXPECT_EQ(seen, watch_status::woken);
  EXPECT_TRUE(wake_->is_set());
  EXPECT_TRUE(wake_->wait(0));
  EXPECT_EQ(watch_->wait(*wake_, 0, &out), watch_status::woken);
}

TEST_F(Watch, TimeOutIsHonoured) {
  std::vector<device_change> out;
  const uint64_t start = monotonic_ms();
  EXPECT_EQ(watch_->wait(*wake_, 200, &out), watch_status::timeout);
  const uint64_t waited = monotonic_ms() - start;
  EXPECT_GE(waited, 190u);
  EXPECT_LT(waited, 5000u);
  EXPECT_FALSE(wake_->wait(50));
}

}  // namespace
}  // namespace skf::platform
