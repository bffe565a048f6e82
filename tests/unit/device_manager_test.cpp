#include "device/device_manager.h"

#include <gtest/gtest.h>

#include "support/scripted_device.h"

using namespace skf;

namespace {

// An enumerator that reports a scripted set of paths.
class fake_enumerator : public device_discover {
 public:
  std::vector<std::string> paths;
  std::vector<std::string> seen_texts;
  int enumerate(const std::string& text, std::vector<std::string>& out, size_t room) override {
    seen_texts.push_back(text);
    int n = 0;
    for (const auto& p : paths) {
      if (out.size() >= room) break;
      out.push_back(p);
      ++n;
    }
    return n;
  }
};

std::unique_ptr<device_base> make_scripted(const std::string& path, transport_kind) {
  return std::make_unique<skf::test::scripted_device>(path);
}

struct ManagerTest : ::testing::Test {
  void SetUp() override {
    auto h = std::make_unique<fake_enumerator>();
    auto s = std::make_unique<fake_enumerator>();
    auto p = std::make_unique<fake_enumerator>();
    hid = h.get();
    scsi = s.get();
    pipe = p.get();
    mgr.set_enumerators(std::move(h), std::move(s), std::move(p));
    mgr.set_factory(&make_scripted);
    // The host's own answer (a sandbox, $SKF_IOSVC) must not matter here.
    mgr.set_pipe_query([](int* sandboxed) {
      *sandboxed = 0;
      return 0;
    });
  }
  device_manager mgr;
  fake_enumerator* hid = nullptr;
  fake_enumerator* scsi = nullptr;
  fake_enumerator* pipe = nullptr;
  const std::string text = "fam,vid_1209&pid_0001,vid_1209&pid_0001";
};

}  // namespace

