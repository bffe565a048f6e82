// PIN login, PIN information, logout and the prepared-bytes PIN commands,
// against a scripted device: the bytes sent (the login cryptogram checked
// with OpenSSL's SM4), the retry-count rule, refusals that send nothing.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "core/state.h"
#include "support/apdu_view.h"
#include "support/api_rig.h"
#include "support/ossl_ptr.h"

using namespace skf;
using skf::test::api_rig;
using skf::test::join;
using skf::test::apdu_view;
using skf::test::view_apdu;
using skf::test::scripted_reply;

namespace {

using bytes = std::vector<uint8_t>;

// All eight bytes differ, so a shifted, reordered or shortened copy inside the cryptogram cannot
// compare equal.
const bytes challenge = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// First 16 bytes of SHA-1 over the PIN zero-filled to `hashed` bytes.
bytes reference_key(const std::string& pin, size_t hashed) {
  // The constructor supplies the zero fill and the copy below stops at the shorter length:
  // "123456" with hashed 16 becomes six characters and ten zero bytes.
  bytes buf(hashed, 0);
  memcpy(buf.data(), pin.data(), std::min(pin.size(), hashed));
  // SHA-1 yields 20 bytes but an SM4 key is 16, so the last four are dropped.
  uint8_t d[20];
  EVP_Digest(buf.data(), buf.size(), d, nullptr, EVP_sha1(), nullptr);
  return bytes(d, d + 16);
}

// Gives back the whole plaintext, padding bytes included, so a test can compare the padding too.
// The input must be a multiple of 16 bytes.
bytes sm4_decrypt(const bytes& key, const bytes& in) {
  ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  // One spare block, because the update call may write more than its input length for some cipher
  // settings; the resize at the end trims to what was really written.
  bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_DecryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  // Must follow the init call. With padding left on, the final step would try to strip PKCS
  // padding and fail on a block that ends in zero.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_DecryptUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size()));
  EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Looks the handle up afresh, so a test sees the state the last API call left. The result is not
// checked for null: use it only with handles that rig.app returned.
gm_sc_app* app_of(HAPPLICATION h) { return registry().find_application(h).app; }

// The API takes a mutable char pointer. The pointer is good only while the string lives unchanged,
// and an empty string gives a pointer to its terminator, not null.
char* text(std::string& s) { return s.data(); }

// The expected key depends on PIN length: up to 16 characters it covers 16 zero-filled bytes,
// above that the whole PIN, so the rows hash 16, 20 and 32 bytes.
TEST(VerifyPin, SendsTheCryptogramOfTheChallengeUnderThePinKey) {
  struct row {
    std::string pin;
    size_t hashed;
  } rows[] = {{"123456", 16}, {"abcdefghijklmnopqrst", 20}, {std::string(32, 'z'), 32}};
  for (row& r : rows) {
    // A new rig for each row keeps the sent list starting at index 0 and the login state clear.
    api_rig rig;
    HAPPLICATION app = rig.app(0x1234);
    // Replies are used in order: this one answers the challenge command, the empty success below
    // answers the PIN command.
    rig.reply(challenge);
    rig.reply();
    ULONG retry = 77;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(r.pin), &retry), SAR_OK) << r.pin;
    EXPECT_EQ(retry, 77u);  // not written on success
    ASSERT_EQ(rig.dev->sent.size(), 2u);
    // The whole command is compared raw. It carries no data; its last three bytes are an extended
    // length field asking for 8 bytes.
    EXPECT_EQ(rig.dev->sent[0], bytes({0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08}));
    auto v = view_apdu(rig.dev->sent[1]);
    // Four header bytes and a three-byte length field, then 18 data bytes: a two-byte application
    // id and a 16-byte cryptogram.
    EXPECT_EQ(rig.dev->sent[1].size(), 7u + 18u);
    EXPECT_EQ(v.cla, 0x80);
    EXPECT_EQ(v.ins, 0x18);
    EXPECT_EQ(v.p1, 0x00);
    EXPECT_EQ(v.p2, 0x01);
    ASSERT_EQ(v.data.size(), 18u);
    // The id 0x1234 goes out high byte first, ahead of the cryptogram and outside the encryption.
    EXPECT_EQ(v.data[0], 0x12);
    EXPECT_EQ(v.data[1], 0x34);
    bytes plain = sm4_decrypt(reference_key(r.pin, r.hashed), bytes(v.data.begin() + 2, v.data.end()));
    // 08 00, the eight challenge bytes and 80 followed by five zeros: 2 + 8 + 6 = 16, exactly one
    // SM4 block.
    bytes want = join({{0x08, 0x00}, challenge, {0x80, 0, 0, 0, 0, 0}});
    EXPECT_EQ(plain, want) << r.pin;
    EXPECT_TRUE(app_of(app)->logged_in());
    EXPECT_EQ(app_of(app)->admin_logged_in_state, 0);
  }
}

