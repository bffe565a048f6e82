// Interactive signing through skf.h against a virtual token whose button
// the test presses: a press gives a signature OpenSSL verifies, a denial
// and the token's time-out end the call with their status, a cancel from
// another thread ends a pending signature between two polls, and the
// argument refusals send nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "support/e2e_keys.h"
#include "support/openssl_ref.h"
#include "support/virtual_bus.h"

using namespace skf_test;

namespace {

constexpr auto generous = std::chrono::seconds(10);

class interactive_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = connect_first();
    ASSERT_NE(dev, nullptr);
    c = open_logged_container(dev, "sm2");
    ASSERT_EQ(SKF_GenECCKeyPair(c.cont, SGD_SM2_1, &pub), SAR_OK);
    digest = ref::sm2_e(tail32(pub.XCoordinate), tail32(pub.YCoordinate), "1234567812345678", msg);
  }

  // Signing commands (with data) the token has seen.
  size_t sign_commands(uint8_t ins) {
    size_t n = 0;
    for (const auto& r : bus.token().history())
      if (r.parsed && r.ins == ins && r.lc > 0) ++n;
    return n;
  }
  // Waits until the token has answered the first signing command (the
  // operation is pending); false after a generous bound.
  bool wait_pending(uint8_t ins) {
    auto until = std::chrono::steady_clock::now() + generous;
    while (sign_commands(ins) == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  std::future<ULONG> sign_async(ULONG timeout, ECCSIGNATUREBLOB* sig) {
    return std::async(std::launch::async, [=, this] {
      return SKF_ECCSignDataInteractive(c.cont, 1, timeout, digest.data(), 32, sig);
    });
  }

  virtual_bus bus;
  DEVHANDLE dev = nullptr;
  logged_container c;
  ECCPUBLICKEYBLOB pub;
  bytes msg = {'c', 'o', 'n', 'f', 'i', 'r', 'm'};
  bytes digest;
};

TEST_F(interactive_e2e, PressGivesASignatureOpenSslVerifies) {
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0xEE, sizeof sig);
  auto result = sign_async(30, &sig);
  ASSERT_TRUE(wait_pending(0xA2));
  bus.token().press_button(true);
  ASSERT_EQ(result.wait_for(generous), std::future_status::ready);
  ASSERT_EQ(result.get(), SAR_OK);
  EXPECT_EQ(bytes(sig.r, sig.r + 32), bytes(32, 0xEE)) << "bytes 0-31 are not written";
  ref::pkey_ptr key = sm2_key_of(pub);
  EXPECT_TRUE(
      ref::sm2_verify_message(key.get(), "1234567812345678", msg, tail32(sig.r), tail32(sig.s)));
}

TEST_F(interactive_e2e, RsaSignatureAfterAPressAndTheLengthQuery) {
  HCONTAINER rsa = nullptr;
  ASSERT_EQ(SKF_CreateContainer(c.app, text("rsa"), &rsa), SAR_OK);
  RSAPUBLICKEYBLOB rpub;
  ASSERT_EQ(SKF_GenRSAKeyPair(rsa, 1024, &rpub), SAR_OK);
  bytes h = ref::digest(EVP_sha256(), msg);
  // A press made before the call confirms its operation at the first poll.
  bus.token().press_button(true);
  ULONG n = 0;
  ASSERT_EQ(SKF_RSASignDataInteractive(rsa, 1, SGD_SHA256, h.data(), 32, 30, nullptr, &n), SAR_OK);
  EXPECT_EQ(n, 128u);
  bus.token().press_button(true);
  bytes sig(n);
  ASSERT_EQ(SKF_RSASignDataInteractive(rsa, 1, SGD_SHA256, h.data(), 32, 30, sig.data(), &n),
            SAR_OK);
  ref::pkey_ptr key = rsa_key_of(rpub);
  EXPECT_TRUE(ref::rsa_verify_message(key.get(), EVP_sha256(), msg, sig));
  // Logged out: refused before anything is sent.
  ASSERT_EQ(SKF_ClearSecureState(c.app), SAR_OK);
  size_t before = bus.token().history().size();
  EXPECT_EQ(SKF_RSASignDataInteractive(rsa, 1, SGD_SHA256, h.data(), 32, 30, sig.data(), &n),
            SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(bus.token().history().size(), before);
}

TEST_F(interactive_e2e, DenialAndTimeOutEndTheCall) {
  ECCSIGNATUREBLOB sig;
  bus.token().press_button(false);
  EXPECT_EQ(SKF_ECCSignDataInteractive(c.cont, 1, 30, digest.data(), 32, &sig), SKF_SAR_CANCELLED);
  // Nobody presses: the token's time-out of one second ends it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(SKF_ECCSignDataInteractive(c.cont, 1, 1, digest.data(), 32, &sig), SKF_SAR_CANCELLED);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, generous);
}

TEST_F(interactive_e2e, CancelFromAnotherThread) {
  ECCSIGNATUREBLOB sig;
  auto start = std::chrono::steady_clock::now();
  auto result = sign_async(60, &sig);
  ASSERT_TRUE(wait_pending(0xA2));
  EXPECT_EQ(SKF_ECCSignDataInteractiveCancel(c.cont, 1), SAR_OK);
  ASSERT_EQ(result.wait_for(generous), std::future_status::ready);
  EXPECT_EQ(result.get(), SKF_SAR_CANCELLED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, generous);
}

TEST_F(interactive_e2e, RefusalsSendNothing) {
  ECCSIGNATUREBLOB sig;
  size_t before = bus.token().history().size();
  EXPECT_EQ(SKF_ECCSignDataInteractive(c.cont, 1, 5, digest.data(), 31, &sig), SAR_INDATALENERR);
  EXPECT_EQ(SKF_ECCSignDataInteractive(nullptr, 1, 5, digest.data(), 32, &sig),
            SAR_INVALIDHANDLEERR);
  // Time-outs whose attempt count would wrap are refused.
  for (ULONG t : {0xFFFFFFFFu, 0xFFFFFFFBu, 86401u})
    EXPECT_EQ(SKF_ECCSignDataInteractive(c.cont, 1, t, digest.data(), 32, &sig),
              SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_ECCSignDataInteractive(c.cont, 1, 5, nullptr, 32, &sig), SAR_INVALIDPARAMERR);
  EXPECT_EQ(bus.token().history().size(), before);
}

}  // namespace
