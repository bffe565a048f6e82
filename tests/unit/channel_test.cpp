// The command channel and the command-function template against a scripted
// device: pseudo status words, results 0 to 3, departures.
#include "apdu/command.h"
#include "apdu/command_channel.h"

#include <gtest/gtest.h>

#include "core/state.h"
#include "core/status.h"
#include "support/scripted_device.h"

using namespace skf;
using skf::test::scripted_device;
using skf::test::scripted_reply;

namespace {

constexpr command_def gen_random{"GenRandom", case2_ext, 0x80, 0x50, 0, 0};
constexpr command_def get_cap{"GetFSMaxCap", case2_ext, 0xC0, 0x02, 0, 0, 4};
constexpr command_def set_label{"SetLabel", case3_ext, 0x80, 0x02, 0, 0};
constexpr command_def with_timeout{"DeleteApplication", case3_ext, 0x80, 0x24, 0, 0, 0, 10000};

class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The command functions go through the process-wide channel.
    channel().bind(&mgr);
    auto d = std::make_unique<scripted_device>();
    dev = d.get();
    mgr.adopt(std::move(d));
    ref = command_channel::ref_of(dev);
    state().last_status_word = 0x9000;
  }
  void TearDown() override { channel().bind(&manager()); }
  device_manager mgr;
  command_channel& chan = channel();
  scripted_device* dev = nullptr;
  device_ref ref;
};

}  // namespace

TEST_F(ChannelTest, TransmitMapsTransportOutcomesToPseudoWords) {
  const struct {
    const char* what;
    scripted_reply reply;
    channel_result expect_result;
    uint32_t expect_sw;
  } rows[] = {
      {"token word", scripted_reply::status(0x6F00), channel_ok, 0x6F00},
      {"success", scripted_reply::ok({1, 2}), channel_ok, 0x9000},
      {"send failure", scripted_reply::send_failure(), channel_exchange_failed, 0x8003},
      {"receive failure", scripted_reply::receive_failure(), channel_exchange_failed, 0x8004},
      {"reply of one byte", scripted_reply::raw({0x90}), channel_short_reply, 0x8005},
      {"empty reply", scripted_reply::raw({}), channel_short_reply, 0x8005},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    dev->replies.push_back(row.reply);
    apdu_command c(case2_ext, 0x80, 0x50, 0, 0, "GenRandom");
    c.set_le(2);
    EXPECT_EQ(chan.transmit(ref, c), row.expect_result);
    EXPECT_EQ(state().last_status_word, row.expect_sw);
  }
  // A command that cannot be encoded is never sent.
  size_t before = dev->sent.size();
  apdu_command bad(case3_short, 0x80, 0x02, 0, 0, "SetLabel");
  std::vector<uint8_t> big(256, 1);
  bad.set_data(big.data(), big.size());
  EXPECT_EQ(chan.transmit(ref, bad), channel_encode_failed);
  EXPECT_EQ(state().last_status_word, 0x8001u);
  EXPECT_EQ(dev->sent.size(), before);
}

TEST_F(ChannelTest, CaseWithoutAnEncodingIsAnEncodingFailure) {
  // The size query of such a case reports length 0 without validating; the
  // encoding itself then refuses it, so the channel reports the encoding
  // step, not the size query.
  for (int32_t c : {0, 0x11, 0x15, 0x32}) {
    SCOPED_TRACE(c);
    apdu_command cmd(c, 0x80, 0x50, 0, 0, "GenRandom");
    state().last_status_word = 0x9000;
    EXPECT_EQ(chan.transmit(ref, cmd), channel_encode_failed);
    EXPECT_EQ(state().last_status_word, 0x8001u);
  }
  EXPECT_TRUE(dev->sent.empty());
}

TEST_F(ChannelTest, TemplateResults) {
  uint8_t out[4] = {};
  size_t got = 0;
  command_call c;
  c.le = 4;
  c.out = out;
  c.room = 4;
  c.out_length = &got;

  dev->replies.push_back(scripted_reply::ok({9, 8, 7, 6}));
  EXPECT_EQ(run_command(ref, gen_random, c), cmd_ok);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(dev->sent.back(), (std::vector<uint8_t>{0x80, 0x50, 0, 0, 0, 0, 4}));

  dev->replies.push_back(scripted_reply::status(0x6982));
  EXPECT_EQ(run_command(ref, gen_random, c), cmd_status);
  EXPECT_EQ(sar_from_result(cmd_status), SAR_USER_NOT_LOGGED_IN);

  dev->replies.push_back(scripted_reply::receive_failure());
  EXPECT_EQ(run_command(ref, gen_random, c), cmd_exchange_failed);
  EXPECT_EQ(sar_from_result(cmd_exchange_failed), 0x00008004u);

  dev->replies.push_back(scripted_reply::ok({1, 2, 3, 4, 5}));
  EXPECT_EQ(run_command(ref, gen_random, c), cmd_reply_size);  // longer than the room

  c.min_reply = 4;
  dev->replies.push_back(scripted_reply::ok({1, 2}));
  EXPECT_EQ(run_command(ref, gen_random, c), cmd_reply_size);  // shorter than needed

  dev->replies.push_back(scripted_reply::ok());
  command_call needs_four;
  needs_four.min_reply = 4;
  EXPECT_EQ(run_command(ref, get_cap, needs_four), cmd_reply_size);

  // A further accepted status word.
  command_call cont;
  uint8_t list[8];
  size_t n = 0;
  cont.out = list;
  cont.room = sizeof list;
  cont.out_length = &n;
  cont.also_ok = 0x6A9E;
  dev->replies.push_back(scripted_reply::ok({'a', 0}, 0x6A9E));
  EXPECT_EQ(run_command(ref, gen_random, cont), cmd_ok);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(state().last_status_word, 0x6A9Eu);
}

