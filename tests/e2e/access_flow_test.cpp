// Device authentication, PIN change and unblock, remote unblock and the
// fingerprint login through the exported functions only, against virtual
// tokens; OpenSSL computes what the host side must produce.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/access_ref.h"
#include "support/skf_app.h"
#include "support/virtual_bus.h"
#include "vtoken/control.h"
#include "vtoken/devauth.h"

using skf_test::connect_first;
using skf_test::virtual_bus;

namespace {

using bytes = std::vector<uint8_t>;

// The SKF functions take names and PINs through non-const pointers, so the texts in these tests
// are named strings and not literals.
char* text(std::string& s) { return s.data(); }

// Shared by all tests here. A PIN change alters the token's copy only, so each test starts again
// from these two values on a new virtual bus.
std::string admin_pin = "admin-pin-012345", user_pin = "123456";

HAPPLICATION create_app(DEVHANDLE h, const std::string& name, DWORD retries = 5) {
  return skf_test::create_app(h, name, admin_pin, user_pin, retries);
}

// What SKF clients do when they open a device: read the device information,
// lock, draw 16 random bytes, encipher them under the device key with the
// algorithm the token names, authenticate, close the key, unlock.
ULONG open_sequence(DEVHANDLE h, const bytes& key) {
  // The checks in this helper are EXPECT and not ASSERT, because gtest's ASSERT macros can only be
  // used in functions that return void.
  DEVINFO info{};
  EXPECT_EQ(SKF_GetDevInfo(h, &info), SAR_OK);
  const ULONG alg = info.DevAuthAlgId;  // DEVINFO is packed: no reference to its fields
  EXPECT_EQ(alg, static_cast<ULONG>(SGD_SM4_ECB));
  EXPECT_EQ(SKF_LockDev(h, 5000), SAR_OK);
  BYTE random[16];
  EXPECT_EQ(SKF_GenRandom(h, random, sizeof random), SAR_OK);
  HANDLE k = nullptr;
  bytes key_copy = key;
  EXPECT_EQ(SKF_SetSymmKey(h, key_copy.data(), alg, &k), SAR_OK);
  BLOCKCIPHERPARAM p{};
  EXPECT_EQ(SKF_EncryptInit(k, p), SAR_OK);
  BYTE crypt[32];
  ULONG n = sizeof crypt;
  EXPECT_EQ(SKF_Encrypt(k, random, sizeof random, crypt, &n), SAR_OK);
  // Compares the token's cipher with OpenSSL before the result is used, so a cipher fault is not
  // mistaken for a refused key.
  EXPECT_EQ(bytes(crypt, crypt + n), ref::sm4_ecb_encrypt(key, bytes(random, random + 16)));
  // The result is kept until the key is closed and the device unlocked, so a refused
  // authentication does not leave the lock held for the next sequence.
  ULONG s = SKF_DevAuth(h, crypt, n);
  EXPECT_EQ(SKF_CloseHandle(k), SAR_OK);
  EXPECT_EQ(SKF_UnlockDev(h), SAR_OK);
  return s;
}

TEST(DeviceAuthentication, OpenSequenceRetriesKeyChangeAndDelete) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  create_app(h, "DEL");
  std::string del = "DEL";
  // Deleting an application and changing the device key both need device authentication, so both
  // are refused here and succeed after open_sequence() with the right key.
  EXPECT_NE(SKF_DeleteApplication(h, text(del)), SAR_OK);
  bytes fresh_key(16, 0x3C);
  EXPECT_EQ(SKF_ChangeDevAuthKey(h, fresh_key.data(), 16), SAR_INVALIDPARAMERR);

  const bytes wrong(16, 0x99);
  // A wrong key makes SKF_DevAuth return the number of tries left instead of a SAR code: 10 at the
  // start, then 9, then 8. The right key below restores 10.
  EXPECT_EQ(open_sequence(h, wrong), 9u);
  EXPECT_EQ(open_sequence(h, wrong), 8u);
  EXPECT_EQ(vtoken::devauth::retries_left(bus.token()), 8);
  EXPECT_EQ(open_sequence(h, ref::default_auth_key), SAR_OK);
  EXPECT_EQ(vtoken::devauth::retries_left(bus.token()), 10);
  EXPECT_EQ(SKF_DeleteApplication(h, text(del)), SAR_OK);

