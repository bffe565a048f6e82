// Device events: sorting notifications by the enumeration string, reading
// kernel uevents and the bus directory, and SKF_WaitForDevEvent /
// SKF_CancelWaitForDevEvent over a scripted watch and scripted devices.
#include "device/device_events.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "apdu/command_channel.h"
#include "core/state.h"
#include "platform/posix/device_watch.h"
#include "skf/skf.h"
#include "support/scripted_device.h"
#include "support/temp_dir.h"

using namespace skf;
using platform::device_change;
using skf::test::scripted_device;
using skf::test::scripted_reply;
using skf::test::temp_dir;

namespace {

constexpr auto arrival = device_change::kind::arrival;
constexpr auto removal = device_change::kind::removal;

}  // namespace

// ---------------------------------------------------------------------------
// Classification

TEST(ClassifyDeviceChange, FieldsAlternativesStarsAndCase) {
  // Commas separate three fields: the family, the second field and the HID field. A bar separates
  // alternatives within a field.
  const std::string std_text = "qv5281,vid_1209&pid_0001,vid_1209&pid_0001|vid_abcd&pid_0002";
  // The rows keep plain pointers, some of them into std_text, so that string has to outlive the
  // table.
  const struct {
    const char* enumeration;
    const char* path;
    device_change::kind change;
    device_message expected;
  } rows[] = {
      {std_text.c_str(), "vbus:/b/hid#vid_1209&pid_0001#A.sock", arrival, device_message::arrival},
      {std_text.c_str(), "vbus:/b/hid#vid_1209&pid_0001#A.sock", removal, device_message::removal},
      // Capitals in the path are lowered; the second HID alternative counts.
      {std_text.c_str(), "\\\\?\\HID#VID_ABCD&PID_0002#1", arrival, device_message::arrival},
      {std_text.c_str(), "\\\\?\\HID#VID_ABCD&PID_0002#1", removal, device_message::removal},
      // The family field names mass-storage tokens.
      {std_text.c_str(), "\\\\?\\USBSTOR#CdRom&Ven_QV5281#1", arrival, device_message::arrival},
      {std_text.c_str(), "\\\\?\\USBSTOR#CdRom&Ven_QV5281#1", removal, device_message::removal},
      {std_text.c_str(), "hidraw:/dev/hidraw0#hid#vid_046d&pid_c52b", arrival,
       device_message::none},
      {std_text.c_str(), "hidraw:/dev/hidraw0#hid#vid_046d&pid_c52b", removal,
       device_message::none},
      // Alternatives of the second field count on arrival only.
      {"fam,vid_aaaa|vid_bbbb,vid_cccc", "usb#vid_bbbb&pid_1", arrival, device_message::arrival},
      {"fam,vid_aaaa|vid_bbbb,vid_cccc", "usb#vid_bbbb&pid_1", removal, device_message::none},
      // Empty alternatives are skipped as the enumeration skips them.
      {"fam,x,vid_aaaa||vid_bbbb", "hid#vid_bbbb", removal, device_message::removal},
      // "*" in the second or HID field takes everything.
      {"fam,*,vid_aaaa", "anything", arrival, device_message::arrival},
      {"fam,x,*", "anything", removal, device_message::removal},
      // Fewer than three fields: nothing counts.
      {"fam,*", "fam#*", arrival, device_message::none},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.enumeration) + " / " + r.path);
    EXPECT_EQ(classify_device_change(r.path, r.change, r.enumeration), r.expected);
  }
}

// ---------------------------------------------------------------------------
// Kernel uevents and bus-directory names

namespace {

// Builds a message the way the kernel lays it out: a headline and KEY=value texts, each ended by a
// NUL. Appending a C string leaves its terminator behind, so it is added by hand.
std::string uevent(std::initializer_list<const char*> texts) {
  std::string m;
  for (const char* t : texts) {
    m += t;
    m += '\0';
  }
  return m;
}

}  // namespace

