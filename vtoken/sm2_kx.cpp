// SM2 key agreement and the SM3 key-derivation function (see sm2_kx.h).
#include "vtoken/sm2_kx.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "vtoken/crypto.h"

namespace vtoken::kx {

namespace {

struct bn_free {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct group_free {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct point_free {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct bnctx_free {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
using group_ptr = std::unique_ptr<EC_GROUP, group_free>;
using point_ptr = std::unique_ptr<EC_POINT, point_free>;
using bnctx_ptr = std::unique_ptr<BN_CTX, bnctx_free>;

constexpr size_t coordinate = 32;
constexpr int w_bits = 127;  // ceil(ceil(log2 n) / 2) - 1 for the 256-bit order

bn_ptr new_bn() {
  bn_ptr b(BN_new());
  if (!b) throw crypto_error("out of memory");
  return b;
}

bn_ptr bn_of(const bytes& v) {
  bn_ptr b(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
  if (!b) throw crypto_error("BN_bin2bn");
  return b;
}

group_ptr sm2_group() {
  group_ptr g(EC_GROUP_new_by_curve_name(NID_sm2));
  if (!g) throw crypto_error("no SM2 group");
  return g;
}

void put_bn(bytes& out, const BIGNUM* v) {
  uint8_t f[coordinate];
  if (BN_bn2binpad(v, f, sizeof f) != static_cast<int>(coordinate))
    throw crypto_error("SM2 value too long");
  out.insert(out.end(), f, f + coordinate);
}

// The point (x, y), or null when it is not on the curve.
point_ptr point_of(const EC_GROUP* g, const asym::sm2_public& k, BN_CTX* ctx) {
  if (k.x.size() != coordinate || k.y.size() != coordinate) return nullptr;
  bn_ptr x = bn_of(k.x), y = bn_of(k.y);
  point_ptr p(EC_POINT_new(g));
  if (!p) throw crypto_error("out of memory");
  if (EC_POINT_set_affine_coordinates(g, p.get(), x.get(), y.get(), ctx) != 1) return nullptr;
  return p;
}

// x̄ = 2^w + (x mod 2^w).
bn_ptr x_bar(const bytes& x) {
  bn_ptr v = bn_of(x);
  // Fails (and leaves x alone) when x has no more than w bits already.
  (void)BN_mask_bits(v.get(), w_bits);
  if (BN_set_bit(v.get(), w_bits) != 1) throw crypto_error("BN_set_bit");
  return v;
}

}  // namespace

bytes sm3_kdf(const uint8_t* z, size_t n, size_t length) {
  bytes out;
  out.reserve(length + 32);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) throw crypto_error("out of memory");
  for (uint32_t ct = 1; out.size() < length; ++ct) {
    uint8_t counter[4];
    put_be32(counter, ct);
    uint8_t h[EVP_MAX_MD_SIZE];
    unsigned int hn = 0;
    if (EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), z, n) != 1 ||
        EVP_DigestUpdate(ctx.get(), counter, sizeof counter) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), h, &hn) != 1)
      throw crypto_error("SM3 failed");
    out.insert(out.end(), h, h + hn);
    OPENSSL_cleanse(h, sizeof h);
  }
  out.resize(length);
  return out;
}

std::optional<bytes> sm2_z(const uint8_t* x, const uint8_t* y, const uint8_t* id,
                           size_t id_length) {
  if (id_length > 0x1FFF) return std::nullopt;  // ENTL is the ID's bit length in 16 bits
  group_ptr g = sm2_group();
  bn_ptr p = new_bn(), a = new_bn(), b = new_bn(), gx = new_bn(), gy = new_bn();
  if (EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
      EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), gx.get(), gy.get(),
                                      nullptr) != 1)
    throw crypto_error("SM2 parameters");
  if (!point_of(g.get(), asym::sm2_public{bytes(x, x + coordinate), bytes(y, y + coordinate)},
                nullptr))
    return std::nullopt;

  bytes input;
  append_be16(input, static_cast<uint16_t>(id_length * 8));
  input.insert(input.end(), id, id + id_length);
  for (const BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) put_bn(input, v);
  input.insert(input.end(), x, x + coordinate);
  input.insert(input.end(), y, y + coordinate);
  uint8_t z[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(input.data(), input.size(), z, &n, EVP_sm3(), nullptr) != 1)
    throw crypto_error("SM3 failed");
  return bytes(z, z + n);
}

std::optional<bytes> agreed_key(const asym::sm2_private& own, const asym::sm2_private& own_temp,
                                const asym::sm2_public& peer, const asym::sm2_public& peer_temp,
                                const bytes& z_sponsor, const bytes& z_responder, size_t length) {
  group_ptr g = sm2_group();
  bnctx_ptr ctx(BN_CTX_new());
  if (!ctx) throw crypto_error("out of memory");
  point_ptr pb = point_of(g.get(), peer, ctx.get());
  point_ptr rb = point_of(g.get(), peer_temp, ctx.get());
  if (!pb || !rb) return std::nullopt;

  // t = (d + x̄own · r) mod n
  bn_ptr t = new_bn();
  {
    bn_ptr d = bn_of(own.d), r = bn_of(own_temp.d), x1 = x_bar(own_temp.x);
    bn_ptr prod = new_bn();
    if (BN_mod_mul(prod.get(), x1.get(), r.get(), EC_GROUP_get0_order(g.get()), ctx.get()) != 1 ||
        BN_mod_add(t.get(), d.get(), prod.get(), EC_GROUP_get0_order(g.get()), ctx.get()) != 1)
      throw crypto_error("BN arithmetic");
  }
  // U = t · (P + x̄peer · R); the cofactor of the curve is 1.
  bn_ptr x2 = x_bar(peer_temp.x);
  point_ptr sum(EC_POINT_new(g.get())), u(EC_POINT_new(g.get()));
  if (!sum || !u) throw crypto_error("out of memory");
  if (EC_POINT_mul(g.get(), sum.get(), nullptr, rb.get(), x2.get(), ctx.get()) != 1 ||
      EC_POINT_add(g.get(), sum.get(), sum.get(), pb.get(), ctx.get()) != 1 ||
      EC_POINT_mul(g.get(), u.get(), nullptr, sum.get(), t.get(), ctx.get()) != 1)
    throw crypto_error("EC arithmetic");
  if (EC_POINT_is_at_infinity(g.get(), u.get()) == 1) return std::nullopt;
  bn_ptr ux = new_bn(), uy = new_bn();
  if (EC_POINT_get_affine_coordinates(g.get(), u.get(), ux.get(), uy.get(), ctx.get()) != 1)
    throw crypto_error("EC coordinates");

  bytes input;
  put_bn(input, ux.get());
  put_bn(input, uy.get());
  input.insert(input.end(), z_sponsor.begin(), z_sponsor.end());
  input.insert(input.end(), z_responder.begin(), z_responder.end());
  bytes key = sm3_kdf(input.data(), input.size(), length);
  OPENSSL_cleanse(input.data(), input.size());
  return key;
}

}  // namespace vtoken::kx
