// Applications, PIN login, containers and files against a scripted device:
// behaviours at the edges of the command sequences (which step failed, what
// the caller's outputs hold afterwards).
#include <gtest/gtest.h>

#include <string>

#include "core/state.h"
#include "support/api_rig.h"

using namespace skf;
using skf::test::api_rig;
using skf::test::scripted_reply;

namespace {

using bytes = std::vector<uint8_t>;

char* text(std::string& s) { return s.data(); }

// A login whose challenge cannot be fetched never reached the PIN check: the
// fetch's own status comes back, the retry count is left as it was and no
// 0x63Cx reading is applied to the challenge command's status word.
TEST(VerifyPinChallenge, FailedFetchIsNotAPinFailure) {
  struct row {
    scripted_reply reply;
    ULONG want;
  } rows[] = {
      {scripted_reply::status(0x6982), SAR_USER_NOT_LOGGED_IN},
      {scripted_reply::status(0x63C2), 0x63C2},
      {scripted_reply::status(0x63C0), 0x63C0},
      {scripted_reply::ok(bytes(4, 0xAB)), SAR_BUFFER_TOO_SMALL},
  };
  for (const row& r : rows) {
    api_rig rig;
    HAPPLICATION app = rig.app(0x0101);
    rig.dev->replies.push_back(r.reply);
    ULONG retry = 55;
    std::string pin = "123456";
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(pin), &retry), r.want) << std::hex << r.want;
    EXPECT_EQ(retry, 55u) << std::hex << r.want;
    EXPECT_EQ(rig.dev->sent.size(), 1u) << "no VerifyPin after a failed challenge";
    EXPECT_FALSE(registry().find_application(app).app->logged_in());
  }
}

}  // namespace
