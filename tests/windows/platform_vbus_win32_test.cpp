// The Windows virtual-bus client's names and directory rules: marker names,
// the pipe name derived from the bus directory, the directory checks, and a
// marker whose pipe does not exist.
#include "platform/win32/vbus_win32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

namespace skf::platform::win32 {
namespace {

const char marker[] = "hid#vid_1209&pid_0001#vt-1.pipe";

TEST(VbusWin32, MarkerNames) {
  struct row {
    const char* name;
    bool valid;
  } rows[] = {
      {marker, true},
      {"hid#vid_1209&pid_0001#A_z-9.pipe", true},
      {"hid#vid_1209&pid_0001#vt-1.sock", false},  // the POSIX socket's name
      {"hid#vid_1209&pid_0001#.pipe", false},       // empty serial
      {"hid#vid_12A9&pid_0001#vt.pipe", false},     // upper-case hex
      {"hid#vid_1209&pid_0001#v\\t.pipe", false},   // no path separators
      {"hid#vid_1209&pid_0001#vt.pipe.pipe", false},
  };
  for (const row& r : rows) EXPECT_EQ(vbus_marker_name_valid(r.name), r.valid) << r.name;
}

TEST(VbusWin32, PipeNameComesFromTheFullDirectoryInLowerCase) {
  const std::string a = vbus_pipe_name("C:\\Users\\Me\\Bus", marker);
  ASSERT_EQ(a.rfind("\\\\.\\pipe\\skf-vbus-", 0), 0u) << a;
  // 16 hex digits, then the marker without its suffix.
  const std::string tail = a.substr(std::string("\\\\.\\pipe\\skf-vbus-").size());
  ASSERT_EQ(tail.size(), 17 + std::string(marker).size() - 5) << a;
  EXPECT_EQ(tail.substr(16), "-hid#vid_1209&pid_0001#vt-1");
  EXPECT_EQ(tail.find_first_not_of("0123456789abcdef"), 16u);

  // The same directory written differently gives the same pipe ...
  EXPECT_EQ(vbus_pipe_name("c:\\users\\me\\bus\\", marker), a);
  EXPECT_EQ(vbus_pipe_name("C:/Users/Me/Bus", marker), a);
  EXPECT_EQ(vbus_pipe_name("C:\\Users\\Me\\x\\..\\Bus", marker), a);
  // ... another directory or token another one, and a bad marker none.
  EXPECT_NE(vbus_pipe_name("C:\\Users\\Me\\Bus2", marker), a);
  EXPECT_NE(vbus_pipe_name("C:\\Users\\Me\\Bus", "hid#vid_1209&pid_0001#vt-2.pipe"), a);
  EXPECT_EQ(vbus_pipe_name("C:\\Users\\Me\\Bus", "hid#vid_1209&pid_0001#vt-1.sock"), "");
  EXPECT_EQ(vbus_pipe_name("", marker), "");
}

TEST(VbusWin32, DirectoryChecks) {
  skf::test::temp_dir root("skf-vbus-win");
  const auto bus = root.private_subdir("bus");
  EXPECT_TRUE(vbus_directory_usable(bus.string()));
  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(vbus_directory_usable((root / "file").string()));
  EXPECT_FALSE(vbus_directory_usable((root / "absent").string()));
  EXPECT_FALSE(vbus_directory_usable(""));
}

TEST(VbusWin32, BusDirectoryAndListing) {
  skf::test::temp_dir root("skf-vbus-win");
  const auto bus = root.private_subdir("bus");
  ASSERT_EQ(_putenv_s("SKF_VBUS", (bus.string() + "\\").c_str()), 0);
  EXPECT_EQ(vbus_directory(), bus.string());
  // A marker without its token's pipe is not listed, and cannot be opened.
  std::ofstream(bus / marker).put('\0');
  EXPECT_TRUE(vbus_enumerate(16).empty());
  const std::string path = "vbus:" + bus.string() + "\\" + marker;
  EXPECT_EQ(vbus_open(path), nullptr);
  hid_caps caps;
  EXPECT_EQ(vbus_query_caps(path, &caps), -1);
  // Paths outside the rules are refused before any pipe is tried.
  EXPECT_EQ(vbus_open("vbus:" + bus.string() + "\\hid#vid_1209&pid_0001#vt-1.sock"), nullptr);
  EXPECT_EQ(vbus_open("vbus:" + (root / "absent").string() + "\\" + marker), nullptr);
  // A value too long for a path is no bus at all, not the default one.
  ASSERT_EQ(_putenv_s("SKF_VBUS", ("C:\\" + std::string(300, 'x')).c_str()), 0);
  EXPECT_EQ(vbus_directory(), "");
  EXPECT_TRUE(vbus_enumerate(16).empty());
  ASSERT_EQ(_putenv_s("SKF_VBUS", ""), 0);
  EXPECT_NE(vbus_directory(), bus.string());
  EXPECT_NE(vbus_directory(), "");
}

}  // namespace
}  // namespace skf::platform::win32
