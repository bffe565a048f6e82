#include "core/status.h"

#include <gtest/gtest.h>

#include "apdu/command.h"
#include "core/state.h"

using namespace skf;

TEST(StatusWords, TableAndPassThrough) {
  const struct {
    uint32_t word, status;
  } rows[] = {
      {0x9000, 0x00000000}, {0x6581, 0x0A000002}, {0x6700, 0x0A000010}, {0x6982, 0x0A00002D},
      {0x6983, 0x0A000025}, {0x6984, 0x0A000011}, {0x6A80, 0x0A000006}, {0x6A84, 0x0A000030},
      {0x6A86, 0x0A000002}, {0x6A88, 0x0A00002E}, {0x6A89, 0x0A00002C}, {0x6A8B, 0x0A00002E},
      {0x6A8C, 0x0A00001B}, {0x6A91, 0x0B000035}, {0x6A92, 0x0A00002F}, {0x6A93, 0x0A000031},
      {0x6A94, 0x0B000035}, {0x6A95, 0x0A00001B}, {0x6A96, 0x0A00001C}, {0x6A98, 0x0A00001A},
      {0x6A9A, 0x0B000038}, {0x6B00, 0x0B000034}, {0x6E00, 0x0A000002}, {0x6E01, 0x0A000020},
      {0x6E02, 0x0B000036}, {0x6F01, 0x0B000039}, {0x6F02, 0x0B000040}, {0x6F09, 0x0C000001},
      {0x6F0A, 0x0C000002}, {0x6F0B, 0x0C000003}, {0x6F0C, 0x0B000040}, {0x6F0D, 0x0B000039},
      // Words without a row, pseudo words included, pass through.
      {0x8004, 0x00008004}, {0x6F00, 0x00006F00}, {0x63C3, 0x000063C3},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(status_for_word(r.word), r.status) << std::hex << r.word;
  }
}

TEST(StatusWords, LastWordStartsAsSuccessAndFailuresNeverReadAsSuccess) {
  EXPECT_EQ(state().last_status_word, 0x9000u);
  EXPECT_EQ(sar_from_status_word(), SAR_OK);
  EXPECT_EQ(sar_from_result(cmd_ok), SAR_OK);
  EXPECT_EQ(sar_from_result(cmd_reply_size), SAR_BUFFER_TOO_SMALL);
  // A failed command function with a stale 0x9000 still fails.
  EXPECT_EQ(sar_from_result(cmd_exchange_failed), SAR_FAIL);
  state().last_status_word = 0x6982;
  EXPECT_EQ(sar_from_result(cmd_status), SAR_USER_NOT_LOGGED_IN);
  state().last_status_word = 0x9000;
}

TEST(LoadState, DefaultsAndStrings) {
  EXPECT_STREQ(state().device_string, "qv5281");
  EXPECT_EQ(std::string(state().enumeration_string).rfind("tqvr,", 0), 0u);
  EXPECT_EQ(state().max_command_data_length, 1024);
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