TEST(ParseUevent, HidrawBlockAndWhatIsIgnored) {
  // The ids come from the directory name 0003:1209:00AB.0007, whose second and third parts are
  // vendor and product. They must come out in lower case, as 1209 and 00ab. The rejected udev row
  // and the cut message at the end reuse this text.
  const std::string hid_add =
      uevent({"add@/devices/pci0/usb1/1-1/1-1:1.0/0003:1209:00AB.0007/hidraw/hidraw3", "ACTION=add",
              "DEVPATH=/devices/pci0/usb1/1-1/1-1:1.0/0003:1209:00AB.0007/hidraw/hidraw3",
              "SUBSYSTEM=hidraw", "MAJOR=241", "MINOR=3", "DEVNAME=hidraw3", "SEQNUM=4711"});
  // In rows that are not accepted, the last three columns are fillers and are not compared. The
  // udev row gives its length of 12 explicitly because its header contains a NUL, which would end
  // an ordinary literal early.
  const struct {
    std::string message;
    bool accepted;
    device_change::kind change;
    device_change::source from;
    const char* path;
  } rows[] = {
      {hid_add, true, arrival, device_change::source::interface_path,
       "hidraw:/dev/hidraw3#hid#vid_1209&pid_00ab"},
      {uevent({"remove@/devices/x/0003:1209:0001.0002/hidraw/hidraw0", "ACTION=remove",
               "DEVPATH=/devices/x/0003:1209:0001.0002/hidraw/hidraw0", "SUBSYSTEM=hidraw",
               "DEVNAME=hidraw0"}),
       true, removal, device_change::source::interface_path,
       "hidraw:/dev/hidraw0#hid#vid_1209&pid_0001"},
      {uevent({"add@/devices/x/block/sr0", "ACTION=add", "DEVPATH=/devices/x/block/sr0",
               "SUBSYSTEM=block", "DEVNAME=sr0", "DEVTYPE=disk"}),
       true, arrival, device_change::source::volume, ""},
      {uevent({"remove@/devices/x/scsi_generic/sg1", "ACTION=remove",
               "DEVPATH=/devices/x/scsi_generic/sg1", "SUBSYSTEM=scsi_generic", "DEVNAME=sg1"}),
       true, removal, device_change::source::volume, ""},
      // Other actions and subsystems, udev's own messages, malformed ids and
      // node names that would leave /dev.
      {uevent({"change@/devices/x/block/sr0", "ACTION=change", "SUBSYSTEM=block"}),
       false,
       arrival,
       {},
       ""},
      {uevent({"add@/devices/x/net/eth0", "ACTION=add", "SUBSYSTEM=net",
               "DEVPATH=/devices/x/net/eth0"}),
       false,
       arrival,
       {},
       ""},
      {std::string("libudev\0\xfe\xed\xca\xfe", 12) + hid_add.substr(hid_add.find('\0') + 1),
       false,
       arrival,
       {},
       ""},
      {uevent({"add@/d/0003:1209.0007/hidraw/hidraw3", "ACTION=add",
               "DEVPATH=/d/0003:1209.0007/hidraw/hidraw3", "SUBSYSTEM=hidraw", "DEVNAME=hidraw3"}),
       false,
       arrival,
       {},
       ""},
      {uevent({"add@/d/0003:1209:10000.0007/hidraw/hidraw3", "ACTION=add",
               "DEVPATH=/d/0003:1209:10000.0007/hidraw/hidraw3", "SUBSYSTEM=hidraw",
               "DEVNAME=hidraw3"}),
       false,
       arrival,
       {},
       ""},
      {uevent({"add@/d/0003:1209:0001.0007/hidraw/hidraw3", "ACTION=add",
               "DEVPATH=/d/0003:1209:0001.0007/hidraw/hidraw3", "SUBSYSTEM=hidraw",
               "DEVNAME=../tmp/x"}),
       false,
       arrival,
       {},
       ""},
      {"", false, arrival, {}, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message.substr(0, r.message.find('\0')));
    device_change c;
    // A marker path: a rejected message must leave the caller's structure as it was.
    c.path = "untouched";
    // The directory passed here is put before the node name to form the reported path, so hidraw3
    // becomes /dev/hidraw3.
    bool ok = platform::posix::parse_uevent(r.message.data(), r.message.size(), "/dev", &c);
    ASSERT_EQ(ok, r.accepted);
    if (!ok) {
      EXPECT_EQ(c.path, "untouched");
      continue;
    }
    EXPECT_EQ(c.change, r.change);
    EXPECT_EQ(c.from, r.from);
    EXPECT_EQ(c.path, r.path);
  }
  // A message without its final NUL is read only to its end.
  device_change c;
  // Drops the NUL after the last text. The parser has to go by the size it is given and still
  // accept the message.
  std::string cut = hid_add.substr(0, hid_add.size() - 1);
  EXPECT_TRUE(platform::posix::parse_uevent(cut.data(), cut.size(), "/dev", &c));
}

// Creation and moving in count as arrival, deletion and moving out as removal. The hidden name
// ending in .new is ignored, so a socket prepared under such a name and then renamed arrives once,
// with the rename.
TEST(VbusChange, OnlyTokenSocketNames) {
  const struct {
    const char* name;
    uint32_t mask;
    bool accepted;
    device_change::kind change;
  } rows[] = {
      {"hid#vid_1209&pid_0001#T1.sock", IN_CREATE, true, arrival},
      {"hid#vid_1209&pid_0001#T1.sock", IN_MOVED_TO, true, arrival},
      {"hid#vid_1209&pid_0001#T1.sock", IN_DELETE, true, removal},
      {"hid#vid_1209&pid_0001#T1.sock", IN_MOVED_FROM, true, removal},
      {".hid#vid_1209&pid_0001#T1.sock.new", IN_CREATE, false, arrival},
      {"hid#vid_1209&pid_0001#T1.sock", IN_ATTRIB, false, arrival},
      {"notes.txt", IN_CREATE, false, arrival},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    device_change c;
    ASSERT_EQ(platform::posix::vbus_change_of("/b", r.name, r.mask, &c), r.accepted);
    // The remaining columns have no meaning for a name or mask that was refused.
    if (!r.accepted) continue;
    EXPECT_EQ(c.change, r.change);
    EXPECT_EQ(c.path, std::string("vbus:/b/") + r.name);
  }
}

