// The token as a mass-storage device: the SCSI commands of one connection
// (command write and reply read, transfer size, setting, bulk transfer,
// inquiry) and the answers to what it cannot do.
#include "vtoken/scsi_target.h"

#include <gtest/gtest.h>

#include "vt_helpers.h"
#include "vtoken/token.h"

using namespace vt_test;

namespace {

enum : uint8_t { none = 0, out = 1, in = 2 };

// A SCSI_COMMAND payload: direction, CDB length, CDB, data length, data.
bytes command(uint8_t direction, bytes cdb, uint32_t length, const bytes& data = {}) {
  cdb.resize(12, 0);
  bytes m;
  m.reserve(18 + data.size());
  m.push_back(direction);
  m.push_back(12);
  for (uint8_t b : cdb) m.push_back(b);
  for (int k = 0; k < 4; ++k) m.push_back(static_cast<uint8_t>(length >> (8 * k)));
  for (uint8_t b : data) m.push_back(b);
  return m;
}

bytes vendor(uint8_t sub) {
  bytes c = {0xFE, sub};
  for (char ch : std::string("VIZAVIDER")) c.push_back(static_cast<uint8_t>(ch));
  return c;
}

struct answer {
  uint8_t status;
  uint32_t moved;
  bytes sense;
  bytes data;
};

answer decode(const std::optional<bytes>& a) {
  EXPECT_TRUE(a.has_value());
  if (!a || a->size() < 6) return {0xFF, 0, {}, {}};
  const bytes& b = *a;
  answer r{b[0], uint32_t{b[1]} | (uint32_t{b[2]} << 8) | (uint32_t{b[3]} << 16) | (uint32_t{b[4]} << 24),
           {}, {}};
  size_t s = b[5];
  r.sense.assign(b.begin() + 6, b.begin() + 6 + static_cast<long>(s));
  r.data.assign(b.begin() + 6 + static_cast<long>(s), b.end());
  return r;
}

class ScsiTarget : public ::testing::Test {
 protected:
  ScsiTarget()
      : tok(vtoken::token::open(dir / "t", "SCSI0001", {}, vtoken::dispatcher::standard(),
                                vtoken::store_options{false})),
        target(*tok, vtoken::scsi_identity{}, nullptr) {}
  answer run(const bytes& m, uint32_t transfer_size = 4096) {
    return decode(target.handle(m.data(), m.size(), transfer_size));
  }
  temp_dir dir;
  std::unique_ptr<vtoken::token> tok;
  vtoken::scsi_target target;
};

TEST_F(ScsiTarget, CommandWriteThenReplyRead) {
  const bytes apdu = apdu2e(0x80, 0x50, 0, 0, 8);  // GenRandom, 8 bytes
  bytes payload = {0x12, 0x00, static_cast<uint8_t>(apdu.size())};
  payload.insert(payload.end(), apdu.begin(), apdu.end());
  answer w = run(command(out, vendor(0x01), static_cast<uint32_t>(payload.size()), payload));
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.moved, payload.size());
  answer r = run(command(in, vendor(0x02), 2051));
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.data.size(), 13u);
  EXPECT_EQ(r.moved, 13u);
  EXPECT_EQ(bytes(r.data.begin(), r.data.begin() + 3), (bytes{0x12, 0x00, 0x0A}));
  EXPECT_EQ(bytes(r.data.end() - 2, r.data.end()), (bytes{0x90, 0x00}));
  // The reply is read once; a second read is out of sequence.
  answer again = run(command(in, vendor(0x02), 2051));
  EXPECT_EQ(again.status, 2);
  ASSERT_GE(again.sense.size(), 13u);
  EXPECT_EQ(again.sense[2], 0x05);
  EXPECT_EQ(again.sense[12], 0x2C);

  // A read shorter than the payload moves only what it asked for.
  run(command(out, vendor(0x01), static_cast<uint32_t>(payload.size()), payload));
  answer shortread = run(command(in, vendor(0x02), 6));
  EXPECT_EQ(shortread.status, 0);
  EXPECT_EQ(shortread.data.size(), 6u);
}

TEST_F(ScsiTarget, TransferSizeSettingAndInquiry) {
  answer t = run(command(in, {0xF9}, 4), 0x1234);
  EXPECT_EQ(t.data, (bytes{0x34, 0x12, 0x00, 0x00}));
  answer s = run(command(none, {0xFB, 0x01}, 0));
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(target.last_setting(), 1);
  answer q = run(command(in, {0x12, 0, 0, 0, 0x80}, 128));
  ASSERT_EQ(q.data.size(), 128u);
  EXPECT_EQ(q.data[0], 0x05);  // CD-ROM
  EXPECT_EQ(std::string(q.data.begin() + 8, q.data.begin() + 16), "tqvr    ");
  EXPECT_EQ(std::string(q.data.begin() + 16, q.data.begin() + 32), "vtoken          ");
}

TEST_F(ScsiTarget, WhatItRefuses) {
  const struct {
    const char* what;
    bytes m;
    uint8_t asc;
  } rows[] = {
      {"unknown opcode", command(none, {0x00}, 0), 0x20},
      {"command payload with a wrong tag", command(out, vendor(0x01), 3, {0x13, 0, 0}), 0x24},
      {"command payload longer than the data", command(out, vendor(0x01), 3, {0x12, 0, 5}), 0x24},
      {"bulk data not in 512-byte units", command(out, {0xFF, 0x01, 1, 0x01, 0x04, 0, 0, 16, 0}, 16, bytes(16)), 0x24},
      {"bulk data beyond the transfer size",
       command(out, {0xFF, 0x01, 1, 0x01, 0x04, 0, 0, 16, 0}, 8192, bytes(8192)), 0x24},
      {"bulk write without a session key", command(out, {0xFF, 0x01, 1, 0x01, 0x04, 0, 0, 16, 0}, 512, bytes(512)),
       0x24},
      {"bulk read with nothing written", command(in, {0xFF, 0x02}, 512), 0x2C},
      {"transfer size asked as a write", command(out, {0xF9}, 4, bytes(4)), 0x24},
  };
  for (const auto& row : rows) {
    answer a = run(row.m);
    EXPECT_EQ(a.status, 2) << row.what;
    ASSERT_EQ(a.sense.size(), 18u) << row.what;
    EXPECT_EQ(a.sense[12], row.asc) << row.what;
    EXPECT_TRUE(a.data.empty());
  }
  // Malformed messages get no answer at all.
  for (const bytes& m : {bytes{}, bytes{1}, bytes{3, 12}, bytes{1, 17}, command(out, {0xF9}, 8, bytes(4))}) {
    EXPECT_FALSE(target.handle(m.data(), m.size(), 4096).has_value());
  }
}

}  // namespace