  // A token with no tries left: a failure, never 0.
  bus.token().script_reply({}, 0x63C0);
  BYTE any[16] = {};
  // Since the tries left are the return value, a count of 0 passed through from the scripted
  // status would read as SAR_OK. It has to become SAR_PIN_LOCKED.
  EXPECT_EQ(SKF_DevAuth(h, any, 16), SAR_PIN_LOCKED);

  // A new key: the old one is refused from then on.
  EXPECT_EQ(SKF_ChangeDevAuthKey(h, fresh_key.data(), 16), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
  // The new connection starts without authentication, so the deletion below is refused again until
  // the new key has been used. The application is created anew because the first one was deleted
  // above.
  h = connect_first();
  ASSERT_NE(h, nullptr);
  create_app(h, "DEL");
  // 9 is the first miss from a full count of 10, so the key change left no earlier misses behind.
  EXPECT_EQ(open_sequence(h, ref::default_auth_key), 9u);
  EXPECT_NE(SKF_DeleteApplication(h, text(del)), SAR_OK);
  EXPECT_EQ(open_sequence(h, fresh_key), SAR_OK);
  EXPECT_EQ(SKF_DeleteApplication(h, text(del)), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
}

TEST(PinChange, ChangeAndUnblockWithPinTexts) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  HAPPLICATION app = create_app(h, "PINS", 3);
  ULONG retry = 0;
  std::string wrong = "wrong-pin", fresh = "fresh-pin-14ch", admin_new = "new-admin-PIN-20chars";
  // The application allows 3 tries, and a wrong old PIN given to SKF_ChangePIN costs one just as a
  // failed login does: 3 becomes 2.
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, text(wrong), text(fresh), &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  EXPECT_EQ(SKF_ChangePIN(app, USER_TYPE, text(user_pin), text(fresh), &retry), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(user_pin), &retry), SAR_PIN_INCORRECT);
  // This login also restores the full count that the old PIN has just lowered; the locking loop
  // below relies on starting from 3.
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(fresh), &retry), SAR_OK);
  EXPECT_TRUE(SKF_IsVerifyPIN(app, USER_TYPE));
  EXPECT_FALSE(SKF_IsVerifyPIN(app, ADMIN_TYPE));
  EXPECT_EQ(SKF_ChangePIN(app, ADMIN_TYPE, text(admin_pin), text(admin_new), &retry), SAR_OK);
  EXPECT_EQ(SKF_ClearSecureState(app), SAR_OK);
  EXPECT_FALSE(SKF_IsVerifyPIN(app, USER_TYPE));

  // Lock the user PIN, unblock it with the administrator PIN (whose key
  // takes its first 16 characters only).
  for (ULONG left : {2u, 1u}) {
    // From 3 tries the two rounds leave 2 and 1. The third miss, after the loop, reports the lock
    // itself instead of a count.
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(wrong), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, left);
  }
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(wrong), &retry), SAR_PIN_LOCKED);
  std::string unblocked = "unblocked-7";
  EXPECT_EQ(SKF_UnblockPIN(app, text(wrong), text(unblocked), &retry), SAR_PIN_INCORRECT);
  // Succeeds only with the changed administrator PIN, so it also proves the change made before the
  // lock.
  EXPECT_EQ(SKF_UnblockPIN(app, text(admin_new), text(unblocked), &retry), SAR_OK);
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(unblocked), &retry), SAR_OK);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
}

