// The flow of an application that knows nothing but skf.h: connect, create
// an application, log in, create a container, generate SM2 and RSA key
// pairs, sign, export the public keys. Then OpenSSL, reading only the
// exported blobs and the signatures, verifies everything.
//
// The part that plays the application (namespace client) uses the public
// header and the C++ standard library only; the harness around it starts
// the virtual token and does the checking.
#include <skf/skf.h>

#include <cstring>
#include <string>
#include <vector>

namespace client {

struct result {
  ULONG rc = SAR_OK;
  const char* step = "";
  std::vector<unsigned char> sm2_public;     // ECCPUBLICKEYBLOB bytes
  std::vector<unsigned char> sm2_signature;  // ECCSIGNATUREBLOB bytes
  std::vector<unsigned char> rsa_public;     // RSAPUBLICKEYBLOB bytes
  std::vector<unsigned char> rsa_signature;
};

// `digest` is e = SM3(Z || M) for the SM2 key; `digest_info` the DigestInfo
// to sign with RSA. Both are computed by the caller once it knows the SM2
// public key, hence the callback.
template <class DigestFor>
result run(DigestFor digest_for, const std::vector<unsigned char>& digest_info) {
  result out;
  auto fail = [&](const char* step, ULONG rc) {
    out.step = step;
    out.rc = rc;
    return out;
  };
  ULONG size = 0;
  ULONG rc = SKF_EnumDev(TRUE, nullptr, &size);
  if (rc != SAR_OK || size == 0) return fail("SKF_EnumDev", rc == SAR_OK ? SAR_FAIL : rc);
  std::vector<char> names(size);
  if ((rc = SKF_EnumDev(TRUE, names.data(), &size)) != SAR_OK) return fail("SKF_EnumDev", rc);
  DEVHANDLE dev = nullptr;
  if ((rc = SKF_ConnectDev(names.data(), &dev)) != SAR_OK) return fail("SKF_ConnectDev", rc);

  char app_name[] = "FLOW", admin[] = "Admin-000", user[] = "User-0000", cont_name[] = "main";
  HAPPLICATION app = nullptr;
  if ((rc = SKF_CreateApplication(dev, app_name, admin, 5, user, 5, SECURE_ANYONE_ACCOUNT, &app)) !=
      SAR_OK)
    return fail("SKF_CreateApplication", rc);
  ULONG retry = 0;
  if ((rc = SKF_VerifyPIN(app, USER_TYPE, user, &retry)) != SAR_OK)
    return fail("SKF_VerifyPIN", rc);
  HCONTAINER sm2 = nullptr, rsa = nullptr;
  if ((rc = SKF_CreateContainer(app, cont_name, &sm2)) != SAR_OK)
    return fail("SKF_CreateContainer", rc);
  char rsa_name[] = "rsa";
  if ((rc = SKF_CreateContainer(app, rsa_name, &rsa)) != SAR_OK)
    return fail("SKF_CreateContainer", rc);

  ECCPUBLICKEYBLOB ecc;
  if ((rc = SKF_GenECCKeyPair(sm2, SGD_SM2_1, &ecc)) != SAR_OK)
    return fail("SKF_GenECCKeyPair", rc);
  ULONG n = 0;
  if ((rc = SKF_ExportPublicKey(sm2, TRUE, nullptr, &n)) != SAR_OK)
    return fail("SKF_ExportPublicKey", rc);
  out.sm2_public.resize(n);
  if ((rc = SKF_ExportPublicKey(sm2, TRUE, out.sm2_public.data(), &n)) != SAR_OK)
    return fail("SKF_ExportPublicKey", rc);
  std::vector<unsigned char> e = digest_for(out.sm2_public);
  ECCSIGNATUREBLOB sig;
  if ((rc = SKF_ECCSignData(sm2, e.data(), static_cast<ULONG>(e.size()), &sig)) != SAR_OK)
    return fail("SKF_ECCSignData", rc);
  out.sm2_signature.assign(reinterpret_cast<unsigned char*>(&sig),
                           reinterpret_cast<unsigned char*>(&sig) + sizeof sig);

  RSAPUBLICKEYBLOB rsa_pub;
  if ((rc = SKF_GenRSAKeyPair(rsa, 2048, &rsa_pub)) != SAR_OK) return fail("SKF_GenRSAKeyPair", rc);
  n = 0;
  if ((rc = SKF_ExportPublicKey(rsa, TRUE, nullptr, &n)) != SAR_OK)
    return fail("SKF_ExportPublicKey", rc);
  out.rsa_public.resize(n);
  if ((rc = SKF_ExportPublicKey(rsa, TRUE, out.rsa_public.data(), &n)) != SAR_OK)
    return fail("SKF_ExportPublicKey", rc);
  n = 0;
  std::vector<unsigned char> info = digest_info;
  if ((rc = SKF_RSASignData(rsa, info.data(), static_cast<ULONG>(info.size()), nullptr, &n)) !=
      SAR_OK)
    return fail("SKF_RSASignData", rc);
  out.rsa_signature.resize(n);
  if ((rc = SKF_RSASignData(rsa, info.data(), static_cast<ULONG>(info.size()),
                            out.rsa_signature.data(), &n)) != SAR_OK)
    return fail("SKF_RSASignData", rc);
  out.rsa_signature.resize(n);

  SKF_CloseContainer(sm2);
  SKF_CloseContainer(rsa);
  SKF_CloseApplication(app);
  SKF_DisConnectDev(dev);
  return out;
}

}  // namespace client

