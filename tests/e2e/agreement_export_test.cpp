// SM2 key agreement and session-key export through skf.h against virtual
// tokens, OpenSSL as the reference: the agreement between two containers on
// one token and on two tokens gives both sides one key (what one side
// enciphers the other deciphers), a wrong peer key another; session keys
// exported under an SM2 or RSA public key decrypt with OpenSSL to the key
// that enciphers as the token does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/e2e_keys.h"
#include "support/openssl_ref.h"
#include "support/virtual_bus.h"

using namespace skf_test;

namespace {

const bytes plain = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                     0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 1,    2,    3,    4,    5,    6,
                     7,    8,    9,    10,   11,   12,   13,   14,   15,   16};

// A party of the agreement: a container with an OpenSSL-made SM2 exchange
// key pair imported in plain.
struct party {
  logged_container c;
  ECCPUBLICKEYBLOB pub;
  std::string id;
};

party make_party(DEVHANDLE dev, const char* container, const std::string& id) {
  party p;
  p.c = open_logged_container(dev, container);
  ref::pkey_ptr k = ref::generate("SM2");
  sm2_numbers n = numbers_of(k.get());
  p.pub = sm2_public_blob(n.x, n.y);
  ECCPRIVATEKEYBLOB pri = sm2_private_blob(n.d);
  EXPECT_EQ(SKF_ImportExtECCKeyPair(p.c.cont, 0, &p.pub, &pri), SAR_OK);
  p.id = id;
  return p;
}

BYTE* id_of(party& p) { return reinterpret_cast<BYTE*>(p.id.data()); }
ULONG id_len(const party& p) { return static_cast<ULONG>(p.id.size()); }

// Runs an agreement; `sponsor_sees` is the responder's public key as the
// sponsor is given it. The two session-key handles come back.
void agree(party& sponsor, party& responder, ECCPUBLICKEYBLOB sponsor_sees, HANDLE* ka,
           HANDLE* kb) {
  ECCPUBLICKEYBLOB temp_a, temp_b;
  memset(&temp_a, 0, sizeof temp_a);
  memset(&temp_b, 0, sizeof temp_b);
  HANDLE agreement = nullptr;
  ASSERT_EQ(SKF_GenerateAgreementDataWithECC(sponsor.c.cont, SGD_SM4_ECB, &temp_a, id_of(sponsor),
                                             id_len(sponsor), &agreement),
            SAR_OK);
  EXPECT_EQ(temp_a.BitLen, 256u);
  ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(
                responder.c.cont, SGD_SM4_ECB, &sponsor.pub, &temp_a, &temp_b, id_of(responder),
                id_len(responder), id_of(sponsor), id_len(sponsor), kb),
            SAR_OK);
  ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &sponsor_sees, &temp_b, id_of(responder),
                                   id_len(responder), ka),
            SAR_OK);
  // The agreement handle closes like any session key.
  EXPECT_EQ(SKF_CloseHandle(agreement), SAR_OK);
}

class agreement_e2e : public ::testing::TestWithParam<unsigned> {
 protected:
  void SetUp() override {
    DEVHANDLE d0 = connect_at(0);
    DEVHANDLE d1 = GetParam() == 2 ? connect_at(1) : d0;
    ASSERT_NE(d0, nullptr);
    ASSERT_NE(d1, nullptr);
    a = make_party(d0, "sponsor", "alice@example");
    if (GetParam() == 2) {
      b = make_party(d1, "responder", "bob@example");
    } else {
      b.c.dev = d0;
      b.c.app = a.c.app;
      ASSERT_EQ(SKF_CreateContainer(a.c.app, text("responder"), &b.c.cont), SAR_OK);
      ref::pkey_ptr k = ref::generate("SM2");
      sm2_numbers n = numbers_of(k.get());
      b.pub = sm2_public_blob(n.x, n.y);
      ECCPRIVATEKEYBLOB pri = sm2_private_blob(n.d);
      ASSERT_EQ(SKF_ImportExtECCKeyPair(b.c.cont, 0, &b.pub, &pri), SAR_OK);
      b.id = "bob@example";
    }
  }
  virtual_bus bus{GetParam()};
  party a, b;
};

TEST_P(agreement_e2e, BothSidesDeriveOneKey) {
  HANDLE ka = nullptr, kb = nullptr;
  agree(a, b, b.pub, &ka, &kb);
  ASSERT_NE(ka, nullptr);
  ASSERT_NE(kb, nullptr);
  bytes ct = token_encrypt(ka, plain);
  ASSERT_EQ(ct.size(), plain.size());
  EXPECT_NE(ct, plain);
  EXPECT_EQ(token_decrypt(kb, ct), plain);
  EXPECT_EQ(token_encrypt(kb, plain), ct);
}

TEST_P(agreement_e2e, AWrongPeerKeyGivesAnotherKey) {
  HANDLE ka = nullptr, kb = nullptr;
  agree(a, b, a.pub, &ka, &kb);  // the sponsor takes its own key for the responder's
  bytes ct = token_encrypt(ka, plain);
  ASSERT_EQ(ct.size(), plain.size());
  EXPECT_NE(token_decrypt(kb, ct), plain);
}

