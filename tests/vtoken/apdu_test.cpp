// Command APDU parsing: every ISO 7816-4 form, short and extended, and the
// malformed inputs that must be refused without reading past the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "vtoken/apdu.h"

using vtoken::bytes;
using vtoken::command;
using vtoken::parse_apdu;
using vtoken::parse_result;

namespace {

bytes seq(size_t n, uint8_t start = 1) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct well_formed {
  const char* what;
  bytes apdu;
  int apdu_case;
  bool extended;
  size_t lc;
  bool has_le;
  uint32_t le;
};

}  // namespace

TEST(ApduParse, AcceptsEveryForm) {
  const bytes h{0x80, 0x50, 0x01, 0x02};
  const std::vector<well_formed> cases = {
      {"case 1", h, 1, false, 0, false, 0},
      {"case 2S Le 8", cat(h, {0x08}), 2, false, 0, true, 8},
      {"case 2S Le 00 is 256", cat(h, {0x00}), 2, false, 0, true, 256},
      {"case 3S one byte", cat(h, {0x01, 0xAA}), 3, false, 1, false, 0},
      {"case 3S 255 bytes", cat(cat(h, {0xFF}), seq(255)), 3, false, 255, false, 0},
      {"case 4S Le 16", cat(cat(h, {0x03}), cat(seq(3), {0x10})), 4, false, 3, true, 16},
      {"case 4S Le 00 is 256", cat(cat(h, {0x02}), cat(seq(2), {0x00})), 4, false, 2, true, 256},
      {"case 2E Le 4", cat(h, {0x00, 0x00, 0x04}), 2, true, 0, true, 4},
      {"case 2E Le 1024", cat(h, {0x00, 0x04, 0x00}), 2, true, 0, true, 1024},
      {"case 2E Le 0000 is 65536", cat(h, {0x00, 0x00, 0x00}), 2, true, 0, true, 65536},
      {"case 3E 300 bytes", cat(cat(h, {0x00, 0x01, 0x2C}), seq(300)), 3, true, 300, false, 0},
      {"case 3E 1 byte", cat(h, {0x00, 0x00, 0x01, 0x5A}), 3, true, 1, false, 0},
      {"case 4E Le 0000 is 65536", cat(cat(h, {0x00, 0x00, 0x02}), cat(seq(2), {0x00, 0x00})), 4,
       true, 2, true, 65536},
      {"case 4E Le 10", cat(cat(h, {0x00, 0x00, 0x03}), cat(seq(3), {0x00, 0x0A})), 4, true, 3,
       true, 10},
      {"case 3E 65535 bytes", cat(cat(h, {0x00, 0xFF, 0xFF}), seq(65535)), 3, true, 65535, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    command cmd;
    ASSERT_EQ(parse_apdu(c.apdu.data(), c.apdu.size(), cmd), parse_result::ok);
    EXPECT_EQ(cmd.cla, 0x80);
    EXPECT_EQ(cmd.ins, 0x50);
    EXPECT_EQ(cmd.p1, 0x01);
    EXPECT_EQ(cmd.p2, 0x02);
    EXPECT_EQ(cmd.apdu_case, c.apdu_case);
    EXPECT_EQ(cmd.extended, c.extended);
    EXPECT_EQ(cmd.has_le, c.has_le);
    EXPECT_EQ(cmd.le, c.le);
    ASSERT_EQ(cmd.data.size(), c.lc);
    if (c.lc > 0) {
      size_t off = c.extended ? 7 : 5;
      EXPECT_EQ(0, std::memcmp(cmd.data.data(), c.apdu.data() + off, c.lc));
    }
  }
}

TEST(ApduParse, RefusesMalformedLengths) {
  const bytes h{0x80, 0x02, 0x00, 0x00};
  const std::vector<std::pair<const char*, bytes>> cases = {
      {"empty", {}},
      {"one byte", {0x80}},
      {"three bytes", {0x80, 0x02, 0x00}},
      {"short Lc 3 with 2 data bytes", cat(h, {0x03, 0x01, 0x02})},
      {"short Lc 2 with 2 bytes too many", cat(h, {0x02, 1, 2, 3, 4})},
      {"short Lc 1 with no data", cat(h, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"00 then one byte", cat(h, {0x00, 0x01})},
      {"extended Lc 0 with data", cat(h, {0x00, 0x00, 0x00, 0xAA})},
      {"extended Lc 0 with Le", cat(h, {0x00, 0x00, 0x00, 0x00, 0x10})},
      {"extended Lc 4 with 3 bytes", cat(h, {0x00, 0x00, 0x04, 1, 2, 3})},
      {"extended Lc 2 with one Le byte", cat(h, {0x00, 0x00, 0x02, 1, 2, 0x10})},
      {"extended Lc 2 with three Le bytes", cat(h, {0x00, 0x00, 0x02, 1, 2, 0, 0, 0x10})},
      {"extended Lc beyond the buffer", cat(h, {0x00, 0xFF, 0xFF, 1, 2})},
  };
  for (const auto& [what, apdu] : cases) {
    SCOPED_TRACE(what);
    command cmd;
    EXPECT_EQ(parse_apdu(apdu.empty() ? nullptr : apdu.data(), apdu.size(), cmd),
              parse_result::malformed);
  }
  command cmd;
  EXPECT_EQ(parse_apdu(nullptr, 10, cmd), parse_result::malformed);
}

// Every prefix of valid APDUs, each copied to a heap block of exactly its
// length so that AddressSanitizer sees any read past the end, and random
// inputs: the parser either accepts with consistent fields or refuses.
TEST(ApduParse, NeverReadsPastTheBuffer) {
  std::mt19937 rng(1234);
  std::vector<bytes> inputs;
  bytes full = cat(cat(bytes{0x80, 0x4C, 0, 0, 0x00, 0x01, 0x00}, seq(256)), {0x00, 0x00});
  for (size_t n = 0; n <= full.size(); ++n) inputs.emplace_back(full.begin(), full.begin() + static_cast<long>(n));
  for (int i = 0; i < 2000; ++i) {
    bytes b(rng() % 40);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
    inputs.push_back(b);
  }
  for (const bytes& in : inputs) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size() + (in.empty() ? 1 : 0)]);
    if (!in.empty()) std::memcpy(exact.get(), in.data(), in.size());
    command cmd;
    if (parse_apdu(exact.get(), in.size(), cmd) == parse_result::ok) {
      size_t header = 4;
      size_t lc_field = cmd.data.empty() ? 0 : (cmd.extended ? 3 : 1);
      size_t le_field = !cmd.has_le ? 0 : (cmd.extended ? (cmd.data.empty() ? 3 : 2) : 1);
      EXPECT_EQ(header + lc_field + cmd.data.size() + le_field, in.size());
    }
  }
}

TEST(ApduResponse, EncodesDataThenStatusWord) {
  vtoken::response r;
  r.data = {1, 2, 3};
  r.sw = 0x6A9E;
  EXPECT_EQ(r.encode(), (bytes{1, 2, 3, 0x6A, 0x9E}));
  r.fail(0x6700);
  EXPECT_EQ(r.encode(), (bytes{0x67, 0x00}));
}