// --- The harness -------------------------------------------------------------------

#include <gtest/gtest.h>

#include "support/openssl_ref.h"
#include "support/virtual_bus.h"

namespace {

using ref::bytes;

TEST(KeysFlow, OpenSslVerifiesWhatAnSkfClientProduced) {
  skf_test::virtual_bus bus(1, vtoken::report_class::large);
  const bytes message = {'p', 'a', 'y', ' ', '1', '0', '0'};
  bytes info = ref::hex("3031300d060960864801650304020105000420");
  bytes h = ref::digest(EVP_sha256(), message);
  info.insert(info.end(), h.begin(), h.end());
  auto e_for = [&](const std::vector<unsigned char>& blob) {
    return ref::sm2_e(bytes(blob.begin() + 36, blob.begin() + 68),
                      bytes(blob.begin() + 100, blob.begin() + 132), "1234567812345678", message);
  };
  client::result r = client::run(e_for, info);
  ASSERT_EQ(r.rc, SAR_OK) << r.step;

  // SM2: the exported blob is BitLen 256 and the coordinates in the last 32
  // bytes of their fields; OpenSSL computes Z and e itself.
  ASSERT_EQ(r.sm2_public.size(), 132u);
  uint32_t bits;
  memcpy(&bits, r.sm2_public.data(), 4);
  EXPECT_EQ(bits, 256u);
  ref::pkey_ptr sm2 = ref::sm2_key(bytes(r.sm2_public.begin() + 36, r.sm2_public.begin() + 68),
                                   bytes(r.sm2_public.begin() + 100, r.sm2_public.begin() + 132));
  ASSERT_TRUE(sm2);
  ASSERT_EQ(r.sm2_signature.size(), 128u);
  EXPECT_TRUE(
      ref::sm2_verify_message(sm2.get(), "1234567812345678", message,
                              bytes(r.sm2_signature.begin() + 32, r.sm2_signature.begin() + 64),
                              bytes(r.sm2_signature.begin() + 96, r.sm2_signature.end())));

  // RSA: a 2048-bit key fills the whole Modulus field.
  ASSERT_EQ(r.rsa_public.size(), 268u);
  memcpy(&bits, r.rsa_public.data() + 4, 4);
  EXPECT_EQ(bits, 2048u);
  ref::pkey_ptr rsa =
      ref::rsa_public_key(bytes(r.rsa_public.begin() + 8, r.rsa_public.begin() + 264),
                          bytes(r.rsa_public.begin() + 264, r.rsa_public.end()));
  ASSERT_TRUE(rsa);
  EXPECT_EQ(EVP_PKEY_get_bits(rsa.get()), 2048);
  EXPECT_TRUE(ref::rsa_verify_message(rsa.get(), EVP_sha256(), message, r.rsa_signature));
  bytes other = message;
  other.back() = '1';
  EXPECT_FALSE(ref::rsa_verify_message(rsa.get(), EVP_sha256(), other, r.rsa_signature));
}

}  // namespace
