// The device listing against scripted devices: probing, the family check
// against the device string, removal of rejected devices while the walk goes
// on, and renaming.
#include "api/device_listing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "apdu/command_channel.h"
#include "core/state.h"
#include "support/scripted_device.h"

using namespace skf;
using skf::test::scripted_device;
using skf::test::scripted_reply;

namespace {

// A 128-byte reply with the family at its start and zeros behind it. An empty family gives 128
// zeros, which the "no family" row relies on. The copy is unchecked, so the name must fit in 128
// bytes.
std::vector<uint8_t> family_field(const std::string& family) {
  std::vector<uint8_t> f(128, 0);
  memcpy(f.data(), family.data(), family.size());
  return f;
}

// The name starts at byte 32 of the 68, which leaves 36 bytes for it; "N0" fills bytes 32 and 33
// and the zeros after it end it.
std::vector<uint8_t> short_info(const std::string& name) {
  std::vector<uint8_t> r(68, 0);
  memcpy(r.data() + 32, name.data(), name.size());
  return r;
}

struct ListingTest : ::testing::Test {
  void SetUp() override {
    channel().bind(&mgr);
    set_enum_device_strings(nullptr, "qv5281,other");
  }
  void TearDown() override {
    // The channel outlives the fixture, so it must let go of mgr here, before the fixture's
    // members are destroyed.
    channel().bind(&manager());
    set_enum_device_strings(nullptr, "qv5281");
  }
  // A device that answers the listing's two commands.
  scripted_device* add(const std::string& path, const std::string& family, const std::string& name) {
    // The order of the replies matters: family first, name second. A test that wants another
    // answer to the name command replaces the last reply.
    auto d = std::make_unique<scripted_device>(path);
    d->replies.push_back(scripted_reply::ok(family_field(family)));
    d->replies.push_back(scripted_reply::ok(short_info(name)));
    // The manager owns the device from here on; the returned pointer is good only until mgr
    // removes it.
    return static_cast<scripted_device*>(mgr.adopt(std::move(d)));
  }
  std::vector<std::string> list() {
    char out[4096] = {};
    size_t n = list_devices(device_initial, out, sizeof out);
    std::vector<std::string> names;
    // n counts bytes, not names. The names lie back to back, each with its NUL: "N0" and "N2" give
    // n = 6, read at i = 0 and i = 3.
    for (size_t i = 0; i < n; i += strlen(out + i) + 1) names.emplace_back(out + i);
    return names;
  }
  std::vector<std::string> paths() {
    std::vector<std::string> p;
    device_base* c = nullptr;
    for (device_base* d = mgr.first(&c); d != nullptr; d = mgr.next(&c)) p.push_back(d->path());
    return p;
  }
  device_manager mgr;
};

}  // namespace

TEST_F(ListingTest, RejectedDevicesAreRemovedWhereverTheyStand) {
  // SetUp accepts "qv5281" and "other". Two rejected devices in a row, or one at the end, would
  // show a walk that loses its place when it removes the current device.
  const struct {
    const char* what;
    std::vector<std::string> families;  // of devices d0, d1, d2
    std::vector<std::string> listed;
    std::vector<std::string> kept;
  } rows[] = {
      {"middle", {"qv5281", "foreign", "other"}, {"N0", "N2"}, {"d0", "d2"}},
      {"first two", {"foreign", "foreign", "qv5281"}, {"N2"}, {"d2"}},
      {"last", {"qv5281", "other", "foreign"}, {"N0", "N1"}, {"d0", "d1"}},
      {"all", {"x", "y", "z"}, {}, {}},
      {"no family", {"", "foreign", ""}, {"N0", "N2"}, {"d0", "d2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (int i = 0; i < 3; ++i) {
      add("d" + std::to_string(i), row.families[i], "N" + std::to_string(i));
    }
    EXPECT_EQ(list(), row.listed);
    EXPECT_EQ(paths(), row.kept);
    // The listed devices now carry the names the tokens report.
    for (size_t i = 0; i < row.listed.size(); ++i) {
      EXPECT_NE(channel().find_by_name(row.listed[i]), nullptr);
    }
    while (mgr.device_count() > 0) mgr.remove(mgr.first(nullptr));
  }
}

TEST_F(ListingTest, FamilyCheckUsesAtMostFiveNames) {
  // A sixth name is ignored, so "f" fails although it is listed. An empty family passes, case
  // counts, and "*" is a wildcard only when it stands alone, not as the end of "fam*".
  EXPECT_TRUE(family_accepted("e", "a,b,c,d,e"));
  EXPECT_FALSE(family_accepted("f", "a,b,c,d,e,f"));
  EXPECT_TRUE(family_accepted("", "a"));
  EXPECT_TRUE(family_accepted("anything", "*"));
  EXPECT_FALSE(family_accepted("A", "a"));
  EXPECT_FALSE(family_accepted("fam", "fam*"));
}

TEST_F(ListingTest, UnopenableAndUnnamedDevicesAreSkippedButKept) {
  scripted_device* closed = add("d0", "qv5281", "N0");
  closed->open_result = -1;
  scripted_device* silent = add("d1", "qv5281", "N1");
  // Only the name reply is replaced, so d1 still passes the family check and fails one command
  // later. Unlike a foreign family, that failure leaves the device in the manager, and its name
  // stays "d1".
  silent->replies.pop_back();
  silent->replies.push_back(scripted_reply::status(0x6A80));
  add("d2", "qv5281", "N2");
  EXPECT_EQ(list(), (std::vector<std::string>{"N2"}));
  EXPECT_EQ(paths(), (std::vector<std::string>{"d0", "d1", "d2"}));
  EXPECT_TRUE(closed->sent.empty());
  EXPECT_EQ(silent->name(), "d1");
}
