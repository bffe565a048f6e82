// The token's digest commands against OpenSSL as reference: every
// algorithm, fed at once and in pieces, SM3 with the SM2 value Z, the older
// firmware that leaves Z to the host, and the digest of a file.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "support/sm2_reference.h"
#include "token_fixture.h"
#include "vt_helpers.h"
#include "vtoken/app_model.h"
#include "vtoken/token.h"

using namespace vt_test;
namespace apps = vtoken::apps;

namespace {

bytes init(uint8_t alg, uint8_t display = 0) { return apdu1(0x80, 0xB4, display, alg); }
bytes init_z(const bytes& x, const bytes& y, const std::string& id, uint32_t bit_len = 256) {
  bytes d = {static_cast<uint8_t>(bit_len >> 24), static_cast<uint8_t>(bit_len >> 16),
             static_cast<uint8_t>(bit_len >> 8), static_cast<uint8_t>(bit_len)};
  d.insert(d.end(), x.begin(), x.end());
  d.insert(d.end(), y.begin(), y.end());
  const uint32_t n = static_cast<uint32_t>(id.size());
  d.insert(d.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                     static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  d.insert(d.end(), id.begin(), id.end());
  return apdu3e(0x80, 0xB4, 0, 1, d);
}
bytes update(const bytes& d, uint8_t display = 0) { return apdu3e(0x80, 0xB8, display, 0, d); }
bytes once(const bytes& d) { return apdu4e(0x80, 0xB6, 0, 0, d, 0); }
const bytes final_ = apdu2e(0x80, 0xBA, 0, 0, 0);

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

bytes pattern(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

class DigestCommands : public token_test {
 protected:
  DigestCommands() : token_test("DGST0001") {}
};

}  // namespace

TEST_F(DigestCommands, EveryAlgorithmMatchesOpenSsl) {
  const struct {
    uint8_t alg;
    const EVP_MD* md;
  } rows[] = {
      {1, EVP_sm3()},       {2, EVP_sha1()},   {3, EVP_sha256()},   {4, EVP_sha256()},
      {0x80, EVP_sha224()}, {0x81, EVP_md5()}, {0x82, EVP_sha384()}, {0x83, EVP_sha512()},
  };
  const bytes data = pattern(3000);
  for (const auto& row : rows) {
    SCOPED_TRACE(int(row.alg));
    const bytes want = sm2_ref::digest(row.md, data);
    // In pieces, with either display flag.
    ok(init(row.alg));
    ok(update(bytes(data.begin(), data.begin() + 1000)));
    ok(update(bytes(data.begin() + 1000, data.begin() + 2999), 1));
    ok(update(bytes(data.begin() + 2999, data.end())));
    EXPECT_EQ(ok(final_), want);
    // At once.
    ok(init(row.alg, 1));
    EXPECT_EQ(ok(once(data)), want);
    // The empty message.
    ok(init(row.alg));
    EXPECT_EQ(ok(final_), sm2_ref::digest(row.md, {}));
  }
}

TEST_F(DigestCommands, ContextRules) {
  // Nothing runs before an initialisation, nor after a result.
  EXPECT_EQ(sw_of(t->transmit(update({1}))), 0x6985);
  EXPECT_EQ(sw_of(t->transmit(final_)), 0x6985);
  ok(init(1));
  ok(final_);
  EXPECT_EQ(sw_of(t->transmit(update({1}))), 0x6985);
  ok(init(1));
  ok(once({1, 2}));
  EXPECT_EQ(sw_of(t->transmit(final_)), 0x6985);
  // A new initialisation replaces the running digest.
  ok(init(2));
  ok(update(text("abc")));
  ok(init(1));
  ok(update(text("xyz")));
  EXPECT_EQ(ok(final_), sm2_ref::digest(EVP_sm3(), text("xyz")));
  // Bad parameters; a refused initialisation still ends the running digest.
  ok(init(1));
  EXPECT_EQ(sw_of(t->transmit(init(5))), 0x6A86);
  EXPECT_EQ(sw_of(t->transmit(update({1}))), 0x6985);
  EXPECT_EQ(sw_of(t->transmit(init(1, 2))), 0x6A86);
  ok(init(1));
  EXPECT_EQ(sw_of(t->transmit(update({1}, 2))), 0x6A86);
  // A result longer than the host takes.
  ok(init(1));
  EXPECT_EQ(sw_of(t->transmit(apdu2e(0x80, 0xBA, 0, 0, 31))), 0x6700);
  // The context lives in memory only.
  ok(init(1));
  t.reset();
  t = open();
  EXPECT_EQ(sw_of(t->transmit(update({1}))), 0x6985);
}

TEST_F(DigestCommands, ZOfTheStandardExample) {
  // The example's public key is its private key times G, and its Z as
  // computed from OpenSSL's curve is the one the standard publishes.
  bytes x, y;
  sm2_ref::public_of(sm2_ref::example_d, &x, &y);
  ASSERT_EQ(x, sm2_ref::example_x);
  ASSERT_EQ(y, sm2_ref::example_y);
  const bytes z = sm2_ref::z_of(x, y, sm2_ref::example_id);
  ASSERT_EQ(z, sm2_ref::example_z);

  const bytes m = text(sm2_ref::example_message);
  bytes zm = z;
  zm.insert(zm.end(), m.begin(), m.end());
  ok(init_z(x, y, sm2_ref::example_id));
  EXPECT_EQ(ok(once(m)), sm2_ref::example_e);
  ok(init_z(x, y, sm2_ref::example_id));
  ok(update(m));
  EXPECT_EQ(ok(final_), sm2_ref::digest(EVP_sm3(), zm));
  // An empty ID is an ID of length 0.
  ok(init_z(x, y, ""));
  bytes z0 = sm2_ref::z_of(x, y, "");
  z0.insert(z0.end(), m.begin(), m.end());
  EXPECT_EQ(ok(once(m)), sm2_ref::digest(EVP_sm3(), z0));
}

TEST_F(DigestCommands, ZDataIsChecked) {
  bytes y_off = sm2_ref::example_y;
  y_off[31] ^= 1;  // no longer a point of the curve
  EXPECT_EQ(sw_of(t->transmit(init_z(sm2_ref::example_x, y_off, "id"))), 0x6A80);
  EXPECT_EQ(sw_of(t->transmit(init_z(sm2_ref::example_x, sm2_ref::example_y, "id", 512))), 0x6A80);
  bytes cut = init_z(sm2_ref::example_x, sm2_ref::example_y, "id");
  cut.pop_back();
  cut[6] = static_cast<uint8_t>(cut[6] - 1);  // Lc follows the cut
  EXPECT_EQ(sw_of(t->transmit(cut)), 0x6700);
  bytes sha = init_z(sm2_ref::example_x, sm2_ref::example_y, "id");
  sha[3] = 3;
  EXPECT_EQ(sw_of(t->transmit(sha)), 0x6A80);
}

TEST_F(DigestCommands, OlderFirmwareLeavesZToTheHost) {
  t->set_firmware(0x01, 0x51);
  EXPECT_EQ(sw_of(t->transmit(init_z(sm2_ref::example_x, sm2_ref::example_y,
                                     sm2_ref::example_id))),
            0x6A81);
  // What the host does instead: hash the Z input, then start over with Z.
  bytes input = {0x00, 0x80};
  input.insert(input.end(), sm2_ref::example_id.begin(), sm2_ref::example_id.end());
  bytes c = sm2_ref::curve_params();
  input.insert(input.end(), c.begin(), c.end());
  input.insert(input.end(), sm2_ref::example_x.begin(), sm2_ref::example_x.end());
  input.insert(input.end(), sm2_ref::example_y.begin(), sm2_ref::example_y.end());
  ok(init(1));
  ok(update(input));
  const bytes z = ok(final_);
  EXPECT_EQ(z, sm2_ref::example_z);
  ok(init(1));
  ok(update(z));
  EXPECT_EQ(ok(once(text(sm2_ref::example_message))), sm2_ref::example_e);
  // Reported in the device information and kept.
  EXPECT_EQ(data_of(t->transmit(apdu2e(0x80, 0x04, 0, 0, 0)))[199], 0x51);
  t.reset();
  t = open();
  EXPECT_EQ(t->info().fw_minor, 0x51);
  t->set_firmware(0x01, 0x52);
  ok(init_z(sm2_ref::example_x, sm2_ref::example_y, sm2_ref::example_id));
}

TEST_F(DigestCommands, DigestOfAFileNeedsItsReadRight) {
  vtoken::application_record a;
  a.id = 3;
  a.name = "APP";
  vtoken::file_record f;
  f.name = "doc";
  f.data = pattern(3000);
  f.read_rights = 0x10;
  f.write_rights = 0x10;
  a.files.push_back(f);
  apps::state(*t).apps.push_back(a);
  apps::state(*t).security[3] = {true, false, false, 1};
  auto file_update = [&](uint16_t off, uint16_t len, const std::string& name, uint16_t app = 3) {
    bytes d = {static_cast<uint8_t>(app >> 8), static_cast<uint8_t>(app),
               static_cast<uint8_t>(off >> 8), static_cast<uint8_t>(off),
               static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
               0,
               static_cast<uint8_t>(name.size())};
    d.insert(d.end(), name.begin(), name.end());
    return apdu4e(0xC0, 0x90, 0, 0, d, len);
  };
  ok(init(1));
  EXPECT_EQ(sw_of(t->transmit(file_update(0, 100, "doc"))), 0x6982);
  apps::state(*t).security[3].user = true;
  ok(init(1));
  ok(update({0xAA}));
  ok(file_update(1000, 1024, "doc"));
  ok(file_update(2024, 976, "doc"));
  ok(file_update(3000, 0, "doc"));
  bytes want = {0xAA};
  want.insert(want.end(), f.data.begin() + 1000, f.data.end());
  EXPECT_EQ(ok(final_), sm2_ref::digest(EVP_sm3(), want));

  ok(init(1));
  EXPECT_EQ(sw_of(t->transmit(file_update(2000, 1001, "doc"))), 0x6A80);
  EXPECT_EQ(sw_of(t->transmit(file_update(0, 1, "nope"))), 0x6A93);
  EXPECT_EQ(sw_of(t->transmit(file_update(0, 1, "doc", 4))), 0x6A88);
  apps::state(*t).security[3].open = false;
  EXPECT_EQ(sw_of(t->transmit(file_update(0, 1, "doc"))), 0x6A88);
}