// ---------------------------------------------------------------------------
// The Linux watch on a real directory

namespace {

// A bound Unix socket file of that name.
void make_socket_file(const std::string& file) {
  // The descriptor exists just to bind the name. Closing it leaves the socket file in the
  // directory, so a test that wants a removal has to unlink the file itself.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. The structure was zeroed, so the path stays
  // terminated.
  std::strncpy(a.sun_path, file.c_str(), sizeof a.sun_path - 1);
  // Binding is what creates the directory entry the watch reports. The ASSERT macro returns from
  // the function on failure, which is why this helper returns void.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// Waits (boundedly) until the watch has delivered `count` changes.
std::vector<device_change> collect(platform::device_watch& w, platform::wake_signal& wake,
                                   size_t count) {
  // At most 50 waits of 100 ms, about five seconds. A time-out simply goes round again, while a
  // failed watch ends the loop. The result may be shorter than asked, or longer if one wait
  // delivers several changes, so callers check the size.
  std::vector<device_change> got;
  for (int i = 0; i < 50 && got.size() < count; ++i) {
    if (w.wait(wake, 100, &got) == platform::watch_status::failed) break;
  }
  return got;
}

}  // namespace

TEST(LinuxDeviceWatch, SeesTokenSocketsComeAndGoAndIgnoresOtherFiles) {
  temp_dir d("skfevt");
  auto watch = platform::posix::open_device_watch_with(false, d.str());
  auto wake = platform::make_wake_signal();
  ASSERT_TRUE(watch && wake);
  const std::string name = "hid#vid_1209&pid_0001#W1.sock";
  // Queued while nobody waits, delivered later, in order.
  std::FILE* other = std::fopen((d.str() + "/notes.txt").c_str(), "w");
  ASSERT_NE(other, nullptr);
  std::fclose(other);
  make_socket_file(d.str() + "/" + name);
  // Creation and removal both happen before the first wait, so the watch has to keep the two
  // events and their order although the file is already gone.
  ASSERT_EQ(::unlink((d.str() + "/" + name).c_str()), 0);
  auto got = collect(*watch, *wake, 2);
  // Exactly two: the text file created first must not have produced a change of its own.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].change, arrival);
  EXPECT_EQ(got[0].path, "vbus:" + d.str() + "/" + name);
  EXPECT_EQ(got[1].change, removal);
  EXPECT_EQ(got[1].path, got[0].path);
}

TEST(LinuxDeviceWatch, WaitsForTheDirectoryToAppear) {
  temp_dir d("skfevt");
  const std::string bus = d.str() + "/bus";
  // The directory does not exist yet. Opening must still succeed and keep looking for it.
  auto watch = platform::posix::open_device_watch_with(false, bus);
  auto wake = platform::make_wake_signal();
  ASSERT_TRUE(watch && wake);
  // The directory itself appearing is reported as one change, before there is any token in it.
  ASSERT_EQ(::mkdir(bus.c_str(), 0700), 0);
  auto got = collect(*watch, *wake, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].from, device_change::source::lost);  // it may already hold tokens
  make_socket_file(bus + "/hid#vid_1209&pid_0001#W2.sock");
  // After that report the watch has to be following the new directory, so this socket arrives as
  // an ordinary change.
  got = collect(*watch, *wake, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].change, arrival);
}

TEST(LinuxDeviceWatch, AWakeFromAnotherThreadEndsTheWait) {
  temp_dir d("skfevt");
  auto watch = platform::posix::open_device_watch_with(false, d.str());
  auto wake = platform::make_wake_signal();
  ASSERT_TRUE(watch && wake);
  // The lambda borrows watch and wake by reference. The future is declared after them and is
  // therefore destroyed first, and the destructor of a std::async future waits for its thread, so
  // neither goes away while in use.
  auto waiter = std::async(std::launch::async, [&] {
    std::vector<device_change> got;
    return watch->wait(*wake, platform::wait_forever, &got);
  });
  // May run before the other thread has entered its wait. That is fine because the signal stays
  // set: a wait that begins later sees it too.
  wake->set();
  // Bounded, so that a lost wake is noted as a failure after five seconds.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(waiter.get(), platform::watch_status::woken);
  // It stays set for every later wait.
  std::vector<device_change> got;
  EXPECT_EQ(watch->wait(*wake, platform::wait_forever, &got), platform::watch_status::woken);
}

