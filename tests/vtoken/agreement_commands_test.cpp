// The token's agreement, interactive-signing and working-memory commands at
// the APDU level: the SM3 key-derivation function against OpenSSL's X9.63
// KDF with SM3 (the same construction: SM3(Z || counter), counter from 1),
// the agreement between two containers giving both the same slot key and a
// wrong peer key another one, the interactive signature's states (pending,
// press, deny, time-out, cancel), and working-memory keys that a reopened
// token no longer has.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <map>
#include <memory>
#include <string>

#include "support/vt_app_seed.h"
#include "token_fixture.h"
#include "vt_helpers.h"
#include "vtoken/app_model.h"
#include "vtoken/asym.h"
#include "vtoken/key_store.h"
#include "vtoken/sm2_kx.h"
#include "vtoken/sym.h"
#include "vtoken/token.h"

using namespace vt_test;
namespace apps = vtoken::apps;

namespace {

constexpr uint16_t app_id = 5;
constexpr uint16_t sponsor = 9;
constexpr uint16_t responder = 10;

bytes ids(uint16_t cont) { return cat({be16b(app_id), be16b(cont)}); }
bytes id_field(const std::string& id) {
  return cat({be32b(static_cast<uint32_t>(id.size())), bytes(id.begin(), id.end())});
}
bytes pub_field(const vtoken::asym::sm2_public& k) { return cat({be32b(256), k.x, k.y}); }
bytes pub_field(const bytes& reply) {  // 00 00 01 00, x, y from an agreement reply
  return bytes(reply.begin(), reply.begin() + 68);
}

// OpenSSL's X9.63 KDF with SM3 and no shared info.
bytes x963_sm3(const bytes& z, size_t n) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "X963KDF", nullptr),
                                                        EVP_KDF_free);
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(
      kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, EVP_KDF_CTX_free);
  bytes out(n);
  char digest[] = "SM3";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(z.data()), z.size()),
                         OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
  return ok ? out : bytes();
}

class AgreementCommands : public token_test {
 protected:
  AgreementCommands() : token_test("AGRE0001") {}
  void SetUp() override {
    vtoken::application_record a = seed_app(app_id, {sponsor, responder});
    for (vtoken::container_record& c : a.containers) {
      vtoken::key_store::stored_key k;
      k.kind = vtoken::key_store::kind_sm2;
      k.sm2 = vtoken::asym::sm2_generate();
      vtoken::key_store::put(c, false, k);
      keys[c.id] = k.sm2.pub();
    }
    install_app(*t, std::move(a), 6, 11);
    apps::state(*t).security[app_id] = {true, true, false, 1};
  }

  // The key a slot of the token holds.
  bytes slot_key(uint16_t cont, uint32_t key_id) {
    for (const auto& s : vtoken::sym::state(*t).slots)
      if (s.app_id == app_id && s.container_id == cont && s.key_id == key_id) return s.key;
    return {};
  }

  std::map<uint16_t, vtoken::asym::sm2_public> keys;
};

TEST(Sm3Kdf, AgreesWithOpenSslX963KdfOverLengths) {
  bytes z;
  for (int i = 0; i < 140; ++i) z.push_back(static_cast<uint8_t>(i * 7 + 1));
  for (size_t n : {1u, 16u, 31u, 32u, 33u, 64u, 100u}) {
    SCOPED_TRACE(n);
    bytes ref = x963_sm3(z, n);
    ASSERT_EQ(ref.size(), n);
    EXPECT_EQ(vtoken::kx::sm3_kdf(z.data(), z.size(), n), ref);
  }
}

