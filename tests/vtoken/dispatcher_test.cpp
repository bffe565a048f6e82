// The dispatcher: status words for unknown classes and instructions and for
// malformed APDUs, command chaining per connection, Le, and handler failures.
#include <gtest/gtest.h>

#include "vt_helpers.h"
#include "vtoken/dispatcher.h"
#include "vtoken/status.h"
#include "vtoken/token.h"

using namespace vt_test;

namespace {

// Holds what the echo handler saw last. The other fields keep old values when a command is
// refused, so a test needs calls to tell whether the handler ran.
struct seen_command {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  bytes data;
  int calls = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    // Echo: replies with the command data; records what the handler saw.
    d_.add(0x80, 0x10, [this](vtoken::token&, const vtoken::command& c, vtoken::response& r) {
      seen_.cla = c.cla;
      seen_.ins = c.ins;
      seen_.p1 = c.p1;
      seen_.p2 = c.p2;
      seen_.data = c.data;
      ++seen_.calls;
      r.data = c.data;
    });
    // 600 bytes lie between the 256 of a short Le 00 and the 65536 of an extended Le 0000, so the
    // two can be told apart by the length of the reply.
    d_.add(0xC0, 0x20, [](vtoken::token&, const vtoken::command& c, vtoken::response& r) {
      if (c.p1 != 0) return r.fail(vtoken::sw::wrong_p1p2);
      r.data = bytes(600, 0x5A);
    });
    // A store_error becomes 0x6581, while the plain runtime_error of the next handler becomes the
    // general 0x6F00.
    d_.add(0xC0, 0x22, [](vtoken::token&, const vtoken::command&, vtoken::response&) {
      throw vtoken::store_error("disk full");
    });
    d_.add(0xC0, 0x24, [](vtoken::token&, const vtoken::command&, vtoken::response&) {
      throw std::runtime_error("unexpected");
    });
    vtoken::token_settings large_buffer;  // the chain tests send long pieces
    // With the default buffer of 1024 the 60000-byte pieces would be refused for their own length,
    // before the limit on the whole chain came into play.
    large_buffer.buffer_size = 0xFFFF;
    tok_ = vtoken::token::open(dir_ / "t", "DISP1", large_buffer, d_, {.sync = false});
  }

  // A chain belongs to the session, so successive calls with the same s can build one chain. The
  // overload without a session uses s1_.
  bytes run(const bytes& apdu, vtoken::session& s) {
    auto r = tok_->exchange(s, apdu.data(), apdu.size());
    EXPECT_TRUE(r.answered);
    return r.reply;
  }
  bytes run(const bytes& apdu) { return run(apdu, s1_); }

  // Members are destroyed in reverse order, so the token goes before the dispatcher it was opened
  // with and before the directory that holds its store.
  temp_dir dir_;
  vtoken::dispatcher d_;
  std::unique_ptr<vtoken::token> tok_;
  vtoken::session s1_, s2_;
  seen_command seen_;
};

}  // namespace

TEST_F(DispatcherTest, StatusWordsForUnknownAndMalformedCommands) {
  struct row {
    const char* what;
    bytes apdu;
    uint16_t sw;
  };
  // Class and instruction are looked up as a pair: 0x10 is registered for 0x80, so under 0xC0 it
  // is unknown (0x6D00). A class with no handler at all gives 0x6E00, with or without the chaining
  // bit.
  const std::vector<row> rows = {
      {"unknown INS of a known class", apdu2e(0x80, 0x11, 0, 0, 4), 0x6D00},
      {"unknown INS of the other class", apdu1(0xC0, 0x10), 0x6D00},
      {"unknown CLA", apdu2e(0x00, 0x10, 0, 0, 4), 0x6E00},
      {"unknown CLA with the chaining bit", apdu3e(0x10, 0x10, 0, 0, {1}), 0x6E00},
      {"chained piece of an unknown INS", apdu3e(0x90, 0x11, 0, 0, {1}), 0x6D00},
      {"bad P1 decided by the handler", apdu2e(0xC0, 0x20, 1, 0, 16), 0x6A86},
      {"three bytes", {0x80, 0x10, 0x00}, 0x6700},
      {"Lc disagrees with the data", {0x80, 0x10, 0x00, 0x00, 0x05, 1, 2}, 0x6700},
      {"handler's store fails", apdu1(0xC0, 0x22), 0x6581},
      {"handler throws", apdu1(0xC0, 0x24), 0x6F00},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    bytes reply = run(r.apdu);
    // A refusal is the status word alone, also when the handler threw.
    EXPECT_EQ(reply.size(), 2u);
    EXPECT_EQ(sw_of(reply), r.sw);
  }
  EXPECT_EQ(seen_.calls, 0);
}