// ---------------------------------------------------------------------------
// SKF_WaitForDevEvent over a scripted watch and scripted devices

namespace {

// The notifications the scripted watch hands out, and whether a wait is
// blocked in it.
struct script_state {
  // Guards every other member. The test thread fills the script while the waiting thread empties
  // it, so both take this lock first.
  std::mutex m;
  std::condition_variable cv;
  // One wait takes one whole entry. Changes that should be handled together therefore have to be
  // pushed as a single batch.
  std::deque<std::vector<device_change>> batches;
  // Waits that are inside the watch at this moment; it falls again when a wait returns.
  int blocked = 0;
  // Grows over the whole run and is not reset between tests, so a test has to compare it with a
  // value it read earlier.
  int forever_entries = 0;  // waits without a time-out begun so far
  bool fail = false;        // the watch breaks down
  // Also grows over the whole run; tests look at the difference.
  int opened = 0;           // watches made
};
// Global because the watch is made by the code under test through a factory without arguments,
// which leaves no other way to hand the script over.
script_state script;

class scripted_watch : public platform::device_watch {
 public:
  // Checks in a fixed order: breakdown, wake, queued changes, time-out. A cancellation thus wins
  // over notifications that are already queued, and queued changes are still delivered when the
  // time has just run out.
  platform::watch_status wait(platform::wake_signal& wake, uint32_t timeout_ms,
                              std::vector<device_change>* out) override {
    // Meaningful for finite waits alone; the time-out check below skips it for wait_forever.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(script.m);
    // Counted under the lock and announced at once, because blocked() and entered() sleep on the
    // same condition variable until these numbers change.
    ++script.blocked;
    if (timeout_ms == platform::wait_forever) ++script.forever_entries;
    script.cv.notify_all();
    platform::watch_status st;
    for (;;) {
      if (script.fail) {
        st = platform::watch_status::failed;
        break;
      }
      if (wake.is_set()) {
        st = platform::watch_status::woken;
        break;
      }
      if (!script.batches.empty()) {
        // Appends to the caller's vector and leaves what is already there.
        for (auto& c : script.batches.front()) out->push_back(c);
        script.batches.pop_front();
        st = platform::watch_status::changes;
        break;
      }
      if (timeout_ms != platform::wait_forever && std::chrono::steady_clock::now() >= end) {
        st = platform::watch_status::timeout;
        break;
      }
      // The wake signal has no condition variable of its own: look again soon.
      script.cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    // The lock is still held here, so the count and the script change together for anyone looking.
    --script.blocked;
    return st;
  }
};

// Counts each watch made, so a test can tell whether a broken one was replaced.
std::unique_ptr<platform::device_watch> make_scripted_watch() {
  std::lock_guard<std::mutex> hold(script.m);
  ++script.opened;
  return std::make_unique<scripted_watch>();
}
// Stands for a platform where notifications cannot be set up.
std::unique_ptr<platform::device_watch> no_watch() { return nullptr; }

// Time stands still unless a test adds to it, which makes expiry exact to the millisecond. It is
// an unguarded variable, so tests change it while no wait is running on another thread.
uint64_t fake_now = 1'000'000;
uint64_t fake_clock() { return fake_now; }

// Enumerator of a settable set of paths (set by the test's thread, read by
// the waiting thread's rescans).
std::mutex paths_mutex;
// Guarded by paths_mutex. Replacing the whole list at once means a rescan sees either the old set
// or the new one, not a mixture.
std::vector<std::string> present;
void set_present(std::vector<std::string> paths) {
  std::lock_guard<std::mutex> hold(paths_mutex);
  present = std::move(paths);
}
class path_list : public device_discover {
 public:
  // Ignores the enumeration string, so whatever the test made present is offered. `room` limits
  // the total size of `out`, which may already hold entries, while the return value counts just
  // the paths added here.
  int enumerate(const std::string&, std::vector<std::string>& out, size_t room) override {
    std::vector<std::string> now;
    {
      // Copies the list under the lock and releases it before filling the result.
      std::lock_guard<std::mutex> hold(paths_mutex);
      now = present;
    }
    int n = 0;
    for (const auto& p : now) {
      if (out.size() >= room) break;
      out.push_back(p);
      ++n;
    }
    return n;
  }
};

// Devices whose path ends in "#NAME" answer the listing with that name; a
// path ending in "#" is never named (its listing fails).
std::unique_ptr<device_base> make_named_device(const std::string& path, transport_kind) {
  auto d = std::make_unique<scripted_device>(path);
  // Takes what follows the last '#', so "test#hid#vid_1209&pid_0001#TOKEN1" gives TOKEN1 and a
  // path ending in '#' gives an empty name.
  const std::string name = path.substr(path.rfind('#') + 1);
  // The name is captured by value because the responder lives on in the device after this function
  // has returned.
  d->responder = [name](const std::vector<uint8_t>& cmd) -> std::optional<scripted_reply> {
    // Refuses every command, so such a device keeps its path as its name.
    if (name.empty()) return scripted_reply::status(0x6A82);
    // Instruction 0x0A gets 128 zero bytes; any other command is answered with the information
    // block built below.
    if (cmd.size() > 2 && cmd[1] == 0x0A) return scripted_reply::ok(std::vector<uint8_t>(128, 0));
    std::vector<uint8_t> info(68, 0);
    // The name sits at offset 32 of the 68-byte block and is cut at 32 bytes, so it ends at 64 at
    // the latest. The zero fill terminates shorter names: TOKEN1 takes bytes 32 to 37 and a zero
    // follows.
    std::memcpy(info.data() + 32, name.data(), std::min<size_t>(name.size(), 32));
    return scripted_reply::ok(info);
  };
  return d;
}

// A device that cannot be opened for its first few scans (the node's
// access rights are set up after it appears).
std::atomic<int> refusals_left{0};
std::unique_ptr<device_base> make_late_device(const std::string& path, transport_kind kind) {
  // Each refused attempt uses up one refusal and returns no device. Once none are left, the
  // factory behaves like the ordinary one.
  if (refusals_left > 0) {
    --refusals_left;
    return nullptr;
  }
  return make_named_device(path, kind);
}

// The path under which the enumerators list a token. It ends in the name so that make_named_device
// can answer with it, and its ids match the enumeration string set in SetUp.
std::string token_path(const std::string& name) { return "test#hid#vid_1209&pid_0001#" + name; }
// The bus socket a token's notifications name.
std::string token_socket(const std::string& name) {
  // Differs from the enumerated path on purpose: a notification leads to a rescan, and the names
  // reported come from the devices found there.
  return "vbus:/b/hid#vid_1209&pid_0001#" + name + ".sock";
}

// A volume notification carries no path, so it cannot be sorted by ids and what happened has to be
// learned from a rescan.
device_change volume() {
  device_change c;
  c.from = device_change::source::volume;
  return c;
}

// Sets the direction and the path and leaves the source at its default.
device_change iface(device_change::kind k, const std::string& path) {
  device_change c;
  c.change = k;
  c.path = path;
  return c;
}

// Everything one call gave back, in one value, so that it can be returned through a future from
// another thread.
struct result {
  ULONG rc = 0;
  ULONG event = 0;
  ULONG length = 0;
  std::vector<char> list;
};

struct WaitForDevEvent : ::testing::Test {
  void SetUp() override {
    // The same list serves in all three enumerator places, so a path is found whichever of them
    // the manager asks.
    mgr.set_enumerators(std::make_unique<path_list>(), std::make_unique<path_list>(),
                        std::make_unique<path_list>());
    mgr.set_factory(&make_named_device);
    // The shared channel points at this fixture's manager from here on. TearDown has to undo that
    // before the manager is destroyed together with the fixture.
    channel().bind(&mgr);
    set_enum_device_strings("fam,vid_1209&pid_0001,vid_1209&pid_0001", nullptr);
    set_present({});
    {
      // Clears leftovers of an earlier test. The running counters are deliberately not touched
      // here; tests compare them with earlier readings.
      std::lock_guard<std::mutex> hold(script.m);
      script.batches.clear();
      script.fail = false;
    }
    device_events().set_watch_factory(&make_scripted_watch);
    device_events().set_clock(&fake_clock);
  }
  void TearDown() override {
    // Puts the real watch, clock, manager and enumeration string back. These are shared by the
    // whole process, so later tests would otherwise run on the scripted ones.
    device_events().set_watch_factory(&platform::open_device_watch);
    device_events().set_clock(&platform::monotonic_ms);
    channel().bind(&manager());
    set_enum_device_strings(build_enumeration_string(), nullptr);
  }

