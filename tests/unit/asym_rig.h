// Shared by the RSA and SM2 API tests: a scripted token with an application
// (ID 0x0102) and a container (ID 0x0304), and a parser of the APDUs the
// library sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/state.h"
#include "support/apdu_view.h"
#include "support/api_rig.h"

namespace skf::test {

using bytes = std::vector<uint8_t>;

using sent_apdu = apdu_view;

// Extended-length APDUs only (every command of these families is one):
// CLA INS P1 P2 [00 Lc Lc data] [Le Le] or, without data, 00 Le Le. Any
// other form is a failed expectation.
inline sent_apdu parse_sent(const bytes& a) {
  sent_apdu s = view_apdu(a);
  EXPECT_TRUE(s.well_formed) << "malformed APDU of " << a.size() << " bytes";
  return s;
}

inline bytes seq(size_t n, uint8_t start = 1) {
  bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(start + i);
  return v;
}

inline bytes cat(std::initializer_list<bytes> parts) { return join(parts); }

inline bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

inline const bytes ids = {0x01, 0x02, 0x03, 0x04};

class key_rig : public ::testing::Test {
 protected:
  void SetUp() override {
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

  // The "ExportPublicKey" reply of an RSA key pair of `bits` bits (bit
  // length, modulus, exponent), which signing reads for the modulus length.
  void reply_rsa_public(uint32_t bits) {
    rig.reply(cat({be32(bits), seq(bits / 8, 0x40), {0x00, 0x01, 0x00, 0x01}}));
  }

  api_rig rig;
  HAPPLICATION happ = nullptr;
  HCONTAINER hcont = nullptr;
};

}  // namespace skf::test