TEST_F(ChannelTest, TemplateSetsTimeoutDataAndChaining) {
  const uint8_t name[] = {'A', 'P', 'P'};
  command_call c;
  c.data = name;
  c.data_length = 3;
  c.chaining = true;
  dev->replies.push_back(scripted_reply::ok());
  EXPECT_EQ(run_command(ref, with_timeout, c), cmd_ok);
  EXPECT_EQ(dev->timeouts.back(), 10000);
  EXPECT_EQ(dev->sent.back(), (std::vector<uint8_t>{0x90, 0x24, 0, 0, 0, 0, 3, 'A', 'P', 'P'}));
}

TEST_F(ChannelTest, PurgedDeviceIsNeverTouched) {
  EXPECT_TRUE(chan.present(ref));
  dev->set_state(device_gone);
  chan.purge();
  EXPECT_FALSE(chan.present(ref));
  apdu_command c(case2_ext, 0x80, 0x50, 0, 0, "GenRandom");
  c.set_le(1);
  EXPECT_EQ(chan.transmit(ref, c), channel_device_missing);
  EXPECT_EQ(state().last_status_word, 0x8003u);
  EXPECT_EQ(chan.probe(ref), open_device_result::not_listed);
  EXPECT_EQ(chan.lock_transaction(ref, 10), lock_result::not_listed);
}

TEST_F(ChannelTest, NewObjectAtAnOldAddressIsNotTheOldDevice) {
  // A handle keeps the identity as well as the address: an object that
  // replaces a purged one is a different device even at the same address.
  device_ref stale{dev, dev->uid() + 1000};
  EXPECT_FALSE(chan.present(stale));
  apdu_command c(case2_ext, 0x80, 0x50, 0, 0, "GenRandom");
  c.set_le(1);
  EXPECT_EQ(chan.transmit(stale, c), channel_device_missing);
  EXPECT_TRUE(dev->sent.empty());
}

TEST_F(ChannelTest, CommandsTooLongForTheFrameAreRefusedBeforeSending) {
  dev->frame_limit = 1069;
  std::vector<uint8_t> data(1069 - 7 + 1, 0x55);  // encoded: 7 + data > 1069
  command_call c;
  c.data = data.data();
  c.data_length = data.size();
  EXPECT_EQ(run_command(ref, set_label, c), cmd_exchange_failed);
  EXPECT_EQ(state().last_status_word, 0x8001u);
  EXPECT_TRUE(dev->sent.empty());
  // The piece length for such a device leaves room for the APDU header and
  // any header of the command's own.
  dev->set_command_data_length(4000);
  EXPECT_EQ(chan.max_data_for(ref, 0), 1069u - 9u);
  EXPECT_EQ(chan.max_data_for(ref, 34), 1069u - 9u - 34u);
  // The command's own header counts against the token's buffer too (the
  // maximum command data length and 32 bytes).
  dev->set_command_data_length(992);
  EXPECT_EQ(chan.max_data_for(ref, 0), 992u);
  EXPECT_EQ(chan.max_data_for(ref, 32), 992u);
  EXPECT_EQ(chan.max_data_for(ref, 40), 984u);
  dev->set_command_data_length(0);  // an absurd buffer size is clamped
  EXPECT_GT(chan.max_data_for(ref, 0), 0u);
}

TEST_F(ChannelTest, IterationFiltersByStateAndFindsNamesExactly) {
  auto b = std::make_unique<scripted_device>("second#hid");
  auto c = std::make_unique<scripted_device>("third#hid");
  b->set_state(device_new);
  dev->set_state(device_present);
  c->set_state(device_present);
  mgr.adopt(std::move(b));
  mgr.adopt(std::move(c));
  std::string name;
  device_base* d = chan.first_device(device_new, &name);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(name, "second#hid");
  EXPECT_EQ(chan.next_device(device_new), nullptr);
  int all = 0;
  for (device_base* x = chan.first_device(device_initial); x; x = chan.next_device(device_initial)) ++all;
  EXPECT_EQ(all, 3);
  EXPECT_NE(chan.find_by_name("third#hid"), nullptr);
  EXPECT_EQ(chan.find_by_name("THIRD#hid"), nullptr);
  // Removing the device the cursor rests on continues with the next one.
  device_base* first = chan.first_device(device_initial);
  device_base* second = chan.next_device(device_initial);
  EXPECT_EQ(chan.remove_device(second), 0);
  device_base* after = chan.next_device(device_initial);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->name(), "third#hid");
  EXPECT_EQ(chan.remove_device(second), 1);
  (void)first;
}