  // Queues the batch as one unit and wakes the waiting thread, which would otherwise notice it at
  // its next 5 ms look.
  static void push(std::vector<device_change> batch) {
    std::lock_guard<std::mutex> hold(script.m);
    script.batches.push_back(std::move(batch));
    script.cv.notify_all();
  }
  // Waits (boundedly) until a wait is blocked in the watch.
  static bool blocked() {
    // Gives up after five seconds and returns false, so callers have to check the result.
    std::unique_lock<std::mutex> lock(script.m);
    return script.cv.wait_for(lock, std::chrono::seconds(5), [] { return script.blocked > 0; });
  }

  static int forever_entries() {
    std::lock_guard<std::mutex> hold(script.m);
    return script.forever_entries;
  }
  // Waits (boundedly) until the n-th wait without a time-out has begun.
  static bool entered(int n) {
    // `n` is an absolute count since the program started, so callers pass an earlier reading plus
    // the number of new waits they expect.
    std::unique_lock<std::mutex> lock(script.m);
    return script.cv.wait_for(lock, std::chrono::seconds(5),
                              [n] { return script.forever_entries >= n; });
  }

  static result wait(ULONG capacity = 256) {
    result r;
    // Eight bytes more than the call is told about, all filled with 'x', so tests can see what was
    // left untouched.
    r.list.assign(capacity + 8, 'x');
    r.length = capacity;
    r.rc = SKF_WaitForDevEvent(r.list.data(), &r.length, &r.event);
    return r;
  }
  // A wait on another thread; once it blocks, the devices become `paths`
  // and the notifications of `batch` come.
  static result wait_through(std::vector<std::string> paths, std::vector<device_change> batch,
                             ULONG capacity = 256) {
    auto f = wait_async(capacity);
    // Must come before the change of devices. The wait takes the devices present at its start as
    // known, so a token added earlier would not count as new.
    EXPECT_TRUE(blocked());
    // Must come before the notification, because the rescan it triggers has to find the new set.
    set_present(std::move(paths));
    push(std::move(batch));
    return get(f);
  }
  static std::future<result> wait_async(ULONG capacity = 256) {
    // Captures the capacity by value since the thread may still run after this function has
    // returned.
    return std::async(std::launch::async, [capacity] { return wait(capacity); });
  }
  static result get(std::future<result>& f) {
    // On a time-out the wait is cancelled before get(), which would otherwise block for good and
    // hang the whole run.
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      SKF_CancelWaitForDevEvent();
      ADD_FAILURE() << "the wait did not return";
    }
    return f.get();
  }
  static std::vector<std::string> names(const result& r) {
    std::vector<std::string> n;
    // Steps over each name and its NUL and stops at the empty name that closes the list or at the
    // reported length. For "NEW\0\0" it reads NEW at 0, moves to 4 and stops there.
    for (size_t i = 0; i < r.length && r.list[i] != '\0'; i += n.back().size() + 1)
      n.emplace_back(&r.list[i]);
    return n;
  }

