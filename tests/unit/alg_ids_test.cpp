// The symmetric identifier map: every mapped caller identifier, pass-through
// values, the accepted set and the derived lengths.
#include "api/alg_ids.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>

namespace {

using skf::block_length_of;
using skf::is_accepted_algorithm;
using skf::key_length_of;
using skf::map_algorithm_id;

struct row {
  uint32_t caller, token;
  int key, block;
  uint32_t mode;
};

const row mapped_rows[] = {
    {0x00000001, 0x80000241, 24, 8, 1},  {0x00002001, 0x80000241, 24, 8, 1},
    {0x00000002, 0x80000242, 24, 8, 2},  {0x00002002, 0x80000242, 24, 8, 2},
    {0x00000801, 0x80000211, 8, 8, 1},   {0x00000802, 0x80000212, 8, 8, 2},
    {0x00001001, 0x80000221, 16, 8, 1},  {0x00001002, 0x80000222, 16, 8, 2},
    {0x00004001, 0x80000111, 16, 16, 1}, {0x00004002, 0x80000112, 16, 16, 2},
    {0x00008001, 0x80000121, 24, 16, 1}, {0x00008002, 0x80000122, 24, 16, 2},
    {0x00010001, 0x80000141, 32, 16, 1}, {0x00010002, 0x80000142, 32, 16, 2},
};

TEST(AlgorithmIds, MakerIdentifiersMapWithTheirLengths) {
  for (const row& r : mapped_rows) {
    SCOPED_TRACE(r.caller);
    uint32_t t = map_algorithm_id(r.caller);
    EXPECT_EQ(t, r.token);
    EXPECT_TRUE(is_accepted_algorithm(t));
    EXPECT_EQ(key_length_of(t), r.key);
    EXPECT_EQ(block_length_of(t), r.block);
    EXPECT_EQ(skf::algorithm_mode_of(t), r.mode);
  }
}

TEST(AlgorithmIds, OtherValuesPassUnchanged) {
  for (uint32_t v : {0x00000401u, 0x00000402u, 0x00000410u, 0x00000101u, 0x00000403u, 0u,
                     0x80000241u, 0xFFFFFFFFu, 0x00020100u, 0x00002003u}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(map_algorithm_id(v), v);
  }
  // SGD_SM4_CBC: unchanged, accepted, 16-byte key and block.
  EXPECT_TRUE(is_accepted_algorithm(map_algorithm_id(0x00000402)));
  EXPECT_EQ(key_length_of(0x00000402), 16);
  EXPECT_EQ(block_length_of(0x00000402), 16);
  EXPECT_EQ(skf::algorithm_mode_of(0x00000402), 2u);
  EXPECT_EQ(skf::algorithm_mode_of(0x00000410), 0x10u);
  // Passes the map, refused by the accepted set.
  EXPECT_FALSE(is_accepted_algorithm(map_algorithm_id(0x00000403)));
}

TEST(AlgorithmIds, AcceptedSetIsExactlyTheTwentySevenIdentifiers) {
  std::set<uint32_t> expected;
  for (uint32_t family : {0x100u, 0x200u, 0x400u})
    for (uint32_t mode : {0x01u, 0x02u, 0x04u, 0x08u, 0x10u}) expected.insert(family | mode);
  for (const row& r : mapped_rows) expected.insert(r.token);
  ASSERT_EQ(expected.size(), 27u);

  std::set<uint32_t> found;
  // Every value a family nibble or a neighbour of one could produce, the
  // caller-side maker values and the whole maker range.
  for (uint32_t v = 0; v < 0x20000; ++v)
    if (is_accepted_algorithm(v)) found.insert(v);
  for (uint32_t v = 0x80000000; v < 0x80000400; ++v)
    if (is_accepted_algorithm(v)) found.insert(v);
  for (uint32_t v : {0x00001401u, 0x00010401u, 0x01000401u, 0xFFFFFFFFu, 0x80000000u})
    if (is_accepted_algorithm(v)) found.insert(v);
  EXPECT_EQ(found, expected);
}

TEST(AlgorithmIds, CallerSideMakerValuesAreNotAcceptedUnmapped) {
  // A function that forgot to map would send these; the set must refuse them.
  for (const row& r : mapped_rows) EXPECT_FALSE(is_accepted_algorithm(r.caller)) << r.caller;
  // Unmapped caller values have 16-byte properties when looked up directly.
  EXPECT_EQ(key_length_of(0x00000801), 16);
  EXPECT_EQ(key_length_of(0x80000211), 8);
  EXPECT_EQ(key_length_of(0x00000401), 16);
}

}  // namespace
