// Reference values of the SM2 tests, the only ones: the example key pair,
// ID, message, Z, e and signature of the SM2 standard's signature example,
// and Z computed independently with OpenSSL from the curve parameters it
// holds for NID_sm2.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ossl_ptr.h"



namespace sm2_ref {

using bytes = std::vector<uint8_t>;

inline bytes from_hex(const std::string& h) {
  bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
  return out;
}

// The example of the standard: private key, public key, signer ID, and the
// Z and message digest it publishes for them and the message
// "message digest".
inline const bytes example_d = from_hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
inline const bytes example_x = from_hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
inline const bytes example_y = from_hex("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
inline const std::string example_id = "1234567812345678";
inline const std::string example_message = "message digest";
inline const bytes example_z = from_hex("B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3");
inline const bytes example_e = from_hex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
// The signature (r, s) it publishes for e.
inline const bytes example_r = from_hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
inline const bytes example_s = from_hex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");

inline bytes bn32(const BIGNUM* v) {
  bytes out(32);
  if (BN_bn2binpad(v, out.data(), 32) != 32) throw std::runtime_error("BN_bn2binpad");
  return out;
}

// a, b, xG, yG of the curve OpenSSL knows as NID_sm2.
inline bytes curve_params() {
  ossl::group_ptr g(EC_GROUP_new_by_curve_name(NID_sm2));
  ossl::bn_ptr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
  if (!g || EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), x.get(), y.get(),
                                      nullptr) != 1)
    throw std::runtime_error("SM2 group");
  bytes out;
  for (const BIGNUM* v : {a.get(), b.get(), x.get(), y.get()}) {
    bytes f = bn32(v);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

inline bytes digest(const EVP_MD* md, const bytes& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1)
    throw std::runtime_error("EVP_Digest");
  return bytes(out, out + n);
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA).
inline bytes z_of(const bytes& x, const bytes& y, const std::string& id) {
  bytes in;
  const size_t entl = id.size() * 8;
  in.push_back(static_cast<uint8_t>(entl >> 8));
  in.push_back(static_cast<uint8_t>(entl));
  in.insert(in.end(), id.begin(), id.end());
  bytes c = curve_params();
  in.insert(in.end(), c.begin(), c.end());
  in.insert(in.end(), x.begin(), x.end());
  in.insert(in.end(), y.begin(), y.end());
  return digest(EVP_sm3(), in);
}

// The public key d·G, as x and y.
inline void public_of(const bytes& d, bytes* x, bytes* y) {
  ossl::group_ptr g(EC_GROUP_new_by_curve_name(NID_sm2));
  ossl::secret_bn_ptr k(BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr));
  ossl::point_ptr q(EC_POINT_new(g.get()));
  ossl::bn_ptr qx(BN_new()), qy(BN_new());
  if (EC_POINT_mul(g.get(), q.get(), k.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(g.get(), q.get(), qx.get(), qy.get(), nullptr) != 1)
    throw std::runtime_error("EC_POINT_mul");
  *x = bn32(qx.get());
  *y = bn32(qy.get());
}

}  // namespace sm2_ref
