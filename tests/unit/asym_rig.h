// Shared by the RSA and SM2 API tests: a scripted token with an application
// (ID 0x0102) and a container (ID 0x0304), and a parser of the APDUs the
// library sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/state.h"
#include "support/api_rig.h"

namespace skf::test {

using bytes = std::vector<uint8_t>;

struct sent_apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  bytes data;
  bool has_le = false;
};

// Extended-length APDUs only (every command of these families is one):
// CLA INS P1 P2 [00 Lc Lc data] [Le Le] or, without data, 00 Le Le.
inline sent_apdu parse_sent(const bytes& a) {
  sent_apdu s;
  EXPECT_GE(a.size(), 4u);
  if (a.size() < 4) return s;
  s.cla = a[0];
  s.ins = a[1];
  s.p1 = a[2];
  s.p2 = a[3];
  if (a.size() == 4) return s;
  EXPECT_GE(a.size(), 7u);
  EXPECT_EQ(a[4], 0);
  size_t lc = (size_t{a[5]} << 8) | a[6];
  if (a.size() == 7) {
    s.has_le = true;  // case 2: the two bytes were Le
    return s;
  }
  EXPECT_GE(a.size(), 7 + lc);
  s.data.assign(a.begin() + 7, a.begin() + 7 + static_cast<long>(lc));
  s.has_le = a.size() == 9 + lc;
  EXPECT_TRUE(a.size() == 7 + lc || a.size() == 9 + lc);
  return s;
}

inline bytes seq(size_t n, uint8_t start = 1) {
  bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline const bytes ids = {0x01, 0x02, 0x03, 0x04};

class key_rig : public ::testing::Test {
 protected:
  void SetUp() override {
    state().max_command_data_length = 1024;
    happ = rig.app(0x0102, "APP", true);
    hcont = rig.container(happ, 0x0304);
  }
  void log_out() { registry().find_application(happ).app->set_logged_in(0); }
  bool logged_in() { return registry().find_application(happ).app->logged_in(); }
  size_t sent_count() const { return rig.dev->sent.size(); }
  sent_apdu sent(size_t i) const { return parse_sent(rig.dev->sent.at(i)); }
  sent_apdu last() const { return parse_sent(rig.dev->sent.back()); }
  // The "GetAppExtenedInfo" reply of the signing state check: four single
  // bytes and the security word in host order.
  void reply_app_info(uint32_t security) {
    bytes r = {1, 2, 3, 4, 0, 0, 0, 0};
    memcpy(r.data() + 4, &security, 4);
    rig.reply(r);
  }

  api_rig rig;
  HAPPLICATION happ = nullptr;
  HCONTAINER hcont = nullptr;
};

}  // namespace skf::test