TEST(RemoteUnblock, ResponsesFromBothGeneratorsUnblockTheUser) {
  virtual_bus bus;
  DEVHANDLE h = connect_first();
  ASSERT_NE(h, nullptr);
  HAPPLICATION app = create_app(h, "REMOTE", 3);
  struct row {
    std::string pin;
    bool ex;
    size_t size;
  };
  // A response is the enciphered PIN in 16-byte blocks plus 4 closing bytes: 6 characters give 16
  // + 4 = 20, and 16 characters give 32 + 4 = 36.
  for (row r : {row{"remote-16-chars!", false, 36}, row{"remote-16-chars?", true, 36},
                row{"six-66", false, 20}, row{"six-77", true, 20}}) {
    BYTE challenge[31];
    // Each round draws its own challenge, because a response is good only for the latest one. The
    // buffer may be larger than 16 bytes; the reference below uses just the first 16.
    ASSERT_EQ(SKF_GenRemoteUnblockRequest(app, challenge, sizeof challenge), SAR_OK);
    BYTE response[96];
    ULONG n = sizeof response;
    auto gen = r.ex ? VKF_GenRemoteUnlockResponseEx : VKF_GenRemoteUnlockResponse;
    ASSERT_EQ(gen(challenge, text(admin_pin), text(r.pin), response, &n), 0u);
    ASSERT_EQ(n, r.size);
    EXPECT_EQ(bytes(response, response + n),
              ref::pin_change_data(admin_pin, r.pin, bytes(challenge, challenge + 16), !r.ex));
    ULONG retry = 0;
    EXPECT_EQ(SKF_RemoteUnblockPIN(app, response, n, &retry), SAR_OK) << r.pin;
    // Each round sets a different PIN, so this login cannot succeed on the PIN left by the round
    // before.
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(r.pin), &retry), SAR_OK) << r.pin;
  }
  // A response to an older challenge counts against the administrator PIN.
  BYTE old_challenge[16];
  ASSERT_EQ(SKF_GenRemoteUnblockRequest(app, old_challenge, 16), SAR_OK);
  BYTE fresh_challenge[16];
  // This second request replaces the first challenge on the token, which makes the response
  // computed from old_challenge stale.
  ASSERT_EQ(SKF_GenRemoteUnblockRequest(app, fresh_challenge, 16), SAR_OK);
  std::string late = "late-pin";
  BYTE response[96];
  // retry starts at 9 so that the 2 expected below must come from the call: one miss out of 3
  // administrator tries.
  ULONG n = sizeof response, retry = 9;
  ASSERT_EQ(VKF_GenRemoteUnlockResponse(old_challenge, text(admin_pin), text(late), response, &n), 0u);
  EXPECT_EQ(SKF_RemoteUnblockPIN(app, response, n, &retry), SAR_PIN_INCORRECT);
  EXPECT_EQ(retry, 2u);
  EXPECT_EQ(SKF_DisConnectDev(h), SAR_OK);
}

TEST(RemoteUnblock, GeneratorEdges) {
  // The generators compute on the host alone: this test has neither a bus nor a connection.
  BYTE challenge[16] = {1, 2, 3};
  BYTE out[100];
  std::string six = "654321", sixteen(16, 'p');
  std::string admin_a = "0123456789abcdefXYZ", admin_b = "0123456789abcdef-other";
  // The full and the partial rule differ for 16 characters, agree for 6.
  ULONG n1 = sizeof out, n2 = sizeof out;
  BYTE full[100], partial[100];
  ASSERT_EQ(VKF_GenRemoteUnlockResponse(challenge, text(admin_a), text(sixteen), full, &n1), 0u);
  ASSERT_EQ(VKF_GenRemoteUnlockResponseEx(challenge, text(admin_a), text(sixteen), partial, &n2), 0u);
  // Both rules encipher the PIN alike, so the first 32 bytes agree; only the 4 closing bytes
  // depend on the rule.
  EXPECT_EQ(bytes(full, full + 32), bytes(partial, partial + 32));
  EXPECT_NE(bytes(full + 32, full + 36), bytes(partial + 32, partial + 36));
  // n1 and n2 are both the room offered and the length returned. They hold 36 from the calls
  // above, enough for the 20 bytes needed now.
  ASSERT_EQ(VKF_GenRemoteUnlockResponse(challenge, text(admin_a), text(six), full, &n1), 0u);
  ASSERT_EQ(VKF_GenRemoteUnlockResponseEx(challenge, text(admin_a), text(six), partial, &n2), 0u);
  EXPECT_EQ(bytes(full, full + n1), bytes(partial, partial + n2));
  // Administrator PINs that agree in 16 characters give the same response.
  ASSERT_EQ(VKF_GenRemoteUnlockResponse(challenge, text(admin_b), text(six), partial, &n2), 0u);
  EXPECT_EQ(bytes(full, full + n1), bytes(partial, partial + n2));
  // Too small: 1, nothing written.
  ULONG small = 19;
  // The fill pattern makes a stray write visible. The size is expected to stay 19 as well: the
  // needed length is not reported back.
  memset(out, 0xAA, sizeof out);
  EXPECT_EQ(VKF_GenRemoteUnlockResponse(challenge, text(admin_a), text(six), out, &small), 1u);
  EXPECT_EQ(small, 19u);
  EXPECT_EQ(out[0], 0xAA);
  // Refused: a new PIN of 64 characters, no challenge.
  std::string long_pin(64, 'x'), longest(63, 'x');
  ULONG n = sizeof out;
  EXPECT_EQ(VKF_GenRemoteUnlockResponse(challenge, text(admin_a), text(long_pin), out, &n),
            SAR_PIN_LEN_RANGE);
  EXPECT_EQ(VKF_GenRemoteUnlockResponseEx(nullptr, text(admin_a), text(six), out, &n), SAR_INVALIDPARAMERR);
  EXPECT_EQ(VKF_GenRemoteUnlockResponse(challenge, text(admin_a), text(longest), out, &n), 0u);
  // The longest PIN accepted, 63 characters, takes five blocks and the closing bytes: 80 + 4 = 84.
  EXPECT_EQ(n, 84u);
}