  device_manager mgr;
};

}  // namespace

TEST_F(WaitForDevEvent, ReportsAnInsertionThenTheRemovalAndDropsTheDevice) {
  // No device is present when the wait starts, so the token must be reported as inserted.
  result r = wait_through({token_path("TOKEN1")}, {iface(arrival, token_socket("TOKEN1"))});
  ASSERT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(r.event, 1u);
  EXPECT_EQ(r.length, 8u);  // "TOKEN1" + NUL + the list's NUL
  EXPECT_EQ(std::string(r.list.data(), 8), std::string("TOKEN1\0\0", 8));
  // The byte just behind the reported eight still has its filler.
  EXPECT_EQ(r.list[8], 'x');

  // TOKEN1 is known from the first wait. Emptying the set makes the rescan miss it, and its name
  // has to be reported although the device is gone.
  r = wait_through({}, {iface(removal, token_socket("TOKEN1"))});
  ASSERT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(r.event, 2u);
  EXPECT_EQ(names(r), std::vector<std::string>{"TOKEN1"});
  EXPECT_EQ(r.length, 8u);
  // The manager must let go of the device as well, not just report it.
  EXPECT_EQ(mgr.device_count(), 0u);
}

TEST_F(WaitForDevEvent, ForeignNotificationsDoNotEndTheWait) {
  // Present before the wait begins, so it is known and must not show up in the result.
  set_present({token_path("A")});
  auto f = wait_async();
  ASSERT_TRUE(blocked());
  // Read after the wait has blocked, so its first entry is already counted and each later one
  // proves a return to the watch.
  const int entries = forever_entries();
  // Another maker's HID device: the wait takes it and blocks again, without
  // a rescan (which would report every device).
  push({iface(arrival, "hidraw:/dev/hidraw5#hid#vid_046d&pid_c52b")});
  ASSERT_TRUE(entered(entries + 1));
  // A volume whose rescan finds nothing changed: the wait goes on too.
  push({volume()});
  ASSERT_TRUE(entered(entries + 2));
  set_present({token_path("A"), token_path("LATE")});
  push({iface(arrival, token_socket("LATE"))});
  result r = get(f);
  ASSERT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(r.event, 1u);
  // Just the new token; A was there throughout.
  EXPECT_EQ(names(r), std::vector<std::string>{"LATE"});
}

TEST_F(WaitForDevEvent, ARemovalWhoseRescanFindsOnlyNewDevicesIsAnInsertion) {
  // The notification says nothing about a particular device. The kind of event follows from the
  // rescan, which finds one new device and none missing.
  result r = wait_through({token_path("NEWONE")}, {volume()});
  ASSERT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(r.event, 1u);
  EXPECT_EQ(names(r), std::vector<std::string>{"NEWONE"});
}