TEST_F(AgreementCommands, BothSidesDeriveTheSameKeyAndAWrongPeerKeyAnother) {
  // Sponsor, first step.
  bytes a1 = ok(apdu4e(0x80, 0x82, 0, 0, cat({ids(sponsor), be32b(0x401), id_field("alice")}), 0));
  ASSERT_EQ(a1.size(), 72u);
  bytes agreement_id(a1.end() - 4, a1.end());
  // Responder.
  bytes b = ok(apdu4e(0x80, 0x84, 0, 0,
                      cat({ids(responder), be32b(0x402), pub_field(keys[sponsor]), pub_field(a1),
                           id_field("alice"), id_field("bob")}),
                      0));
  ASSERT_EQ(b.size(), 72u);
  uint32_t b_key = vtoken::get_be32(b.data() + 68);
  // Sponsor, second step.
  bytes a2 = ok(apdu4e(
      0x80, 0x86, 0, 0,
      cat({ids(sponsor), agreement_id, pub_field(keys[responder]), pub_field(b), id_field("bob")}),
      0));
  ASSERT_EQ(a2.size(), 4u);
  bytes ka = slot_key(sponsor, vtoken::get_be32(a2.data()));
  ASSERT_EQ(ka.size(), 16u);
  EXPECT_EQ(ka, slot_key(responder, b_key));
  // The sponsor's slot has the algorithm of the first step.
  for (const auto& s : vtoken::sym::state(*t).slots)
    if (s.container_id == sponsor) {
      EXPECT_EQ(s.alg, 0x401u);
    }
  // The pending agreement is used up.
  EXPECT_EQ(sw(apdu4e(0x80, 0x86, 0, 0,
                      cat({ids(sponsor), agreement_id, pub_field(keys[responder]), pub_field(b),
                           id_field("bob")}),
                      0)),
            0x6A8C);

  // A second agreement in which the sponsor is given the wrong responder ID
  // ends with another key.
  a1 = ok(apdu4e(0x80, 0x82, 0, 0, cat({ids(sponsor), be32b(0x401), id_field("alice")}), 0));
  b = ok(apdu4e(0x80, 0x84, 0, 0,
                cat({ids(responder), be32b(0x401), pub_field(keys[sponsor]), pub_field(a1),
                     id_field("alice"), id_field("bob")}),
                0));
  a2 = ok(apdu4e(0x80, 0x86, 0, 0,
                 cat({ids(sponsor), bytes(a1.end() - 4, a1.end()), pub_field(keys[sponsor]),
                      pub_field(b), id_field("bob")}),
                 0));
  EXPECT_NE(slot_key(sponsor, vtoken::get_be32(a2.data())),
            slot_key(responder, vtoken::get_be32(b.data() + 68)));
}

TEST_F(AgreementCommands, RefusalsBeforeAnyKeyIsMade) {
  bytes not_a_point = cat({be32b(256), bytes(64, 0x11)});
  const struct {
    const char* what;
    bytes apdu;
    uint16_t sw;
  } rows[] = {
      {"algorithm not kept",
       apdu4e(0x80, 0x82, 0, 0, cat({ids(sponsor), be32b(0x101), id_field("a")}), 0), 0x6A80},
      {"ID length beyond the data",
       apdu4e(0x80, 0x82, 0, 0, cat({ids(sponsor), be32b(0x401), be32b(9), bytes(3, 1)}), 0),
       0x6700},
      {"peer key off the curve",
       apdu4e(0x80, 0x84, 0, 0,
              cat({ids(responder), be32b(0x401), not_a_point, pub_field(keys[sponsor]),
                   id_field("a"), id_field("b")}),
              0),
       0x6A80},
      {"no pending agreement",
       apdu4e(0x80, 0x86, 0, 0,
              cat({ids(responder), be32b(0x1A5A5), pub_field(keys[sponsor]),
                   pub_field(keys[sponsor]), id_field("a")}),
              0),
       0x6A8C},
      {"P1 beyond 1", apdu4e(0x80, 0x84, 2, 0, cat({ids(responder)}), 0), 0x6A86},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(sw(row.apdu), row.sw);
  }
  apps::state(*t).security[app_id].user = false;
  EXPECT_EQ(sw(apdu4e(0x80, 0x82, 0, 0, cat({ids(sponsor), be32b(0x401), id_field("a")}), 0)),
            0x6982);
  EXPECT_TRUE(vtoken::sym::state(*t).slots.empty());
}

