// A fixture of the command-family tests: one virtual token with the
// standard families in a fresh folder (throwaway store, no fsync), and the
// two ways the tests send it a command.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vt_helpers.h"
#include "vtoken/token.h"

namespace vt_test {

// A token with the standard command families in dir/t. Its buffer takes
// the largest command data (the family tests send whole objects in one
// command); the default buffer is the business of the device tests.
inline std::unique_ptr<vtoken::token> open_standard_token(const temp_dir& dir,
                                                          const std::string& serial) {
  vtoken::token_settings large_buffer;
  large_buffer.buffer_size = 0xFFFF;
  return vtoken::token::open(dir / "t", serial, large_buffer, vtoken::dispatcher::standard(),
                             {.sync = false});
}

class token_test : public ::testing::Test {
 protected:
  explicit token_test(std::string serial) : serial_(std::move(serial)) {}

  // The token again from its store (or first made).
  std::unique_ptr<vtoken::token> open() { return open_standard_token(dir_, serial_); }
  // The status word of a command.
  uint16_t sw(const bytes& apdu) { return sw_of(t->transmit(apdu)); }
  // The reply data of a command that must succeed.
  bytes ok(const bytes& apdu) {
    bytes r = t->transmit(apdu);
    EXPECT_EQ(sw_of(r), 0x9000);
    return data_of(r);
  }

  std::string serial_;
  temp_dir dir_;
  std::unique_ptr<vtoken::token> t = open();
};

}  // namespace vt_test