TEST_F(WaitForDevEvent, RemovalAndInsertionInOneRescanAreBothReported) {
  set_present({token_path("OLD")});
  // Both changes are in one batch, and by then OLD has been replaced by NEW, so a single rescan
  // finds a removal and an insertion together.
  result r = wait_through({token_path("NEW")}, {iface(removal, token_socket("OLD")),
                                                iface(arrival, token_socket("NEW"))});
  ASSERT_EQ(r.rc, SAR_OK);
  // One call reports one kind of event, and the removal goes first.
  EXPECT_EQ(r.event, 2u);
  EXPECT_EQ(names(r), std::vector<std::string>{"OLD"});
  // The insertion comes with the next wait, at once.
  r = wait();
  // No notification was pushed for this call, so the insertion must have been kept from the
  // earlier rescan.
  ASSERT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(r.event, 1u);
  EXPECT_EQ(names(r), std::vector<std::string>{"NEW"});
}

TEST_F(WaitForDevEvent, BufferSizesAndTheHeldReport) {
  // "TOKEN1\0" fits, the list's closing NUL does not.
  result r = wait_through({token_path("TOKEN1")}, {iface(arrival, token_socket("TOKEN1"))}, 7);
  // Seven bytes of capacity against the eight needed. The length and the event are filled in so
  // the caller can make room and ask again.
  EXPECT_EQ(r.rc, SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.length, 8u);
  EXPECT_EQ(r.event, 1u);
  // No partial list is written when it does not fit.
  EXPECT_EQ(r.list[0], 'x');
  // Too small again, then delivered whole without another notification.
  r = wait(5);
  EXPECT_EQ(r.rc, SAR_BUFFER_TOO_SMALL);
  EXPECT_EQ(r.length, 8u);
  // Exactly enough room. The held report is delivered, and holding it through two failures has not
  // changed it.
  r = wait(8);
  ASSERT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(r.event, 1u);
  EXPECT_EQ(r.length, 8u);
  EXPECT_EQ(names(r), std::vector<std::string>{"TOKEN1"});

  ULONG len = 10, ev = 0;
  char buf[10];
  // Each pointer is required, so leaving out any one of the three is refused.
  EXPECT_EQ(SKF_WaitForDevEvent(nullptr, &len, &ev), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WaitForDevEvent(buf, nullptr, &ev), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_WaitForDevEvent(buf, &len, nullptr), SAR_INVALIDPARAMERR);
}

TEST_F(WaitForDevEvent, RemovedNamesBeyondTheListAreLeftOutWhole) {
  // Twenty devices that are never named keep their 200-character initial
  // names (their paths); only whole names within 2048 bytes are listed.
  std::vector<std::string> long_paths;
  for (int i = 0; i < 20; ++i) {
    // Numbers from 100 to 119 keep the same width and make every path different.
    std::string p = "test#hid#vid_1209&pid_0001#" + std::to_string(100 + i);
    // Pads to exactly 200 characters: the text so far, the filling and the final '#'. That '#'
    // leaves the name empty, so the listing fails and the path remains as the name.
    p += std::string(200 - p.size() - 1, 'p') + "#";
    long_paths.push_back(p);
  }
  set_present(long_paths);
  // X is not one of the twenty devices; its notification just starts the rescan. The 4096-byte
  // buffer is larger than the list limit, so the limit is what cuts the list.
  result r = wait_through({}, {iface(removal, token_socket("X"))}, 4096);
  ASSERT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(r.event, 2u);
  auto n = names(r);
  EXPECT_EQ(n.size(), 10u);  // 10 × 201 bytes; an eleventh would pass 2047
  for (size_t i = 0; i < n.size(); ++i) EXPECT_EQ(n[i], long_paths[i]);
  // 10 * 201 + 1 = 2011. An eleventh name would need 2211 bytes and is left out whole instead of
  // being cut.
  EXPECT_EQ(r.length, 10u * 201u + 1u);
  // All twenty devices are dropped, including the ten whose names did not fit.
  EXPECT_EQ(mgr.device_count(), 0u);
}

TEST_F(WaitForDevEvent, SortsByTheWholeEnumerationString) {
  // The token's alternative lies far behind the 64th character.
  const std::string text =
      "fam,vid_0000&pid_0000,vid_aaaa&pid_0001|vid_bbbb&pid_0002|vid_cccc&pid_0003|vid_dddd&pid_"
      "0004|"
      "vid_1209&pid_00ff";
  // Checks the test's own data: were the alternative nearer the front, a shortened string could
  // pass unnoticed.
  ASSERT_GT(text.rfind("vid_1209&pid_00ff"), 64u);
  set_enum_device_strings(text.c_str(), nullptr);
  // Spelled out because the token_path and token_socket helpers fix another product id.
  result r = wait_through({"test#hid#vid_1209&pid_00ff#FAR"},
                          {iface(arrival, "vbus:/b/hid#vid_1209&pid_00ff#FAR.sock")});
  ASSERT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(names(r), std::vector<std::string>{"FAR"});
}