TEST_F(DispatcherTest, StandardCommandSetStatusWords) {
  // Uses a second token in its own directory, because tok_ knows just the handlers of this
  // fixture.
  auto t = vtoken::token::open(dir_ / "std", "STD1", {}, vtoken::dispatcher::standard(), {.sync = false});
  vtoken::session s;
  auto run_std = [&](const bytes& a) { return sw_of(t->exchange(s, a.data(), a.size()).reply); };
  EXPECT_EQ(run_std(apdu2e(0x80, 0xEE, 0, 0, 0)), 0x6D00);
  EXPECT_EQ(run_std(apdu2e(0xC0, 0xEE, 0, 0, 0)), 0x6D00);
  EXPECT_EQ(run_std(apdu2e(0x00, 0x04, 0, 0, 0)), 0x6E00);
  EXPECT_EQ(run_std(apdu2e(0xA0, 0x04, 0, 0, 0)), 0x6E00);
  EXPECT_EQ(run_std(apdu2e(0x80, 0x04, 2, 0, 0)), 0x6A86);   // GetDevInfo P1 2
  EXPECT_EQ(run_std(apdu2e(0x80, 0x04, 0, 1, 0)), 0x6A86);   // GetDevInfo P2 1
  EXPECT_EQ(run_std(apdu2e(0x80, 0x50, 2, 0, 8)), 0x6A86);   // GenRandom P1 2
  EXPECT_EQ(run_std({0x80, 0x04, 0x00}), 0x6700);
  EXPECT_EQ(run_std(apdu2e(0x80, 0x04, 0, 0, 0)), 0x9000);
}