// The two roles keep separate states, and logged_in() reports the user's alone. P2 carries the
// role: 0x00 here, 0x01 for the user.
TEST(VerifyPin, AdministratorLoginSetsOnlyTheAdministratorState) {
  api_rig rig;
  HAPPLICATION app = rig.app(1);
  rig.reply(challenge);
  rig.reply();
  ULONG retry = 0;
  std::string pin = "admin1";
  ASSERT_EQ(SKF_VerifyPIN(app, ADMIN_TYPE, text(pin), &retry), SAR_OK);
  EXPECT_EQ(view_apdu(rig.dev->sent[1]).p2, 0x00);
  EXPECT_EQ(app_of(app)->admin_logged_in_state, 1);
  EXPECT_FALSE(app_of(app)->logged_in());
}

// For 0x63Cx the low digit is the number of tries left: 0x63C3 gives 3 and 0x63CF gives 15. Zero
// left counts as locked, the same as 0x6983. Other failures write 0, and 0x6F00 comes back
// unmapped.
TEST(VerifyPin, RetryCountRule) {
  struct row {
    uint16_t sw;
    ULONG want;
    ULONG retry;
  } rows[] = {
      {0x63C3, SAR_PIN_INCORRECT, 3}, {0x63C1, SAR_PIN_INCORRECT, 1}, {0x63CF, SAR_PIN_INCORRECT, 15},
      {0x63C0, SAR_PIN_LOCKED, 0},    {0x6983, SAR_PIN_LOCKED, 0},    {0x6A88, SAR_APPLICATION_NOT_EXISTS, 0},
      {0x6F00, 0x6F00, 0},
  };
  for (const row& r : rows) {
    api_rig rig;
    HAPPLICATION app = rig.app(1);
    // The challenge must succeed here, so that the failing status belongs to the PIN command; only
    // then does the retry rule apply.
    rig.reply(challenge);
    rig.reply({}, r.sw);
    // A start value that no row expects, so the rows wanting 0 prove that 0 was written.
    ULONG retry = 99;
    std::string pin = "000000";
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(pin), &retry), r.want) << std::hex << r.sw;
    EXPECT_EQ(retry, r.retry) << std::hex << r.sw;
    EXPECT_FALSE(app_of(app)->logged_in());
  }
}

// One rig serves all refusals and has no reply queued for them. The two checks after the calls
// cover the whole group: nothing was sent and retry still holds 5.
TEST(VerifyPin, RefusalsSendNothing) {
  api_rig rig;
  HAPPLICATION app = rig.app(1);
  ULONG retry = 5;
  std::string pin = "123456", empty, too_long(33, 'a'), longest(32, 'a');
  // No PIN asks for the fingerprint login, which checks its arguments too.
  EXPECT_EQ(SKF_VerifyPIN(app, 2, nullptr, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(empty), nullptr), SAR_INVALIDPARAMERR);
  // The PIN itself is acceptable here; the type 2 is what gets refused.
  EXPECT_EQ(SKF_VerifyPIN(app, 2, text(pin), &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(pin), nullptr), SAR_INVALIDPARAMERR);
  // 33 characters is one past the limit, and has its own error rather than the general parameter
  // one.
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(too_long), &retry), SAR_PIN_LEN_RANGE);
  // A device handle is not accepted where an application handle is needed.
  EXPECT_EQ(SKF_VerifyPIN(rig.h, USER_TYPE, text(pin), &retry), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  EXPECT_EQ(retry, 5u);
  // 32 characters are still taken.
  rig.reply(challenge);
  rig.reply();
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(longest), &retry), SAR_OK);
}

// Lengths just below and just above eight must both fail, so a longer challenge is not cut to fit.
// An empty one fails although its status word reports success.
TEST(VerifyPin, ChallengeMustBeEightBytes) {
  for (size_t n : {0u, 7u, 9u, 16u}) {
    api_rig rig;
    HAPPLICATION app = rig.app(1);
    rig.reply(bytes(n, 0xAB));
    ULONG retry = 0;
    std::string pin = "123456";
    EXPECT_NE(SKF_VerifyPIN(app, USER_TYPE, text(pin), &retry), SAR_OK) << n;
    EXPECT_EQ(rig.dev->sent.size(), 1u) << "no VerifyPin after a " << n << "-byte challenge";
    EXPECT_FALSE(app_of(app)->logged_in());
  }
  // A failed challenge fetch gives its mapped status.
  api_rig rig;
  HAPPLICATION app = rig.app(1);
  rig.reply({}, 0x6982);
  ULONG retry = 0;
  std::string pin = "123456";
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(pin), &retry), SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(rig.dev->sent.size(), 1u);
}