TEST_F(WaitForDevEvent, CancelFromAnotherThreadEndsTheWait) {
  auto f = wait_async();
  // Makes sure the wait is already blocked, so this is not the case of a cancellation that waits
  // for its taker.
  ASSERT_TRUE(blocked());
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  EXPECT_EQ(get(f).rc, SAR_NOT_EVENTERR);
}

TEST_F(WaitForDevEvent, APendingCancelEndsOnlyAWaitThatStartsSoon) {
  // Nobody is waiting yet, so the cancellation is kept for a wait that begins within the window.
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  // Moves the clock to the very edge of the window, where the cancellation must still count; one
  // millisecond more is the expired case below.
  fake_now += device_event_source::pending_cancel_ms;
  EXPECT_EQ(wait().rc, SAR_NOT_EVENTERR);  // within the window, and taken by it
  // Taken: the next wait blocks.
  EXPECT_EQ(wait_through({token_path("T2")}, {iface(arrival, token_socket("T2"))}).event, 1u);

  // A cancellation that nobody took for longer than the window has expired.
  EXPECT_EQ(SKF_CancelWaitForDevEvent(), SAR_OK);
  fake_now += device_event_source::pending_cancel_ms + 1;
  // The expired cancellation must not end this wait. It blocks as usual and reports T2, known from
  // the wait before, as removed.
  result r = wait_through({}, {iface(removal, token_socket("T2"))});
  EXPECT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(r.event, 2u);
}

TEST_F(WaitForDevEvent, WaitsFromSeveralThreads) {
  set_present({token_path("A")});
  // The first wait runs on its own thread and empties the set, so the two that follow start with
  // no devices.
  EXPECT_EQ(wait_through({}, {iface(removal, token_socket("A"))}).event, 2u);
  // Two threads wait at once; one cancellation ends both.
  auto a = wait_async();
  auto b = wait_async();
  {
    std::unique_lock<std::mutex> lock(script.m);
    // Both waits must be inside the watch before the cancellation, or a late one would be testing
    // a pending cancellation instead. The block ends before cancelling because the waiting threads
    // need this lock to notice the wake.
    ASSERT_TRUE(
        script.cv.wait_for(lock, std::chrono::seconds(5), [] { return script.blocked == 2; }));
  }
  SKF_CancelWaitForDevEvent();
  EXPECT_EQ(get(a).rc, SAR_NOT_EVENTERR);
  EXPECT_EQ(get(b).rc, SAR_NOT_EVENTERR);
}

TEST_F(WaitForDevEvent, NotificationsThatCannotBeSetUpFailTheWait) {
  // Replaces the factory set in SetUp; TearDown restores the real one.
  device_events().set_watch_factory(&no_watch);
  EXPECT_EQ(wait().rc, SAR_FAIL);
  EXPECT_EQ(wait().rc, SAR_FAIL);  // and again, without looping
}

TEST_F(WaitForDevEvent, AWatchThatBreaksDownFailsTheWaitAndIsOpenedAnew) {
  {
    std::lock_guard<std::mutex> hold(script.m);
    // Set before the wait starts, so the watch reports failure at its first look.
    script.fail = true;
  }
  EXPECT_EQ(wait().rc, SAR_FAIL);
  int opened;
  {
    std::lock_guard<std::mutex> hold(script.m);
    // Has to be cleared before the next wait, since the flag would break the new watch as well.
    // The count of opened watches is read under the same lock.
    script.fail = false;
    opened = script.opened;
  }
  EXPECT_EQ(wait_through({token_path("BACK")}, {iface(arrival, token_socket("BACK"))}).event, 1u);
  std::lock_guard<std::mutex> hold(script.m);
  // Exactly one more: the broken watch was given up, and one new watch served the following wait.
  EXPECT_EQ(script.opened, opened + 1);
}

TEST_F(WaitForDevEvent, ATokenThatCannotBeOpenedAtOnceIsLookedForAgain) {
  // Takes the place of the factory from SetUp for this test.
  mgr.set_factory(&make_late_device);
  // No device is present when the wait starts, so both refusals are left for the scans after the
  // notification.
  refusals_left = 2;
  // A single notification is pushed. Finding the token after two refusals therefore depends on the
  // wait scanning again by itself.
  result r = wait_through({token_path("LATE")}, {iface(arrival, token_socket("LATE"))});
  ASSERT_EQ(r.rc, SAR_OK);
  EXPECT_EQ(r.event, 1u);
  EXPECT_EQ(names(r), std::vector<std::string>{"LATE"});
  // Confirms that the token really was refused twice before it was reported.
  EXPECT_EQ(refusals_left, 0);
}