// A user with finger 3 enrolled in slot 0.
class FingerLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    h = connect_first();
    ASSERT_NE(h, nullptr);
    app = create_app(h, "FING");
    ULONG retry = 0, step = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(user_pin), &retry), SAR_OK);
    ASSERT_EQ(SKF_EnrollFingerInit(app, USER_TYPE, 0), SAR_OK);
    // SKF_SAR_PENDING covers two cases: no finger on the sensor, as here, and a touch that was
    // taken while more are needed, as in the loop below, where step counts the touches.
    EXPECT_EQ(SKF_EnrollFinger(app, USER_TYPE, 0, &step), SKF_SAR_PENDING);  // nothing there yet
    for (ULONG want : {1u, 2u}) {
      bus.token().put_finger(3);
      ASSERT_EQ(SKF_EnrollFinger(app, USER_TYPE, 0, &step), SKF_SAR_PENDING);
      EXPECT_EQ(step, want);
    }
    // The third touch completes the enrolment, so the call returns SAR_OK instead of pending.
    bus.token().put_finger(3);
    ASSERT_EQ(SKF_EnrollFinger(app, USER_TYPE, 0, &step), SAR_OK);
    // Drops the PIN login needed for enrolling, so that a later SKF_IsVerifyPIN can only be true
    // through a login made by the test itself.
    ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
  }
  void TearDown() override { SKF_DisConnectDev(h); }

  // Waits until the login has asked the token at least `n` times.
  void wait_for_polls(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Counted afresh from the whole history in each pass, so callers clear the history first to
      // leave out earlier commands.
      size_t runs = 0;
      for (const auto& c : bus.token().history())
        if (c.parsed && c.cla == 0xC0 && c.ins == 0xB2 && c.p1 == 0) ++runs;
      if (runs >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "the login did not poll";
  }

  // Constructed before SetUp() runs, so connect_first() finds the token there, and destroyed only
  // after TearDown() has disconnected.
  virtual_bus bus;
  DEVHANDLE h = nullptr;
  HAPPLICATION app = nullptr;
};

TEST_F(FingerLogin, WaitsForTheFingerThenLogsIn) {
  bus.token().clear_history();
  // result starts as a value the test does not expect, so the login thread must have set it. It is
  // read only after join(), which makes the thread's write visible.
  ULONG retry = 0, result = SAR_FAIL;
  std::thread login([&] { result = SKF_VerifyPIN(app, USER_TYPE, nullptr, &retry); });
  wait_for_polls(2);
  // EXPECT and not ASSERT: returning before join() would destroy a joinable std::thread, which
  // terminates the whole program.
  EXPECT_EQ(vtoken::send_control(bus.bus_dir(), bus.token().serial(), "finger present 3"), "ok");
  login.join();
  EXPECT_EQ(result, SAR_OK);
  EXPECT_TRUE(SKF_IsVerifyPIN(app, USER_TYPE));
}