// The reply order is maximum tries, tries left, default flag. The single sent command also shows
// the role in P2, the application id as data and a request for exactly three bytes.
TEST(PinInfo, ThreeReplyBytes) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0A0B);
  rig.reply({10, 7, 1});
  ULONG max = 0, left = 0;
  BOOL def = 0;
  ASSERT_EQ(SKF_GetPINInfo(app, ADMIN_TYPE, &max, &left, &def), SAR_OK);
  EXPECT_EQ(max, 10u);
  EXPECT_EQ(left, 7u);
  EXPECT_EQ(def, 1);
  auto s = view_apdu(rig.dev->sent[0]);
  EXPECT_EQ(s.ins, 0x14);
  EXPECT_EQ(s.p2, 0x00);
  EXPECT_EQ(s.data, bytes({0x0A, 0x0B}));
  EXPECT_EQ(s.le, 3u);
  // The default flag is optional.
  rig.reply({6, 6, 0});
  EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, &max, &left, nullptr), SAR_OK);
  EXPECT_EQ(max, 6u);
}

// The reply has both counters but no flag. None of the outputs may change, so the length has to be
// checked before the first one is written.
TEST(PinInfo, ShortReplyFailsAndWritesNothing) {
  api_rig rig;
  HAPPLICATION app = rig.app(1);
  rig.reply({10, 7});
  ULONG max = 42, left = 42;
  BOOL def = 42;
  EXPECT_NE(SKF_GetPINInfo(app, USER_TYPE, &max, &left, &def), SAR_OK);
  EXPECT_EQ(max, 42u);
  EXPECT_EQ(left, 42u);
  EXPECT_EQ(def, 42);
  EXPECT_EQ(SKF_GetPINInfo(app, USER_TYPE, nullptr, &left, &def), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GetPINInfo(app, 3, &max, &left, &def), SAR_INVALIDPARAMERR);
  // The two refused calls added nothing to the one command sent at the start.
  EXPECT_EQ(rig.dev->sent.size(), 1u);
}

// The application starts with its user logged in, and the administrator state is set by hand, so
// both states are on before the logout.
TEST(ClearSecureState, ClearsTheUserStateOnly) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0102, "APP", true);
  app_of(app)->admin_logged_in_state = 1;
  // The refusal comes first, while there is still a login to lose; the same handle then logs out
  // successfully.
  rig.reply({}, 0x6A88);
  EXPECT_EQ(SKF_ClearSecureState(app), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_TRUE(app_of(app)->logged_in());  // a refused logout changes nothing
  rig.reply();
  EXPECT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_FALSE(app_of(app)->logged_in());
  EXPECT_EQ(app_of(app)->admin_logged_in_state, 1);
  // Index 1 is the accepted logout; index 0 was the refused one.
  auto s = view_apdu(rig.dev->sent[1]);
  EXPECT_EQ(s.ins, 0x1C);
  EXPECT_EQ(s.data, bytes({0x01, 0x02}));
}

// The caller's 16 bytes are sent as they are, behind the application id, in a single command. P1
// is 0x01 here, against 0x00 for the challenge login.
TEST(PinMS, VerifySendsTheBytesUnchanged) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0203);
  bytes key(16);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
  rig.reply();
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPinMS(app, ADMIN_TYPE, key.data(), 16, &retry), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 1u);  // no challenge
  auto s = view_apdu(rig.dev->sent[0]);
  EXPECT_EQ(s.p1, 0x01);
  EXPECT_EQ(s.p2, 0x00);
  bytes want = join({{0x02, 0x03}, key});
  EXPECT_EQ(s.data, want);
  // The administrator's PIN logs the administrator in, not the user.
  EXPECT_FALSE(app_of(app)->logged_in());
  EXPECT_EQ(app_of(app)->admin_logged_in_state, 1);
  rig.reply();
  ASSERT_EQ(SKF_VerifyPinMS(app, USER_TYPE, key.data(), 16, &retry), SAR_OK);
  EXPECT_TRUE(app_of(app)->logged_in());
  // Puts the user back to logged out, so that the last check can show that the failed attempt
  // below did not log in.
  app_of(app)->set_logged_in(0);

  rig.reply({}, 0x63C2);
  EXPECT_EQ(SKF_VerifyPinMS(app, USER_TYPE, key.data(), 16, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  EXPECT_EQ(SKF_VerifyPinMS(app, USER_TYPE, nullptr, 16, &retry), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_VerifyPinMS(app, USER_TYPE, key.data(), 0, &retry), SAR_INVALIDPARAMERR);
  // Three commands: the administrator login, the user login and the refused 0x63C2 one. The null
  // and zero-length calls sent nothing.
  EXPECT_EQ(rig.dev->sent.size(), 3u);
  EXPECT_FALSE(app_of(app)->logged_in()) << "a failed login logs nobody in";
}

// A new value of 17 bytes must be refused before sending. If it were cut to 16, the device would
// store a PIN the caller did not choose.
TEST(PinMS, ChangeRefusesANewPinItWouldCut) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0001);
  bytes old_key(16, 0xAA), new_key(16, 0xBB), too_long(17, 0xCC);
  ULONG retry = 9;
  EXPECT_EQ(SKF_ChangePinMS(app, USER_TYPE, old_key.data(), 16, too_long.data(), 17, &retry),
            SAR_PIN_LEN_RANGE);
  EXPECT_TRUE(rig.dev->sent.empty());
  rig.reply();
  ASSERT_EQ(SKF_ChangePinMS(app, USER_TYPE, old_key.data(), 16, new_key.data(), 16, &retry), SAR_OK);
  auto s = view_apdu(rig.dev->sent[0]);
  EXPECT_EQ(s.cla, 0x84);
  EXPECT_EQ(s.ins, 0x16);
  EXPECT_EQ(s.p1, 0x01);
  EXPECT_EQ(s.p2, 0x01);
  // Id, old and new follow each other with no lengths between them: 2 + 16 + 16 = 34 bytes.
  bytes want = join({{0x00, 0x01}, old_key, new_key});
  EXPECT_EQ(s.data, want);
  rig.reply({}, 0x63C0);
  EXPECT_EQ(SKF_ChangePinMS(app, ADMIN_TYPE, old_key.data(), 16, new_key.data(), 16, &retry),
            SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 0u);
  EXPECT_FALSE(app_of(app)->logged_in());  // changing logs nobody in
}

