// Device authentication, PIN change and unblock with a PIN text, and the
// remote unblock, sent to the token as APDUs with the host side computed by
// OpenSSL (support/access_ref.h).
#include <gtest/gtest.h>

#include <cstring>

#include "access_helpers.h"
#include "token_fixture.h"
#include "vt_helpers.h"
#include "vtoken/app_model.h"
#include "vtoken/devauth.h"
#include "vtoken/token.h"

using namespace vt_test;

namespace {

const std::string admin_pin = "Admin-PIN-4321";
const std::string user_pin = "user-1234";

class Access : public token_test {
 protected:
  Access() : token_test("ACCESS01") {}

  bytes challenge(vtoken::session* s = nullptr, uint32_t n = 8) { return data_of(x(apdu2e(0x80, 0x50, 0, 0, n), s)); }
  bytes x(const bytes& apdu, vtoken::session* s = nullptr) {
    if (s == nullptr) return t->transmit(apdu);
    return t->exchange(*s, apdu.data(), apdu.size()).reply;
  }
  uint16_t dev_auth(const bytes& key, vtoken::session* s = nullptr) {
    bytes c = challenge(s, 16);
    return sw_of(x(apdu3e(0x80, 0x10, 0, 0, ref::dev_auth_cryptogram(key, c)), s));
  }
  uint16_t make_app(const std::string& name, uint8_t retries = 3) {
    EXPECT_EQ(sw(apdu3e(0x80, 0x20, 0, 0, app_record(name, admin_pin, user_pin, retries))), 0x9000);
    bytes d = ok(apdu4e(0x80, 0x26, 0, 0, bytes(name.begin(), name.end()), 10));
    return d.size() == 10 ? static_cast<uint16_t>((d[8] << 8) | d[9]) : 0;
  }
  uint16_t login(uint16_t id, uint8_t type, const std::string& pin) {
    return sw(apdu3e(0x80, 0x18, 0, type, cat(be16(id), login_cryptogram(pin, challenge()))));
  }
  bytes pin_info(uint16_t id, uint8_t type) { return ok(apdu4e(0x80, 0x14, 0, type, be16(id), 3)); }
};

TEST_F(Access, DevAuthOncePerChallengeCountsDownAndResets) {
  EXPECT_EQ(dev_auth(ref::default_auth_key), 0x9000);
  bytes wrong(16, 0x55);
  EXPECT_EQ(dev_auth(wrong), 0x63C9);
  EXPECT_EQ(dev_auth(wrong), 0x63C8);
  EXPECT_EQ(vtoken::devauth::retries_left(*t), 8);
  // A cryptogram serves one challenge only.
  bytes c = challenge(nullptr, 16);
  bytes crypt = ref::dev_auth_cryptogram(ref::default_auth_key, c);
  EXPECT_EQ(sw(apdu3e(0x80, 0x10, 0, 0, crypt)), 0x9000);
  EXPECT_EQ(sw(apdu3e(0x80, 0x10, 0, 0, crypt)), 0x6985);
  EXPECT_EQ(vtoken::devauth::retries_left(*t), 10);
  // A challenge of 8 bytes is zero-filled; other lengths of data are refused.
  bytes c8 = challenge(nullptr, 8);
  EXPECT_EQ(sw(apdu3e(0x80, 0x10, 0, 0, ref::dev_auth_cryptogram(ref::default_auth_key, c8))), 0x9000);
  challenge();
  EXPECT_EQ(sw(apdu3e(0x80, 0x10, 0, 0, bytes(8, 0))), 0x6700);
  // Blocked at 0, even for the right key; a new key from outside unblocks.
  for (int left = 9; left >= 0; --left) EXPECT_EQ(dev_auth(wrong), 0x63C0 | left);
  EXPECT_EQ(dev_auth(ref::default_auth_key), 0x6983);
  t.reset();
  t = open();
  EXPECT_EQ(dev_auth(ref::default_auth_key), 0x6983);  // the counter is kept
  bytes fresh(16, 0x21);
  vtoken::token_settings s;
  s.auth_key = fresh;
  t->apply(s);
  EXPECT_EQ(dev_auth(ref::default_auth_key), 0x63C9);
  EXPECT_EQ(dev_auth(fresh), 0x9000);
}

TEST_F(Access, AuthenticationBelongsToTheConnectionAndGuardsDeleteAndKeyChange) {
  make_app("GONE");
  const bytes del = apdu3e(0x80, 0x24, 0, 0, {'G', 'O', 'N', 'E'});
  const bytes new_key(16, 0x42);
  EXPECT_EQ(sw(del), 0x6982);
  EXPECT_EQ(sw(apdu3e(0xC0, 0x36, 0, 0, new_key)), 0x6982);
  vtoken::session other;
  EXPECT_EQ(dev_auth(ref::default_auth_key, &other), 0x9000);
  EXPECT_EQ(sw(del), 0x6982);  // not this connection
  EXPECT_EQ(sw_of(x(apdu3e(0xC0, 0x36, 0, 0, bytes(15, 1)), &other)), 0x6700);
  EXPECT_EQ(sw_of(x(apdu3e(0xC0, 0x36, 0, 0, new_key), &other)), 0x9000);
  EXPECT_EQ(sw_of(x(del, &other)), 0x9000);
  EXPECT_EQ(sw_of(x(del, &other)), 0x6A88);
  // A failed authentication ends the earlier one.
  EXPECT_EQ(dev_auth(ref::default_auth_key, &other), 0x63C9);
  make_app("GONE");
  EXPECT_EQ(sw_of(x(del, &other)), 0x6982);
  EXPECT_EQ(dev_auth(new_key), 0x9000);
  EXPECT_EQ(sw(del), 0x9000);
}

TEST_F(Access, ChangePinInstallsTheNewPinOnlyWithTheRightMac) {
  uint16_t id = make_app("APP");
  auto change = [&](uint8_t type, const std::string& old_pin, const std::string& new_pin,
                    bool spoil) {
    bytes c = challenge();
    bytes d = ref::pin_change_data(old_pin, new_pin, c);
    if (spoil) d.back() ^= 1;
    return sw(apdu3e(0x84, 0x16, 0, type, cat(be16(id), d)));
  };
  EXPECT_EQ(change(1, user_pin, "fresh-14-chars", true), 0x63C2);
  EXPECT_EQ(change(1, "not-the-pin", "fresh-14-chars", false), 0x63C1);
  EXPECT_EQ(change(1, user_pin, "fresh-14-chars", false), 0x9000);
  EXPECT_EQ(pin_info(id, 1), bytes({3, 3, 0}));
  EXPECT_EQ(login(id, 1, "fresh-14-chars"), 0x9000);
  EXPECT_EQ(login(id, 1, user_pin), 0x63C2);
  // The administrator PIN changes the same way; its data is 13 characters.
  EXPECT_EQ(change(0, admin_pin, "thirteen-char", false), 0x9000);
  EXPECT_EQ(login(id, 0, "thirteen-char"), 0x9000);
  // Without a fresh challenge nothing is checked.
  bytes c = challenge();
  bytes d = cat(be16(id), ref::pin_change_data("thirteen-char", "again-1", c));
  EXPECT_EQ(sw(apdu3e(0x84, 0x16, 0, 0, d)), 0x9000);
  EXPECT_EQ(sw(apdu3e(0x84, 0x16, 0, 0, d)), 0x6985);
}

TEST_F(Access, UnblockAndRemoteUnblockGiveTheUserANewPin) {
  uint16_t id = make_app("APP", 2);
  EXPECT_EQ(login(id, 1, "bad"), 0x63C1);
  EXPECT_EQ(login(id, 1, "bad"), 0x63C0);
  EXPECT_EQ(login(id, 1, user_pin), 0x6983);
  bytes c = challenge();
  EXPECT_EQ(sw(apdu3e(0x84, 0x1A, 0, 0, cat(be16(id), ref::pin_change_data(admin_pin, "unblocked", c)))),
            0x9000);
  EXPECT_EQ(login(id, 1, "unblocked"), 0x9000);
  // Remote: a longer challenge, a response with either MAC rule; lengths
  // where the rules differ (16) and agree (6).
  struct row {
    std::string pin;
    bool full;
  };
  for (const row& r : {row{"remote-16-chars!", true}, row{"remote-16-chars?", false},
                       row{"six-66", true}, row{"six-77", false}}) {
    bytes rc = challenge(nullptr, 31);
    ASSERT_EQ(rc.size(), 31u);
    bytes resp = ref::pin_change_data(admin_pin, r.pin, rc, r.full);
    EXPECT_EQ(sw(apdu3e(0x84, 0x1A, 1, 0, cat(be16(id), resp))), 0x9000) << r.pin;
    EXPECT_EQ(login(id, 1, r.pin), 0x9000) << r.pin;
  }
  // A response for another challenge counts against the administrator PIN.
  bytes stale = challenge(nullptr, 31);
  challenge(nullptr, 31);
  EXPECT_EQ(sw(apdu3e(0x84, 0x1A, 1, 0, cat(be16(id), ref::pin_change_data(admin_pin, "x1", stale)))),
            0x63C1);
  EXPECT_EQ(pin_info(id, 0)[1], 1);
}

}  // namespace