TEST_F(DispatcherTest, ChainedPiecesReachTheHandlerAsOneCommand) {
  // 0x90 is class 0x80 with the chaining bit 0x10 set, meaning that more pieces follow. Each such
  // piece is answered with 90 00 and no data.
  bytes a = run(apdu3e(0x90, 0x10, 0x01, 0x02, {1, 2, 3}));
  EXPECT_EQ(a, (bytes{0x90, 0x00}));
  EXPECT_EQ(run(apdu3e(0x90, 0x10, 0x01, 0x02, {4, 5})), (bytes{0x90, 0x00}));
  EXPECT_EQ(seen_.calls, 0) << "pieces must not be handled on their own";
  // The cleared bit marks the last piece. Its data are added to 1 to 5 and the handler runs once
  // with all six bytes.
  bytes last = run(apdu4e(0x80, 0x10, 0x01, 0x02, {6}, 0));
  EXPECT_EQ(seen_.calls, 1);
  EXPECT_EQ(seen_.cla, 0x80) << "the handler never sees the chaining bit";
  EXPECT_EQ(seen_.p1, 0x01);
  EXPECT_EQ(seen_.p2, 0x02);
  EXPECT_EQ(seen_.data, (bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(last, (bytes{1, 2, 3, 4, 5, 6, 0x90, 0x00}));
  // The chain is over: the next command stands alone.
  run(apdu3e(0x80, 0x10, 0x01, 0x02, {9}));
  EXPECT_EQ(seen_.data, (bytes{9}));
}

TEST_F(DispatcherTest, HeaderOnlyChainAndEmptyLastPiece) {
  // A piece with data followed by a final command without data (case 1).
  run(apdu3e(0x90, 0x10, 0, 0, {7, 7}));
  // The header must match the chain's, but no data are needed: the bytes 7, 7 collected so far
  // become the whole command.
  run(apdu1(0x80, 0x10));
  EXPECT_EQ(seen_.calls, 1);
  EXPECT_EQ(seen_.data, (bytes{7, 7}));
}

TEST_F(DispatcherTest, ChainsAreKeptPerConnection) {
  // Both chains have the same header, so the session is all that keeps them apart. If they were
  // mixed, the first result would be 1, 1, 2, 2, 1.
  run(apdu3e(0x90, 0x10, 0, 0, {1, 1}), s1_);
  run(apdu3e(0x90, 0x10, 0, 0, {2, 2}), s2_);
  run(apdu3e(0x80, 0x10, 0, 0, {1}), s1_);
  EXPECT_EQ(seen_.data, (bytes{1, 1, 1}));
  run(apdu3e(0x80, 0x10, 0, 0, {2}), s2_);
  EXPECT_EQ(seen_.data, (bytes{2, 2, 2}));
}

TEST_F(DispatcherTest, ADifferentCommandAbandonsThePendingChain) {
  run(apdu3e(0x90, 0x10, 0, 0, {1, 2}));
  // Another command in between: the chain's pieces are dropped.
  EXPECT_EQ(sw_of(run(apdu2e(0xC0, 0x20, 0, 0, 4))), 0x9000);
  // The header fits the dropped chain again, so a leftover would show as 1, 2, 3.
  run(apdu3e(0x80, 0x10, 0, 0, {3}));
  EXPECT_EQ(seen_.data, (bytes{3}));
  // A final piece with other parameters than the chain's does not complete it.
  run(apdu3e(0x90, 0x10, 0, 0, {1, 2}));
  // P2 is part of the match: 1 against the chain's 0 makes this a command of its own, which runs
  // with its single byte.
  run(apdu3e(0x80, 0x10, 0, 1, {3}));
  EXPECT_EQ(seen_.data, (bytes{3}));
  EXPECT_EQ(seen_.p2, 1);
  // A malformed APDU drops the chain too.
  run(apdu3e(0x90, 0x10, 0, 0, {1, 2}));
  EXPECT_EQ(sw_of(run({0x80, 0x10, 0, 0, 5, 1, 2})), 0x6700);
  run(apdu3e(0x80, 0x10, 0, 0, {3}));
  EXPECT_EQ(seen_.data, (bytes{3}));
}

TEST_F(DispatcherTest, OverlongChainIsRefused) {
  // The limit is 131072 bytes in total. Two pieces make 120000 and fit; the third would make
  // 180000.
  bytes piece(60000, 0xAB);
  EXPECT_EQ(sw_of(run(apdu3e(0x90, 0x10, 0, 0, piece))), 0x9000);
  EXPECT_EQ(sw_of(run(apdu3e(0x90, 0x10, 0, 0, piece))), 0x9000);
  EXPECT_EQ(sw_of(run(apdu3e(0x90, 0x10, 0, 0, piece))), 0x6700);  // beyond 128 KiB
  run(apdu3e(0x80, 0x10, 0, 0, {5}));
  EXPECT_EQ(seen_.data, (bytes{5})) << "the refused chain must be gone";
}

TEST_F(DispatcherTest, CommandDataLongerThanTheBufferIsRefused) {
  tok_->set_buffer_size(100);
  // Up to the buffer the data reach the handler, a piece of a chain too;
  // one byte more is refused and drops the chain.
  EXPECT_EQ(sw_of(run(apdu3e(0x80, 0x10, 0, 0, bytes(100, 1)))), 0x9000);
  EXPECT_EQ(seen_.data.size(), 100u);
  EXPECT_EQ(sw_of(run(apdu3e(0x90, 0x10, 0, 0, bytes(50, 2)))), 0x9000);
  EXPECT_EQ(sw_of(run(apdu3e(0x90, 0x10, 0, 0, bytes(101, 3)))), 0x6700);
  // The count is already above zero from the accepted command, so the refused one is judged by the
  // count staying the same.
  const int calls = seen_.calls;
  EXPECT_EQ(sw_of(run(apdu3e(0x80, 0x10, 0, 0, bytes(101, 4)))), 0x6700);
  EXPECT_EQ(seen_.calls, calls);
  run(apdu3e(0x80, 0x10, 0, 0, {5}));
  EXPECT_EQ(seen_.data, (bytes{5})) << "the refused piece must end its chain";
}

TEST_F(DispatcherTest, ReplyIsCutToLe) {
  // The sizes include the two status bytes: 16 + 2, 256 + 2, and 600 + 2 where Le does not limit
  // the reply.
  EXPECT_EQ(run(apdu2e(0xC0, 0x20, 0, 0, 16)).size(), 18u);
  EXPECT_EQ(run(bytes{0xC0, 0x20, 0, 0, 0x00}).size(), 258u);  // short Le 00: 256
  EXPECT_EQ(run(apdu2e(0xC0, 0x20, 0, 0, 0)).size(), 602u);    // extended Le 0000: 65536
  EXPECT_EQ(run(apdu1(0xC0, 0x20)).size(), 602u);              // no Le: no limit
}

TEST(DispatcherRegistration, RefusesDuplicatesAndChainingClasses) {
  vtoken::dispatcher d;
  auto h = [](vtoken::token&, const vtoken::command&, vtoken::response&) {};
  d.add(0x80, 0x01, h);
  EXPECT_THROW(d.add(0x80, 0x01, h), std::logic_error);
  EXPECT_THROW(d.add(0x90, 0x02, h), std::logic_error);
  EXPECT_THROW(d.add_state("DEVI", nullptr), std::logic_error);
  EXPECT_THROW(d.add_state("TOOLONG", nullptr), std::logic_error);
  // The explicit length of 4 keeps the zero byte inside the name; built from the literal alone,
  // the string would end at "AB".
  EXPECT_THROW(d.add_state(std::string("AB\0C", 4), nullptr), std::logic_error);
  // Adding a handler under 0x90 is refused, yet the class counts as known, since it is the
  // registered 0x80 with the chaining bit.
  EXPECT_TRUE(d.has_class(0x90));
  EXPECT_FALSE(d.has_class(0x00));
}
