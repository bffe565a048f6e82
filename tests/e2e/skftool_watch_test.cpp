// skftool watch against a private bus: the tokens present, then insertions
// and removals as the test plugs and unplugs a virtual token, until the
// event count or an interrupt ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/piped_process.h"
#include "support/virtual_bus.h"

using skf_test::enum_names;
using skf_test::virtual_bus;

namespace {

// skftool on the test's bus.
struct running_tool : skf::test::piped_process {
  running_tool(const std::vector<std::string>& args, const std::filesystem::path& bus)
      : piped_process(SKF_SKFTOOL_EXE, args, {{"SKF_VBUS", bus.string()}}) {}
};

}  // namespace

TEST(SkftoolWatch, PrintsThePresentTokensThenRemovalsAndInsertions) {
  virtual_bus bus;
  const auto names = enum_names();
  ASSERT_EQ(names.size(), 1u);
  running_tool tool({"watch", "--count", "2"}, bus.bus_dir());
  EXPECT_EQ(tool.line(), "present: " + names[0]);
  ASSERT_EQ(tool.err_line(), "skftool: watching for tokens (Ctrl-C ends)");
  bus.server().unplug(0);
  EXPECT_EQ(tool.line(), "removed: " + names[0]);
  bus.server().plug(0);
  EXPECT_EQ(tool.line(), "inserted: " + names[0]);
  EXPECT_EQ(tool.wait(), 0);
}

TEST(SkftoolWatch, AnInterruptEndsIt) {
  virtual_bus bus;
  running_tool tool({"watch"}, bus.bus_dir());
  ASSERT_EQ(tool.err_line(), "skftool: watching for tokens (Ctrl-C ends)");
  tool.signal(SIGINT);
  EXPECT_EQ(tool.wait(), 0);
}

TEST(SkftoolWatch, RefusesBadArguments) {
  virtual_bus bus;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"watch", "--count", "0"},
        std::vector<std::string>{"watch", "extra"}, std::vector<std::string>{"watch", "--count"}}) {
    running_tool tool(args, bus.bus_dir());
    EXPECT_EQ(tool.wait(), 2) << args.back();
  }
}