// The Ex forms pass their flag as P1 (flag 0 gives 1, any other 0), and
// the sponsor's key has the algorithm of the first step.
TEST_P(agreement_e2e, ExFlagsBecomeP1) {
  auto last_p1 = [&](uint8_t ins) {
    int p1 = -1;
    for (size_t i = 0; i < GetParam(); ++i)
      for (const auto& r : bus.token(i).history())
        if (r.parsed && r.ins == ins) p1 = r.p1;
    return p1;
  };
  for (BYTE flag : {0, 1, 7}) {
    SCOPED_TRACE(int{flag});
    ECCPUBLICKEYBLOB temp_a, temp_b;
    HANDLE agreement = nullptr, ka = nullptr, kb = nullptr;
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(a.c.cont, SGD_SM4_ECB, &temp_a, id_of(a), id_len(a),
                                               &agreement),
              SAR_OK);
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECCEx(b.c.cont, flag, SGD_SM4_ECB, &a.pub, &temp_a,
                                                       &temp_b, id_of(b), id_len(b), id_of(a),
                                                       id_len(a), &kb),
              SAR_OK);
    EXPECT_EQ(last_p1(0x84), flag == 0 ? 1 : 0);
    ASSERT_EQ(SKF_GenerateKeyWithECCEx(agreement, flag, &b.pub, &temp_b, id_of(b), id_len(b), &ka),
              SAR_OK);
    EXPECT_EQ(last_p1(0x86), flag == 0 ? 1 : 0);
    bytes ct = token_encrypt(ka, plain);
    EXPECT_EQ(token_decrypt(kb, ct), plain);
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, agreement_e2e, ::testing::Values(1u, 2u), [](const auto& info) {
  return info.param == 1 ? "OneToken" : "TwoTokens";
});

// --- Export --------------------------------------------------------------------------

class export_e2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = connect_first();
    ASSERT_NE(dev, nullptr);
    c = open_logged_container(dev, "export");
  }
  // The session key's ECB ciphertext of `plain` matches OpenSSL's under `key`.
  void expect_key(HANDLE h, const bytes& key) {
    ASSERT_EQ(key.size(), 16u);
    EXPECT_EQ(token_encrypt(h, plain), sm4(true, EVP_sm4_ecb(), key, plain, false));
  }
  virtual_bus bus;
  DEVHANDLE dev = nullptr;
  logged_container c;
};

TEST_F(export_e2e, Sm2ExportDecryptsWithOpenSsl) {
  ref::pkey_ptr k = ref::generate("SM2");
  sm2_numbers n = numbers_of(k.get());
  ECCPUBLICKEYBLOB pub = sm2_public_blob(n.x, n.y);
  bytes blob = cipher_room(64);
  HANDLE h = nullptr;
  ASSERT_EQ(SKF_ECCExportSessionKey(c.cont, SGD_SM4_ECB, &pub,
                                    reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), &h),
            SAR_OK);
  auto key = ref::pkey_decrypt(k.get(), der_of_cipher_blob(blob));
  ASSERT_TRUE(key);
  expect_key(h, *key);
  // The same key again, by its handle, in both forms.
  for (auto f : {SKF_ECCExportSessionKeyByHandle, SKF_ECCExportSessionKeyByHandleEx}) {
    bytes again = cipher_room(64);
    ASSERT_EQ(f(h, &pub, reinterpret_cast<ECCCIPHERBLOB*>(again.data())), SAR_OK);
    EXPECT_NE(again, blob);  // a fresh encryption
    EXPECT_EQ(ref::pkey_decrypt(k.get(), der_of_cipher_blob(again)), key);
    int p1 = -1;
    for (const auto& r : bus.token().history())
      if (r.parsed && r.ins == 0x80) p1 = r.p1;
    EXPECT_EQ(p1, f == SKF_ECCExportSessionKeyByHandleEx ? 1 : 0);
  }
  // A point off the curve is refused by the token and makes no key.
  ECCPUBLICKEYBLOB bad = pub;
  bad.YCoordinate[63] ^= 1;
  HANDLE none = nullptr;
  EXPECT_NE(SKF_ECCExportSessionKey(c.cont, SGD_SM4_ECB, &bad,
                                    reinterpret_cast<ECCCIPHERBLOB*>(blob.data()), &none),
            SAR_OK);
  EXPECT_EQ(none, nullptr);
}

TEST_F(export_e2e, RsaExportDecryptsWithOpenSsl) {
  for (uint32_t bits : {1024u, 2048u}) {
    SCOPED_TRACE(bits);
    ref::pkey_ptr k = ref::generate("RSA", static_cast<int>(bits));
    RSAPUBLICKEYBLOB pub = rsa_public_blob(k.get(), bits);
    // One byte short: the needed length and no handle.
    bytes out(bits / 8);
    ULONG n = bits / 8 - 1;
    HANDLE h = nullptr;
    EXPECT_EQ(SKF_RSAExportSessionKey(c.cont, SGD_SM4_ECB, &pub, out.data(), &n, &h),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, bits / 8);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(SKF_RSAExportSessionKey(c.cont, SGD_SM4_ECB, &pub, out.data(), &n, &h), SAR_OK);
    ASSERT_EQ(n, bits / 8);
    auto key = ref::pkey_decrypt(k.get(), out, true);
    ASSERT_TRUE(key);
    expect_key(h, *key);
    bytes again(bits / 8);
    n = static_cast<ULONG>(again.size());
    ASSERT_EQ(SKF_RSAExportSessionKeyByHandle(h, &pub, again.data(), &n), SAR_OK);
    EXPECT_EQ(ref::pkey_decrypt(k.get(), again, true), key);
    EXPECT_EQ(SKF_RSAExportSessionKeyByHandle(h, &pub, nullptr, &n), SAR_INVALIDPARAMERR);
  }
  HANDLE h = nullptr;
  ULONG n = 0;
  EXPECT_EQ(SKF_RSAExportSessionKey(c.cont, SGD_SM4_ECB, nullptr, nullptr, &n, &h),
            SAR_INVALIDPARAMERR);
}

}  // namespace
