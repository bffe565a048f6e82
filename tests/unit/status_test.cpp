#include "core/status.h"

#include <gtest/gtest.h>

#include "apdu/command.h"
#include "core/state.h"
#include "skf/skf.h"
#include "support/api_rig.h"

using namespace skf;
using skf::test::api_rig;

TEST(StatusWords, LastWordStartsAsSuccessAndFailuresNeverReadAsSuccess) {
  EXPECT_EQ(state().last_status_word, 0x9000u);
  EXPECT_EQ(sar_from_status_word(), SAR_OK);
  EXPECT_EQ(sar_from_result(cmd_ok), SAR_OK);
  // A reply of the wrong form is the token's fault: no larger buffer mends it.
  EXPECT_EQ(sar_from_result(cmd_reply_size), SAR_FAIL);
  // A failed command function with a stale 0x9000 still fails.
  EXPECT_EQ(sar_from_result(cmd_exchange_failed), SAR_FAIL);
  state().last_status_word = 0x6982;
  EXPECT_EQ(sar_from_result(cmd_status), SAR_USER_NOT_LOGGED_IN);
  state().last_status_word = 0x9000;
}

TEST(LoadState, DefaultsAndStrings) {
  EXPECT_STREQ(state().device_string, "qv5281");
  EXPECT_EQ(std::string(state().enumeration_string).rfind("tqvr,", 0), 0u);
  set_enum_device_strings(nullptr, "fam1,fam2");
  EXPECT_STREQ(state().device_string, "fam1,fam2");
  EXPECT_EQ(std::string(state().enumeration_string).rfind("tqvr,", 0), 0u);
  set_enum_device_strings("", "");
  EXPECT_STREQ(state().device_string, "fam1,fam2");
  std::string longer(100, 'x');
  set_enum_device_strings(nullptr, longer.c_str());
  EXPECT_EQ(std::string(state().device_string), std::string(63, 'x'));
  set_enum_device_strings(nullptr, "qv5281");
}

// The token's status word reaches the caller as the status of the exported
// function: a scripted token answers one command of SKF_GenRandom with each
// word, and the function's return is the public status that callers act on.
// Words the library has no status for come back as they are.
TEST(StatusWords, ExportedFunctionReturnsTheStatusOfTheTokensWord) {
  const struct {
    uint16_t word;
    ULONG status;
  } rows[] = {
      {0x6982, SAR_USER_NOT_LOGGED_IN},
      {0x6983, SAR_PIN_LOCKED},
      {0x6700, SAR_INDATALENERR},
      {0x6984, SAR_INDATAERR},
      {0x6A80, SAR_INVALIDPARAMERR},
      {0x6A84, SAR_NO_ROOM},
      {0x6A88, SAR_APPLICATION_NOT_EXISTS},
      {0x6A8B, SAR_APPLICATION_NOT_EXISTS},
      {0x6A89, SAR_APPLICATION_EXISTS},
      {0x6A8C, SAR_KEYNOTFOUNTERR},
      {0x6A95, SAR_KEYNOTFOUNTERR},
      {0x6A96, SAR_CERTNOTFOUNTERR},
      {0x6A92, SAR_FILE_ALREADY_EXIST},
      {0x6A93, SAR_FILE_NOT_EXIST},
      {0x6A98, SAR_HASHNOTEQUALERR},
      {0x6E01, SAR_BUFFER_TOO_SMALL},
      {0x6581, SAR_UNKNOWNERR},
      {0x6A86, SAR_UNKNOWNERR},
      {0x6E00, SAR_UNKNOWNERR},
      {0x6B00, SKF_SAR_WRONG_P1P2},
      {0x6A91, SKF_SAR_SW_6A91_6A94},
      {0x6A94, SKF_SAR_SW_6A91_6A94},
      {0x6E02, SKF_SAR_SW_6E02},
      {0x6A9A, SKF_SAR_SW_6A9A},
      {0x6F01, SKF_SAR_PENDING},
      {0x6F0D, SKF_SAR_PENDING},
      {0x6F02, SKF_SAR_CANCELLED},
      {0x6F0C, SKF_SAR_CANCELLED},
      {0x6F09, SKF_SAR_SW_6F09},
      {0x6F0A, SKF_SAR_SW_6F0A},
      {0x6F0B, SKF_SAR_SW_6F0B},
      // No status of its own: the word itself (the PIN retry rule belongs to
      // the PIN functions, not to every command).
      {0x6F00, 0x6F00},
      {0x6D00, 0x6D00},
      {0x63C3, 0x63C3},
  };
  api_rig rig;
  BYTE random[8];
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "status word " << std::hex << r.word);
    const size_t before = rig.dev->sent.size();
    rig.reply({}, r.word);
    EXPECT_EQ(SKF_GenRandom(rig.h, random, sizeof random), r.status);
    EXPECT_EQ(rig.dev->sent.size(), before + 1) << "one command, no retry";
  }
  // And 0x9000 with the bytes asked for is success.
  rig.reply(std::vector<uint8_t>(sizeof random, 0x5A));
  ASSERT_EQ(SKF_GenRandom(rig.h, random, sizeof random), SAR_OK);
  EXPECT_EQ(std::vector<uint8_t>(random, random + sizeof random), std::vector<uint8_t>(8, 0x5A));
}