// The limit for the new PIN is 16 characters here, not the 32 that login takes; 17 is refused with
// nothing sent.
TEST(PinMS, UnblockSendsAdminBytesAndTheNewPinText) {
  api_rig rig;
  HAPPLICATION app = rig.app(0x0304);
  bytes admin(16, 0x5A);
  std::string new_pin = "654321", too_long(17, '9');
  ULONG retry = 0;
  EXPECT_EQ(SKF_UnblockPinMS(app, admin.data(), 16, text(too_long), &retry), SAR_PIN_LEN_RANGE);
  EXPECT_EQ(SKF_UnblockPinMS(app, admin.data(), 16, nullptr, &retry), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  rig.reply();
  ASSERT_EQ(SKF_UnblockPinMS(app, admin.data(), 16, text(new_pin), &retry), SAR_OK);
  auto s = view_apdu(rig.dev->sent[0]);
  EXPECT_EQ(s.cla, 0x84);
  EXPECT_EQ(s.ins, 0x1A);
  EXPECT_EQ(s.p1, 0x00);
  EXPECT_EQ(s.p2, 0x01);
  // The new PIN goes out as plain characters without terminator or fill: 2 + 16 + 6 = 24 bytes.
  bytes want = join({{0x03, 0x04}, admin, bytes(new_pin.begin(), new_pin.end())});
  EXPECT_EQ(s.data, want);
  rig.reply({}, 0x63C4);
  EXPECT_EQ(SKF_UnblockPinMS(app, admin.data(), 16, text(new_pin), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 4u);
}

// A login whose challenge cannot be fetched never reached the PIN check: the
// fetch's own status comes back, the retry count is left as it was and no
// 0x63Cx reading is applied to the challenge command's status word.
TEST(VerifyPinChallenge, FailedFetchIsNotAPinFailure) {
  // 0x63C2 and 0x63C0 come back as raw numbers here, whereas RetryCountRule turns such words into
  // PIN errors. The last row has a good status but only four bytes, which is a plain failure.
  struct row {
    scripted_reply reply;
    ULONG want;
  } rows[] = {
      {scripted_reply::status(0x6982), SAR_USER_NOT_LOGGED_IN},
      {scripted_reply::status(0x63C2), 0x63C2},
      {scripted_reply::status(0x63C0), 0x63C0},
      {scripted_reply::ok(bytes(4, 0xAB)), SAR_FAIL},
  };
  for (const row& r : rows) {
    api_rig rig;
    HAPPLICATION app = rig.app(0x0101);
    rig.dev->replies.push_back(r.reply);
    // Must survive every row, unlike a failed PIN command, which overwrites the count.
    ULONG retry = 55;
    std::string pin = "123456";
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(pin), &retry), r.want) << std::hex << r.want;
    EXPECT_EQ(retry, 55u) << std::hex << r.want;
    EXPECT_EQ(rig.dev->sent.size(), 1u) << "no VerifyPin after a failed challenge";
    EXPECT_FALSE(registry().find_application(app).app->logged_in());
  }
}

}  // namespace