TEST_F(FingerLogin, WrongFingersCountDownToLocked) {
  std::string empty;
  for (ULONG left = 4; left > 0; --left) {
    // create_app() gives 5 tries by default, so four wrong fingers leave 4, 3, 2 and 1. Finger 8
    // below, which is not enrolled, is the fifth miss and locks.
    bus.token().put_wrong_finger();
    ULONG retry = 99;
    EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(empty), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, left);
  }
  bus.token().put_finger(8);
  ULONG retry = 99;
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(empty), &retry), SAR_PIN_LOCKED);
  EXPECT_EQ(retry, 0u);
  bus.token().put_finger(3);
  // Once locked, even the enrolled finger is refused.
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(empty), &retry), SAR_PIN_LOCKED);
  EXPECT_FALSE(SKF_IsVerifyPIN(app, USER_TYPE));
  // The administrator unblocks the user's fingerprints.
  EXPECT_EQ(SKF_UnblockPIN(app, text(admin_pin), text(empty), &retry), SAR_OK);
  // No finger is placed again: finger 3, put down before the locked attempt, serves this login.
  EXPECT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(empty), &retry), SAR_OK);
}

TEST_F(FingerLogin, CancelFromAnotherThreadEndsTheWait) {
  // Here result starts as SAR_OK, the opposite of the outcome wanted, so a login that never
  // reported its cancellation would fail the test.
  bus.token().clear_history();
  ULONG retry = 0, result = SAR_OK;
  std::thread login([&] { result = SKF_VerifyPIN(app, USER_TYPE, nullptr, &retry); });
  // One poll shows that the login is already waiting; a cancel sent before that would not test the
  // interruption of a running wait.
  wait_for_polls(1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(SKF_CancelVerifyFinger(app), SAR_OK);
  login.join();
  // The time runs from just before the cancel until the thread has ended, so it bounds how long
  // the waiting login takes to notice.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(result, static_cast<ULONG>(SKF_SAR_CANCELLED));
  EXPECT_FALSE(SKF_IsVerifyPIN(app, USER_TYPE));
}

TEST_F(FingerLogin, DescriptorsAndQueries) {
  ULONG retry = 0;
  ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, text(user_pin), &retry), SAR_OK);
  std::string box = "box";
  HCONTAINER cont = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, text(box), &cont), SAR_OK);
  BYTE desc[16];
  // The bytes 0, 3, 6 up to 45 all differ, so a shifted or shortened descriptor would not compare
  // equal.
  for (int i = 0; i < 16; ++i) desc[i] = static_cast<BYTE>(i * 3);
  EXPECT_EQ(SKF_SetFingerDescriptor(app, USER_TYPE, 0, desc, text(box), 0x42), SAR_OK);
  std::string nope = "nope";
  // An unknown container is refused, and the descriptor stored just before must survive: the read
  // below still expects box and 0x42.
  EXPECT_EQ(SKF_SetFingerDescriptor(app, USER_TYPE, 0, desc, text(nope), 0), SAR_INVALIDHANDLEERR);
  BYTE got[16] = {};
  char name[64] = {};
  ULONG value = 0;
  ASSERT_EQ(SKF_GetFingerDescriptor(app, USER_TYPE, 0, got, name, &value), SAR_OK);
  EXPECT_EQ(bytes(got, got + 16), bytes(desc, desc + 16));
  EXPECT_STREQ(name, "box");
  EXPECT_EQ(value, 0x42u);
  bus.token().put_finger(3);
  ULONG result = 99;
  // Cleared so that the name checked below comes from SKF_QueryFinger and not from the descriptor
  // read earlier.
  memset(name, 0, sizeof name);
  ASSERT_EQ(SKF_QueryFinger(app, USER_TYPE, &result, got, name, &value), SAR_OK);
  EXPECT_EQ(result, 0u);
  EXPECT_STREQ(name, "box");
  bus.token().put_finger(3);
  ASSERT_EQ(SKF_VerifyContainerFingerInit(app, USER_TYPE, text(box), 0xFF), SAR_OK);
  EXPECT_EQ(SKF_VerifyContainerFinger(app, USER_TYPE, text(box), 0xFF, &result, &retry), SAR_OK);
  ULONG info[4];
  BYTE data[64];
  ULONG len = sizeof data;
  ASSERT_EQ(SKF_GetFingerInfo(app, USER_TYPE, &info[0], &info[1], &info[2], &info[3], data, &len), SAR_OK);
  EXPECT_EQ(info[0], 1u);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(SKF_DeleteFinger(app, USER_TYPE, 0), SAR_OK);
  ASSERT_EQ(SKF_GetFingerInfo(app, USER_TYPE, &info[0], &info[1], &info[2], &info[3], data, &len), SAR_OK);
  // info[0] goes from 1 to 0 with the deletion of the only enrolled finger.
  EXPECT_EQ(info[0], 0u);
}

}  // namespace