// --- Interactive signatures ------------------------------------------------------

class InteractiveCommands : public AgreementCommands {
 protected:
  // "ECCSignDataInteractive" with the exchange key pair of the sponsor
  // container (usage byte 0) and a time-out.
  bytes sign(uint16_t timeout, uint8_t digest_seed = 1) {
    return apdu4e(0xC0, 0xA2, 0x02, 0x00,
                  cat({be16b(timeout), ids(sponsor), bytes(32, digest_seed)}), 0);
  }
  bytes cancel() { return apdu1(0xC0, 0xA2, 0x02, 0x00); }
};

TEST_F(InteractiveCommands, PendingUntilTheButtonConfirms) {
  ok(cancel());
  EXPECT_EQ(sw(sign(60)), 0x6F01);
  EXPECT_EQ(sw(sign(60)), 0x6F01);
  t->press_button(true);
  bytes sig = ok(sign(60));
  ASSERT_EQ(sig.size(), 68u);
  vtoken::asym::sm2_signature s{bytes(sig.begin() + 4, sig.begin() + 36),
                                bytes(sig.begin() + 36, sig.end())};
  EXPECT_TRUE(vtoken::asym::sm2_verify_digest(keys[sponsor], bytes(32, 1).data(), s));
  EXPECT_FALSE(t->take_button().has_value());
  // The next command starts again.
  EXPECT_EQ(sw(sign(60)), 0x6F01);
}

TEST_F(InteractiveCommands, DenialTimeOutAndCancelEndTheOperation) {
  EXPECT_EQ(sw(sign(60)), 0x6F01);
  t->press_button(false);
  EXPECT_EQ(sw(sign(60)), 0x6F02);

  // A time-out of 0 has passed at the first repetition.
  EXPECT_EQ(sw(sign(0)), 0x6F01);
  EXPECT_EQ(sw(sign(0)), 0x6F0C);

  // A cancel while pending: the next repetition answers "cancelled" once.
  EXPECT_EQ(sw(sign(60)), 0x6F01);
  ok(cancel());
  EXPECT_EQ(sw(sign(60)), 0x6F02);
  // Other data starts a new operation.
  EXPECT_EQ(sw(sign(60)), 0x6F01);
  EXPECT_EQ(sw(sign(60, 2)), 0x6F01);
  t->press_button(true);
  EXPECT_EQ(sw(sign(60)), 0x6F01);  // a new operation: the first command never signs

  // The checks come first: a short digest, no login.
  EXPECT_EQ(sw(apdu4e(0xC0, 0xA2, 0x02, 0x00, cat({be16b(5), ids(sponsor), bytes(31, 1)}), 0)),
            0x6700);
  apps::state(*t).security[app_id].user = false;
  EXPECT_EQ(sw(sign(60)), 0x6982);
}

// --- Working memory ----------------------------------------------------------------

TEST_F(AgreementCommands, WorkingMemoryKeysAreNotStored) {
  bytes d = ok(apdu4e(0xC0, 0x80, 0x02, 0x01, bytes{0x01, 0x00}, 0));
  ASSERT_EQ(d.size(), 64u);
  EXPECT_EQ(ok(apdu4e(0xC0, 0x88, 0x00, 0x00, bytes(32, 3), 0)).size(), 68u);
  t.reset();
  t = open();
  EXPECT_EQ(sw(apdu4e(0xC0, 0x88, 0x00, 0x00, bytes(32, 3), 0)), 0x6985);
  EXPECT_EQ(sw(apdu4e(0xC0, 0x86, 0x01, 0x00, bytes(128, 3), 0)), 0x6985);
}

}  // namespace