TEST(EnumerationString, SplitsAtCommasDropsEmptyPiecesAndTrims) {
  const struct {
    const char* text;
    int count;
    const char* family;
    const char* second;
    const char* hid;
  } rows[] = {
      {"tqvr,vid_1&pid_2,vid_1&pid_2", 3, "tqvr", "vid_1&pid_2", "vid_1&pid_2"},
      {",,tqvr,,x, \tvid_a|vid_b,ignored", 3, "tqvr", "x", "vid_a|vid_b"},
      {" fam, second", 2, " fam", " second", ""},  // two fields stay untrimmed
      {",fam", 1, "fam", "", ""},
      {"", 0, "", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    enum_fields f = split_enumeration_string(r.text);
    EXPECT_EQ(f.count, r.count);
    EXPECT_EQ(f.family, r.family);
    EXPECT_EQ(f.second, r.second);
    EXPECT_EQ(f.hid_list, r.hid);
  }
}

TEST(HidMatchList, AlternativesAndCase) {
  auto alts = winhid_discover::alternatives("|vid_1209&pid_0001||vid_abcd&pid_0002|");
  ASSERT_EQ(alts.size(), 2u);
  EXPECT_EQ(alts[1], "vid_abcd&pid_0002");
  EXPECT_TRUE(winhid_discover::matches("\\\\?\\HID#VID_1209&PID_0001#7&1", alts));
  EXPECT_FALSE(winhid_discover::matches("\\\\?\\HID#VID_1209&PID_0003#7&1", alts));
  auto upper = winhid_discover::alternatives("VID_1209&PID_0001");
  EXPECT_FALSE(winhid_discover::matches("\\\\?\\HID#VID_1209&PID_0001", upper));
  std::string many;
  for (int i = 0; i < 20; ++i) many += "alt" + std::to_string(i) + "|";
  EXPECT_EQ(winhid_discover::alternatives(many).size(), 16u);
}

TEST_F(ManagerTest, ScansMarkNewPresentAndGone) {
  hid->paths = {"a#hid", "b#hid"};
  int gone = -1, fresh = -1;
  EXPECT_EQ(mgr.rescan(&gone, &fresh, text), 2);
  EXPECT_EQ(fresh, 2);
  EXPECT_EQ(gone, 0);
  EXPECT_EQ(mgr.device_at(0), nullptr);  // indexed only up to the count of a refresh
  ASSERT_EQ(mgr.refresh(text), 2);
  device_base* a = mgr.device_at(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->state(), device_present);
  ASSERT_EQ(mgr.refresh(text), 2);
  EXPECT_EQ(mgr.device_at(0), a);  // same objects
  EXPECT_EQ(a->state(), device_present);

  hid->paths = {"b#hid"};
  mgr.rescan(&gone, &fresh, text);
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(fresh, 0);
  EXPECT_EQ(a->state(), device_gone);
  // Back before a purge: the same object, present again.
  hid->paths = {"a#hid", "b#hid"};
  mgr.rescan(&gone, &fresh, text);
  EXPECT_EQ(a->state(), device_present);
  EXPECT_EQ(mgr.device_count(), 2u);

  hid->paths = {"b#hid"};
  mgr.refresh(text);
  mgr.purge();
  EXPECT_EQ(mgr.device_count(), 1u);
  EXPECT_EQ(mgr.device_at(0)->path(), "b#hid");
  EXPECT_EQ(mgr.device_at(1), nullptr);
}

TEST_F(ManagerTest, FieldsGoToTheirEnumerators) {
  hid->paths = {"h#hid"};
  scsi->paths = {"\\\\?\\usbstor#cdrom"};
  pipe->paths = {"pipe-path"};
  std::vector<std::string> out;
  EXPECT_EQ(mgr.enumerate(text, out, 32), 2);
  EXPECT_EQ(scsi->seen_texts.back(), "fam");
  EXPECT_EQ(hid->seen_texts.back(), "vid_1209&pid_0001");
  EXPECT_TRUE(pipe->seen_texts.empty());

  // One field: nothing at all is found.
  out.clear();
  EXPECT_EQ(mgr.enumerate(",fam", out, 32), 0);
  // Without a HID list the HID enumerator is skipped.
  out.clear();
  size_t hid_calls = hid->seen_texts.size();
  EXPECT_EQ(mgr.enumerate("fam,second", out, 32), 1);
  EXPECT_EQ(hid->seen_texts.size(), hid_calls);

  // In pipe mode the family goes to the pipe enumerator instead, and the
  // process opens no device itself: the HID enumerator is not asked (the
  // service lists the HID tokens).
  mgr.set_pipe_query([](int* sandboxed) {
    *sandboxed = 1;
    return 0;
  });
  out.clear();
  hid_calls = hid->seen_texts.size();
  EXPECT_EQ(mgr.enumerate(text, out, 32), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "pipe-path");
  EXPECT_EQ(pipe->seen_texts.back(), "fam");
  EXPECT_EQ(hid->seen_texts.size(), hid_calls);
}

TEST_F(ManagerTest, NeverMoreThan32Paths) {
  for (int i = 0; i < 40; ++i) hid->paths.push_back("p" + std::to_string(i) + "#hid");
  EXPECT_EQ(mgr.refresh(text), 32);
  EXPECT_EQ(mgr.device_count(), 32u);
}

namespace {
std::vector<std::pair<std::string, transport_kind>>& made() {
  static std::vector<std::pair<std::string, transport_kind>> m;
  return m;
}
std::unique_ptr<device_base> make_recorded(const std::string& path, transport_kind kind) {
  made().emplace_back(path, kind);
  return std::make_unique<skf::test::scripted_device>(path);
}
}  // namespace

TEST_F(ManagerTest, EachPathGetsTheKindOfTheEnumeratorThatFoundIt) {
  // Path texts mean nothing: a SCSI path under a directory named "hid" is
  // still a SCSI path, a HID path without "hid" still a HID path.
  made().clear();
  mgr.set_factory(&make_recorded);
  hid->paths = {"vbus:/tmp/bus/token-without-the-word"};
  scsi->paths = {"vbus:/tmp/hid-bus/usbstor#cdrom&ven_fam"};
  pipe->paths = {"pipe#hid"};
  EXPECT_EQ(mgr.refresh(text), 2);
  std::vector<std::pair<std::string, transport_kind>> want = {
      {"vbus:/tmp/bus/token-without-the-word", transport_kind::hid},
      {"vbus:/tmp/hid-bus/usbstor#cdrom&ven_fam", transport_kind::scsi}};
  EXPECT_EQ(made(), want);
  mgr.set_pipe_query([](int* sandboxed) {
    *sandboxed = 1;
    return 0;
  });
  EXPECT_EQ(mgr.refresh(text), 1);
  ASSERT_EQ(made().size(), 3u);
  EXPECT_EQ(made()[2], std::make_pair(std::string("pipe#hid"), transport_kind::pipe));
}

TEST(DeviceFactory, KindsGiveTheirTransports) {
  // No HID device behind the path: the capability query fails, the chunked
  // class is the default.
  auto hid = create_device_for_path("hidraw:/nonexistent/hidraw9#hid#vid_1209&pid_0001", transport_kind::hid);
  ASSERT_NE(hid, nullptr);
  EXPECT_EQ(hid->is_hid(), 1);
  auto scsi = create_device_for_path("sg:/nonexistent/sg9#usbstor#hid", transport_kind::scsi);
  ASSERT_NE(scsi, nullptr);
  EXPECT_EQ(scsi->is_hid(), 0);
  EXPECT_FALSE(scsi->bulk_carries_iv());
  auto pipe = create_device_for_path("pipe-path#hid", transport_kind::pipe);
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe->is_hid(), 0);
  EXPECT_EQ(pipe->path(), "pipe-path#hid");
  EXPECT_STREQ(transport_name(transport_kind::scsi), "scsi");
}
