// skf-iosvc's message checks: every malformed message gets an error result
// (or only the header back when its framing is wrong), and an ID answers
// only to the user that opened it.
#include "iosvc_core.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/env_var.h"
#include "support/iosvc_bytes.h"
#include "support/temp_dir.h"

namespace {

using bytes = std::vector<uint8_t>;

using namespace skf::test::iosvc_bytes;

struct ServiceMessages : ::testing::Test {
  void SetUp() override { skf::test::set_env("SKF_VBUS", bus.private_subdir("bus").string()); }
  skf::test::temp_dir bus{"skfsvcmsg"};
  iosvc::service svc{iosvc::options{"vid_1209&pid_0001"}};
  iosvc::peer me{"uid:1000", 1, 1};
};

TEST_F(ServiceMessages, MalformedMessagesGetErrors) {
  auto with = [](bytes m, size_t at, uint32_t v) {
    put32(m, at, v);
    return m;
  };
  bytes bad_magic = message(1000, 2096);
  bad_magic[3] = 'x';
  bytes no_nul = message(1001, 2096);
  memset(&no_nul[16], 'p', 260);
  bytes empty_path = message(1001, 2096);
  bytes unlisted = message(1001, 2096);
  memcpy(&unlisted[16], "/dev/sda", 8);
  const struct {
    const char* what;
    bytes m;
    size_t reply_size;
  } rows[] = {
      {"bad magic", bad_magic, 16},
      {"unknown code", message(1006, 2096), 16},
      {"code 0", message(0, 2096), 16},
      {"small message for a large code", message(1008, 2096), 16},
      {"large message for a small code", message(1005, 16420), 16},
      {"short message", message(1005, 100), 16},
      {"header only", message(1005, 16), 16},
      {"result field set", with(message(1000, 2096), 8, 1), 16},
      {"reserved field set", with(message(1000, 2096), 12, 1), 16},
      {"path without NUL", no_nul, 2096},
      {"empty path", empty_path, 2096},
      {"path the service does not list", unlisted, 2096},
      {"close of an unknown ID", with(message(1002, 2096), 16, 1), 2096},
      {"transmit on an unknown ID", with(with(message(1005, 2096), 16, 1), 20, 4), 2096},
      {"transmit longer than the message", with(with(message(1005, 2096), 16, 1), 20, 2073), 2096},
      {"receive beyond the message", with(with(message(1004, 2096), 16, 1), 20, 0xFFFFFFFF), 2096},
      {"raw out", with(message(1007, 16420), 32, 16385), 16420},
      {"raw in on an unknown ID", with(message(1008, 16420), 32, 128), 16420},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    bytes m = row.m;
    m.resize(16420);  // the room the service may use
    size_t n = svc.handle(me, m.data(), row.m.size());
    EXPECT_EQ(n, row.reply_size);
    EXPECT_EQ(get32(m, 8), 1u) << "an error result";
    EXPECT_EQ(0, memcmp(m.data() + 4, row.m.data() + 4, 4)) << "the code as sent";
    if (n == 2096 && get32(row.m, 4) == 1001) {
      EXPECT_EQ(get32(m, 276), 0xFFFFFFFFu) << "no ID";
    }
    if (n == 2096 && get32(row.m, 4) >= 1004) {
      EXPECT_EQ(get32(m, 20), 0u) << "no data back";
    }
  }
  EXPECT_EQ(svc.open_ids(), 0u);
  EXPECT_EQ(svc.open_tokens(), 0u);
}

TEST_F(ServiceMessages, EnumerationOfAnEmptyBusListsNothing) {
  bytes m = message(1000, 2096);
  memcpy(&m[16], "tqvr", 4);
  EXPECT_EQ(svc.handle(me, m.data(), m.size()), 2096u);
  EXPECT_EQ(get32(m, 8), 0u);
  EXPECT_EQ(bytes(m.begin() + 48, m.end()), bytes(2048, 0));
  // A family of all 32 bytes (no NUL) is taken as it stands.
  memset(&m[16], 'f', 32);
  put32(m, 8, 0);
  EXPECT_EQ(svc.handle(me, m.data(), m.size()), 2096u);
}

// A peer whose user is unknown (an empty key) owns nothing and is answered
// with the header alone; the same request from a known user is served.
TEST_F(ServiceMessages, PeerWithoutUserGetsOnlyTheHeader) {
  bytes m = message(1000, 2096);
  EXPECT_EQ(svc.handle(iosvc::peer{"", 1, 1}, m.data(), m.size()), 16u);
  EXPECT_EQ(get32(m, 8), 1u);
  bytes again = message(1000, 2096);
  EXPECT_EQ(svc.handle(me, again.data(), again.size()), 2096u);
  EXPECT_EQ(get32(again, 8), 0u);
}

}  // namespace
