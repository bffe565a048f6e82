// The one piece loop of the command layer: how long data is cut, and that a
// failing piece or a piece size of 0 ends the sequence.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "apdu/command.h"
#include "core/state.h"
#include "core/status.h"

using namespace skf;

namespace {
using cut = std::tuple<size_t, size_t, bool>;  // offset, length, last

std::vector<cut> cuts_of(size_t total, size_t piece, cmd_result* result = nullptr) {
  std::vector<cut> seen;
  cmd_result r = for_each_piece(total, piece, [&](size_t at, size_t n, bool last) {
    seen.emplace_back(at, n, last);
    return cmd_ok;
  });
  if (result) *result = r;
  return seen;
}
}  // namespace

TEST(Pieces, CutsInOrderWithTheLastMarked) {
  const struct {
    size_t total, piece;
    std::vector<cut> expect;
  } rows[] = {
      {0, 4, {}},
      {3, 4, {{0, 3, true}}},
      {4, 4, {{0, 4, true}}},
      {9, 4, {{0, 4, false}, {4, 4, false}, {8, 1, true}}},
      {8, 4, {{0, 4, false}, {4, 4, true}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.total << " in " << row.piece);
    cmd_result r = cmd_status;
    EXPECT_EQ(cuts_of(row.total, row.piece, &r), row.expect);
    EXPECT_EQ(r, cmd_ok);
  }
}

TEST(Pieces, FirstFailureEndsTheSequenceWithItsResult) {
  int calls = 0;
  cmd_result r = for_each_piece(10, 2, [&](size_t at, size_t, bool) {
    ++calls;
    return at == 4 ? cmd_status : cmd_ok;
  });
  EXPECT_EQ(r, cmd_status);
  EXPECT_EQ(calls, 3);
}

TEST(Pieces, PieceSizeZeroSendsNothingAndFails) {
  state().last_status_word = sw_ok;
  cmd_result r = cmd_ok;
  EXPECT_TRUE(cuts_of(5, 0, &r).empty());
  EXPECT_EQ(r, cmd_exchange_failed);
  EXPECT_EQ(state().last_status_word, sw_encode_failed);
  EXPECT_EQ(sar_from_result(r), SKF_SAR_COMMAND_NOT_ENCODABLE);
  state().last_status_word = sw_ok;
  // Nothing to send needs no room.
  EXPECT_EQ(for_each_piece(0, 0, [](size_t, size_t, bool) { return cmd_status; }), cmd_ok);
}
