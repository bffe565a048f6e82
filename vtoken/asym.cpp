// RSA and SM2 through OpenSSL 3's EVP interface, with keys held as
// fixed-width big-endian numbers.
#include "vtoken/asym.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <list>
#include <memory>
#include <mutex>

namespace vtoken::asym {

namespace {

// BN_clear_free zeroes the digits before releasing them, so a BIGNUM that held a private number
// leaves nothing behind. Plain BN_free would not do that.
struct bn_free {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct pkey_free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct ctx_free {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct bld_free {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct params_free {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct group_free {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct point_free {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct bnctx_free {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct sig_free {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using bn_ptr = std::unique_ptr<BIGNUM, bn_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ctx_free>;
using bld_ptr = std::unique_ptr<OSSL_PARAM_BLD, bld_free>;
using params_ptr = std::unique_ptr<OSSL_PARAM, params_free>;
using group_ptr = std::unique_ptr<EC_GROUP, group_free>;
using point_ptr = std::unique_ptr<EC_POINT, point_free>;
using bnctx_ptr = std::unique_ptr<BN_CTX, bnctx_free>;
using sig_ptr = std::unique_ptr<ECDSA_SIG, sig_free>;

[[noreturn]] void fail(const char* what) { throw crypto_error(what); }

// The cleanse has to come before clear(), because afterwards size() is 0 and nothing would be
// overwritten. OPENSSL_cleanse is used since a plain memset on a buffer about to be dropped may be
// optimised away.
void wipe_bytes(bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// Leading zero bytes carry no value and are lost in the BIGNUM, which is why the way back goes
// through fixed() with an explicit width.
bn_ptr to_bn(const bytes& b) {
  bn_ptr r(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  if (!r) fail("BN_bin2bn");
  return r;
}
bn_ptr to_bn(const uint8_t* p, size_t n) {
  bn_ptr r(BN_bin2bn(p, static_cast<int>(n), nullptr));
  if (!r) fail("BN_bin2bn");
  return r;
}

// A number as exactly `width` bytes; empty when it does not fit.
std::optional<bytes> fixed(const BIGNUM* b, size_t width) {
  bytes out(width);
  if (BN_bn2binpad(b, out.data(), static_cast<int>(width)) < 0) return std::nullopt;
  return out;
}

bytes fixed_or_throw(const BIGNUM* b, size_t width) {
  auto v = fixed(b, width);
  if (!v) fail("number wider than its field");
  return *v;
}

// With raw null, OpenSSL allocates the BIGNUM itself and the caller owns it, so it goes into a
// bn_ptr before anything can throw. The result is padded on the left: exponent 65537 at width 4
// becomes 00 01 00 01.
bytes get_bn(const EVP_PKEY* k, const char* name, size_t width) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(k, name, &raw) != 1) fail("EVP_PKEY_get_bn_param");
  bn_ptr b(raw);
  return fixed_or_throw(b.get(), width);
}

// Two kinds of failure are kept apart: trouble setting up the builder or context throws, while
// numbers that OpenSSL refuses to turn into a key give null. The builder holds only pointers to
// the pushed values until OSSL_PARAM_BLD_to_param runs here, so callers must keep their BIGNUMs
// and byte strings alive up to this call.
pkey_ptr from_data(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  params_ptr params(OSSL_PARAM_BLD_to_param(bld));
  if (!params) fail("OSSL_PARAM_BLD_to_param");
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) fail("EVP_PKEY_fromdata_init");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) != 1) return nullptr;
  return pkey_ptr(raw);
}

ctx_ptr ctx_of(EVP_PKEY* k) {
  ctx_ptr c(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
  if (!c) fail("EVP_PKEY_CTX_new_from_pkey");
  return c;
}

// --- Key objects of used keys -------------------------------------------------

// Building an EVP_PKEY from the numbers (and, for RSA, its blinding state at
// the first private operation) costs more than the operation itself, so the
// key objects of recently used keys are kept, found by the numbers that make
// them. A key that changes (a new pair, an import) has other numbers and so
// another entry; the entries of keys no longer used age out. The entries'
// numbers include private ones: they are compared in constant time and
// wiped when an entry goes.
class pkey_cache {
 public:
  // The cached object for these numbers, or the one make() builds (kept when
  // it is not null). The caller holds its own reference.
  template <class Make>
  pkey_ptr find_or_make(bytes&& id, Make make) {
    // Wipes the lookup id on every way out: a hit, a null from make() or an exception. After a
    // successful insert the bytes have been moved into the entry, so the wipe finds an empty
    // buffer and the cached copy is untouched.
    struct wipe_id {
      bytes& b;
      ~wipe_id() { wipe_bytes(b); }
    } wipe_at_return{id};
    // The lock is held through make() as well, so two threads asking for the same new key cannot
    // both build it. The price is that other lookups wait for the build. make() must not call back
    // into the cache, as the mutex is not recursive.
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      // The size test comes first because CRYPTO_memcmp reads id.size() bytes from both sides.
      if (it->id.size() == id.size() && CRYPTO_memcmp(it->id.data(), id.data(), id.size()) == 0) {
        // splice relinks the node at the front without copying it, so `it` stays valid for the
        // next line. Keeping hits at the front is what makes the back entry the least recently
        // used one.
        entries_.splice(entries_.begin(), entries_, it);
        return shared(it->key.get());
      }
    }
    pkey_ptr key = make();
    if (!key) return nullptr;
    // The list gets a second reference of its own while `key` stays with the caller, so a later
    // eviction cannot free a key that is still in use.
    entries_.push_front({std::move(id), shared(key.get())});
    // One entry goes in at a time, so dropping one is enough: the 17th key pushes out the entry at
    // the back. Its id is wiped first, since destroying the vector would only release the memory.
    if (entries_.size() > capacity) {
      wipe_bytes(entries_.back().id);
      entries_.pop_back();
    }
    return key;
  }

 private:
  static constexpr size_t capacity = 16;
  // Raises the reference count before wrapping the same pointer, so that each pkey_ptr has one
  // reference to give back. Wrapping without the up_ref would free the key twice.
  static pkey_ptr shared(EVP_PKEY* k) {
    if (EVP_PKEY_up_ref(k) != 1) fail("EVP_PKEY_up_ref");
    return pkey_ptr(k);
  }
  struct entry {
    bytes id;
    pkey_ptr key;
  };
  std::mutex mu_;
  std::list<entry> entries_;  // most recently used first
};

// Never destroyed: key objects must not be freed after OpenSSL's own
// clean-up at exit.
pkey_cache& key_cache() {
  static auto* c = new pkey_cache;
  return *c;
}

// The numbers of a key as one unambiguous byte string: a kind byte, then
// each field with its length.
bytes key_id(uint8_t kind, std::initializer_list<const bytes*> fields) {
  bytes id{kind};
  for (const bytes* f : fields) {
    id.push_back(static_cast<uint8_t>(f->size() >> 8));
    id.push_back(static_cast<uint8_t>(f->size()));
    id.insert(id.end(), f->begin(), f->end());
  }
  return id;
}

// --- RSA keys ------------------------------------------------------------------

pkey_ptr build_rsa_pkey(const rsa_public& k) {
  bld_ptr bld(OSSL_PARAM_BLD_new());
  // Both numbers live until the function returns, which covers the conversion inside from_data.
  bn_ptr n = to_bn(k.n), e = to_bn(k.e);
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    fail("RSA public parameters");
  return from_data("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY);
}

pkey_ptr build_rsa_pkey(const rsa_private& k) {
  bld_ptr bld(OSSL_PARAM_BLD_new());
  if (!bld) fail("OSSL_PARAM_BLD_new");
  const std::pair<const char*, const bytes*> fields[] = {
      {OSSL_PKEY_PARAM_RSA_N, &k.n},          {OSSL_PKEY_PARAM_RSA_E, &k.e},
      {OSSL_PKEY_PARAM_RSA_D, &k.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &k.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &k.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &k.dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &k.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &k.qinv},
  };
  // The builder stores pointers, not copies, so all eight BIGNUMs are held here until from_data
  // has converted them. Dropping each one at the end of its loop turn would leave dangling
  // pointers.
  std::vector<bn_ptr> keep;
  for (const auto& [name, value] : fields) {
    keep.push_back(to_bn(*value));
    if (OSSL_PARAM_BLD_push_BN(bld.get(), name, keep.back().get()) != 1) fail("RSA parameters");
  }
  return from_data("RSA", bld.get(), EVP_PKEY_KEYPAIR);
}

// The lambda captures `k` by reference, which is fine because find_or_make runs it before
// returning and does not store it. The result is null when OpenSSL refuses the numbers, so callers
// check it.
pkey_ptr rsa_pkey(const rsa_public& k) {
  return key_cache().find_or_make(key_id('r', {&k.n, &k.e}), [&] { return build_rsa_pkey(k); });
}

pkey_ptr rsa_pkey(const rsa_private& k) {
  return key_cache().find_or_make(
      key_id('R', {&k.n, &k.e, &k.d, &k.p, &k.q, &k.dp, &k.dq, &k.qinv}),
      [&] { return build_rsa_pkey(k); });
}

size_t rsa_bytes(const rsa_public& k) { return k.n.size(); }

// The size of n decides the key size: 128 bytes is 1024 bits and 256 bytes is 2048 bits. The top
// bit of n must be set, otherwise the modulus would be shorter than its field claims.
bool well_formed(const rsa_public& k) {
  return rsa_bits_supported(static_cast<uint32_t>(k.n.size() * 8)) && k.e.size() == 4 &&
         !k.n.empty() && (k.n[0] & 0x80) != 0;
}

bool well_formed(const rsa_private& k) {
  // For 2048 bits this gives w = 256 and h = 128. The && chain compares n's size with w, which is
  // nonzero once the bit length is accepted, before n[0] is read.
  size_t w = k.bits / 8, h = w / 2;
  return rsa_bits_supported(k.bits) && k.n.size() == w && k.e.size() == 4 && k.d.size() == w &&
         k.p.size() == h && k.q.size() == h && k.dp.size() == h && k.dq.size() == h &&
         k.qinv.size() == h && (k.n[0] & 0x80) != 0;
}

// One EVP asymmetric-cipher operation with a padding mode.
std::optional<bytes> rsa_cipher(EVP_PKEY* key, bool encrypt, int padding, const uint8_t* in,
                                size_t n) {
  // A fresh context per operation means the shared, cached key object carries no padding or mode
  // from one call to the next.
  ctx_ptr ctx = ctx_of(key);
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) != 1)
    fail("RSA cipher init");
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) fail("RSA padding");
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // A wrong block is an error, not a random plaintext.
  if (!encrypt && padding == RSA_PKCS1_PADDING) {
    // The OSSL_PARAM entry points at `off` and does not copy it, so the variable has to outlive
    // the set_params call below.
    unsigned int off = 0;
    OSSL_PARAM p[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
                      OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX_set_params(ctx.get(), p);
  }
#endif
  size_t len = 0;
  // Runs the operation in the chosen direction. Called with a null output it only reports the
  // needed size, and with a buffer it does the work, taking the capacity in *out_len and leaving
  // the real length there.
  auto run = [&](uint8_t* out, size_t* out_len) {
    return encrypt ? EVP_PKEY_encrypt(ctx.get(), out, out_len, in, n)
                   : EVP_PKEY_decrypt(ctx.get(), out, out_len, in, n);
  };
  if (run(nullptr, &len) != 1) return std::nullopt;
  bytes out(len);
  // A failed decryption may have left part of a plaintext in the buffer, so it is wiped and not
  // just dropped.
  if (run(out.data(), &len) != 1) {
    wipe_bytes(out);
    return std::nullopt;
  }
  // The first call gives an upper bound. Decrypting a 5-byte PKCS#1 message under a 2048-bit key
  // can start from a 256-byte buffer and end with len = 5.
  out.resize(len);
  return out;
}

// --- SM2 helpers -------------------------------------------------------------------

struct sm2_curve {
  group_ptr group;
  // BN_CTX is scratch space that must not be shared between threads, so each caller builds its own
  // sm2_curve on the stack.
  bnctx_ptr bnctx;
  bn_ptr p, order;
  sm2_curve()
      : group(EC_GROUP_new_by_curve_name(NID_sm2)),
        bnctx(BN_CTX_new()),
        p(BN_new()),
        order(BN_new()) {
    // The initialisers above cannot report failure themselves, so all four pointers are checked
    // here before the body uses them.
    if (!group || !bnctx || !p || !order) fail("SM2 group");
    // Only the field prime is asked for; the two nulls skip the curve coefficients. The order is
    // copied because get0 returns a pointer that still belongs to the group.
    if (EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, bnctx.get()) != 1 ||
        BN_copy(order.get(), EC_GROUP_get0_order(group.get())) == nullptr)
      fail("SM2 curve parameters");
  }
};

// The point (x, y) when it lies on the curve with canonical coordinates.
point_ptr sm2_point(sm2_curve& c, const bytes& x, const bytes& y) {
  if (x.size() != sm2_bytes || y.size() != sm2_bytes) return nullptr;
  bn_ptr bx = to_bn(x), by = to_bn(y);
  // Without this check x and x + p could stand for the same point whenever both fit in 32 bytes.
  // Each point is accepted in one encoding only.
  if (BN_cmp(bx.get(), c.p.get()) >= 0 || BN_cmp(by.get(), c.p.get()) >= 0) return nullptr;
  point_ptr pt(EC_POINT_new(c.group.get()));
  if (!pt) fail("EC_POINT_new");
  if (EC_POINT_set_affine_coordinates(c.group.get(), pt.get(), bx.get(), by.get(), c.bnctx.get()) !=
      1)
    return nullptr;
  if (EC_POINT_is_on_curve(c.group.get(), pt.get(), c.bnctx.get()) != 1) return nullptr;
  return pt;
}

// The standard uncompressed point encoding: the marker 04, then x, then y. With 32-byte
// coordinates that is 1 + 32 + 32 = 65 bytes.
bytes uncompressed(const bytes& x, const bytes& y) {
  bytes pub;
  pub.reserve(65);
  pub.push_back(0x04);
  pub.insert(pub.end(), x.begin(), x.end());
  pub.insert(pub.end(), y.begin(), y.end());
  return pub;
}

// A null `d` builds a public key, otherwise a key pair. `pub` and `priv` are declared at function
// level so that they outlive from_data, which reads them through the builder. Unlike the RSA
// builders this one throws when the key is refused, so its callers need no null check but must
// validate foreign points beforehand.
pkey_ptr build_sm2_pkey(const sm2_public& k, const bytes* d) {
  bld_ptr bld(OSSL_PARAM_BLD_new());
  if (!bld) fail("OSSL_PARAM_BLD_new");
  bytes pub = uncompressed(k.x, k.y);
  bn_ptr priv;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                       pub.size()) != 1)
    fail("SM2 parameters");
  if (d != nullptr) {
    priv = to_bn(*d);
    if (OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1)
      fail("SM2 private parameter");
  }
  pkey_ptr key = from_data("SM2", bld.get(), d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
  if (!key) fail("SM2 key");
  return key;
}

// The private number is part of the id under its own kind byte, so a lookup for a key pair never
// returns the public-only object of the same point.
pkey_ptr sm2_pkey(const sm2_public& k, const bytes* d) {
  bytes id = d ? key_id('S', {&k.x, &k.y, d}) : key_id('s', {&k.x, &k.y});
  return key_cache().find_or_make(std::move(id), [&] { return build_sm2_pkey(k, d); });
}

// --- DER ------------------------------------------------------------------------------

void der_length(bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[8];
  int k = 0;
  // Collects the bytes lowest first, and the loop below writes them out in reverse. Eight slots
  // are enough for a 64-bit size_t.
  for (size_t v = n; v != 0; v >>= 8) tmp[k++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out.push_back(tmp[--k]);
}

void der_tlv(bytes& out, uint8_t tag, const uint8_t* v, size_t n) {
  out.push_back(tag);
  der_length(out, n);
  out.insert(out.end(), v, v + n);
}

// Writes the shortest INTEGER for a non-negative number. Leading zeros are dropped but one byte is
// kept, and a 00 goes in front when the top bit is set, since DER would otherwise read the value
// as negative. So 00 00 80 becomes 02 02 00 80, and an empty value becomes 02 01 00, the number
// zero.
void der_unsigned(bytes& out, const bytes& value) {
  size_t i = 0;
  while (i + 1 < value.size() && value[i] == 0) ++i;
  bytes v;
  if (value.empty() || (value[i] & 0x80) != 0) v.push_back(0);
  v.insert(v.end(), value.begin() + static_cast<long>(i), value.end());
  der_tlv(out, 0x02, v.data(), v.size());
}

// Reads one TLV of the given tag from [*p, end); advances *p past it.
bool der_read(const uint8_t** p, const uint8_t* end, uint8_t tag, const uint8_t** value,
              size_t* len) {
  // Parsing works on a copy, so *p, *value and *len stay unchanged when the element is refused.
  const uint8_t* q = *p;
  if (end - q < 2 || q[0] != tag) return false;
  ++q;
  size_t n = *q++;
  if (n & 0x80) {
    size_t k = n & 0x7F;
    // k = 0 is the indefinite form, which DER does not allow. At most four length bytes are taken,
    // so n stays within 32 bits, and they must all be present before the loop reads them.
    if (k == 0 || k > 4 || static_cast<size_t>(end - q) < k) return false;
    n = 0;
    for (size_t i = 0; i < k; ++i) n = (n << 8) | *q++;
    if (n < 0x80) return false;  // not the shortest form
  }
  // Compares n with the bytes left and does not form q + n first, because a huge length would take
  // that pointer outside the buffer.
  if (static_cast<size_t>(end - q) < n) return false;
  *value = q;
  *len = n;
  *p = q + n;
  return true;
}

// A non-negative INTEGER of at most 32 significant bytes, right-aligned.
bool der_read_coordinate(const uint8_t** p, const uint8_t* end, bytes* out) {
  const uint8_t* v = nullptr;
  size_t n = 0;
  // The empty INTEGER is ruled out before v[0] is looked at. A set top bit means a negative
  // number.
  if (!der_read(p, end, 0x02, &v, &n) || n == 0 || (v[0] & 0x80) != 0) return false;
  // Removes the sign byte, so a 33-byte encoding of 00 plus 32 bytes still fits. The number zero
  // ends with n = 0 and comes out as 32 zero bytes.
  while (n > 0 && v[0] == 0) {
    ++v;
    --n;
  }
  if (n > sm2_bytes) return false;
  out->assign(sm2_bytes, 0);
  // Puts the digits at the low end: a 31-byte number starts at offset 1 and leaves one zero in
  // front.
  std::copy(v, v + n, out->begin() + static_cast<long>(sm2_bytes - n));
  return true;
}

}  // namespace

// --- RSA ------------------------------------------------------------------------------

void rsa_private::wipe() {
  for (bytes* b : {&n, &e, &d, &p, &q, &dp, &dq, &qinv}) wipe_bytes(*b);
  // With bits at 0 well_formed() rejects the key, so a wiped key makes the operations return
  // empty.
  bits = 0;
}

rsa_private rsa_generate(uint32_t bits) {
  if (!rsa_bits_supported(bits)) fail("unsupported RSA size");
  // No exponent is set on the context, so OpenSSL's default of 65537 applies.
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1)
    fail("RSA keygen init");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) fail("RSA keygen");
  pkey_ptr key(raw);
  // The modulus and d fill w bytes, the primes and CRT values half of that: 128 and 64 for a
  // 1024-bit key. get_bn throws if a number does not fit its field.
  size_t w = bits / 8, h = w / 2;
  rsa_private k;
  k.bits = bits;
  k.n = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_N, w);
  k.e = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_E, 4);
  k.d = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_D, w);
  k.p = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, h);
  k.q = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, h);
  k.dp = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, h);
  k.dq = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, h);
  k.qinv = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, h);
  return k;
}

bool rsa_valid(const rsa_private& k) {
  if (!well_formed(k)) return false;
  // Builds the key directly and not through the cache, so numbers that are only being checked do
  // not push out a key in use.
  pkey_ptr key = build_rsa_pkey(k);
  if (!key || EVP_PKEY_get_bits(key.get()) != static_cast<int>(k.bits)) return false;
  ctx_ptr ctx = ctx_of(key.get());
  // Building a key from numbers does not prove that they agree with each other; this call is what
  // tests the pair.
  return EVP_PKEY_check(ctx.get()) == 1;
}

std::optional<bytes> rsa_sign(const rsa_private& k, const uint8_t* data, size_t n) {
  // Type 1 padding needs 11 bytes: 00 01, at least eight FF and a closing 00. That leaves 117
  // bytes of data for 1024 bits and 245 for 2048.
  if (!well_formed(k) || n + 11 > k.n.size()) return std::nullopt;
  pkey_ptr key = rsa_pkey(k);
  if (!key) return std::nullopt;
  ctx_ptr ctx = ctx_of(key.get());
  // No digest is set: the bytes are padded (block type 1) as they are.
  if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    fail("RSA sign init");
  size_t len = k.n.size();
  bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, data, n) != 1) return std::nullopt;
  sig.resize(len);
  return sig;
}

bool rsa_verify(const rsa_public& k, const uint8_t* data, size_t n, const uint8_t* sig,
                size_t sig_len) {
  if (!well_formed(k) || sig_len != rsa_bytes(k)) return false;
  pkey_ptr key = rsa_pkey(k);
  if (!key) return false;
  ctx_ptr ctx = ctx_of(key.get());
  if (EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    fail("RSA verify init");
  // A mismatch gives 0 and some errors a negative value, so only exactly 1 counts as verified.
  return EVP_PKEY_verify(ctx.get(), sig, sig_len, data, n) == 1;
}

// Without padding the input must fill the whole modulus width. One that is numerically not below n
// passes the length check here but is refused by OpenSSL, and rsa_cipher then returns empty.
std::optional<bytes> rsa_raw_public(const rsa_public& k, const uint8_t* in, size_t n) {
  if (!well_formed(k) || n != rsa_bytes(k)) return std::nullopt;
  pkey_ptr key = rsa_pkey(k);
  if (!key) return std::nullopt;
  return rsa_cipher(key.get(), true, RSA_NO_PADDING, in, n);
}

// The private exponentiation is run as a decryption without padding, so the result keeps the full
// modulus width, leading zeros included.
std::optional<bytes> rsa_raw_private(const rsa_private& k, const uint8_t* in, size_t n) {
  if (!well_formed(k) || n != k.n.size()) return std::nullopt;
  pkey_ptr key = rsa_pkey(k);
  if (!key) return std::nullopt;
  return rsa_cipher(key.get(), false, RSA_NO_PADDING, in, n);
}

// The same 11 bytes of overhead as in rsa_sign, here with random nonzero filler, so encrypting the
// same input twice gives different blocks.
std::optional<bytes> rsa_encrypt(const rsa_public& k, const uint8_t* in, size_t n) {
  if (!well_formed(k) || n + 11 > rsa_bytes(k)) return std::nullopt;
  pkey_ptr key = rsa_pkey(k);
  if (!key) return std::nullopt;
  return rsa_cipher(key.get(), true, RSA_PKCS1_PADDING, in, n);
}

std::optional<bytes> rsa_decrypt(const rsa_private& k, const uint8_t* in, size_t n) {
  if (!well_formed(k) || n != k.n.size()) return std::nullopt;
  pkey_ptr key = rsa_pkey(k);
  if (!key) return std::nullopt;
  return rsa_cipher(key.get(), false, RSA_PKCS1_PADDING, in, n);
}

// Appending the digest to the prefix gives the DigestInfo that rsa_sign can take as its input. A
// new hash code has to be added to digest_length as well, since the two switches are separate.
bytes digest_info_prefix(uint8_t hash_code) {
  switch (hash_code) {
    case 1:  // SM3, 1.2.156.10197.1.401
      return {0x30, 0x30, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x81, 0x1C,
              0xCF, 0x55, 0x01, 0x83, 0x11, 0x05, 0x00, 0x04, 0x20};
    case 2:  // SHA-1, 1.3.14.3.2.26
      return {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
              0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    case 3:  // SHA-256, 2.16.840.1.101.3.4.2.1
      return {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
              0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    default:
      return {};
  }
}

size_t digest_length(uint8_t hash_code) {
  switch (hash_code) {
    case 1:
    case 3:
      return 32;
    case 2:
      return 20;
    default:
      return 0;
  }
}

// --- SM2 ------------------------------------------------------------------------------

void sm2_private::wipe() {
  // Only d is secret. The coordinates are public, so clearing them is enough.
  wipe_bytes(d);
  x.clear();
  y.clear();
}

sm2_private sm2_generate() {
  ctx_ptr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) fail("SM2 keygen init");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) fail("SM2 keygen");
  pkey_ptr key(raw);
  sm2_private k;
  // About one number in 256 has a leading zero byte, which OpenSSL's BIGNUM does not keep; get_bn
  // puts it back so that all three fields are exactly 32 bytes.
  k.d = get_bn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, sm2_bytes);
  k.x = get_bn(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, sm2_bytes);
  k.y = get_bn(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, sm2_bytes);
  return k;
}

std::optional<sm2_private> sm2_from_private(const uint8_t* d) {
  sm2_curve c;
  bn_ptr bd = to_bn(d, sm2_bytes);
  // limit is n - 1 and the test below refuses d >= limit, so n - 2 is the largest accepted value.
  // Signing divides by 1 + d, and d = n - 1 would make that zero modulo n.
  bn_ptr limit(BN_dup(c.order.get()));
  if (!limit || BN_sub_word(limit.get(), 1) != 1) fail("BN");
  // SM2 private keys lie in [1, n - 2].
  if (BN_is_zero(bd.get()) || BN_cmp(bd.get(), limit.get()) >= 0) return std::nullopt;
  point_ptr pt(EC_POINT_new(c.group.get()));
  // The public point is d times the generator: EC_POINT_mul takes `bd` as the generator's factor,
  // and the two nulls leave out a second point.
  bn_ptr x(BN_new()), y(BN_new());
  if (!pt || !x || !y ||
      EC_POINT_mul(c.group.get(), pt.get(), bd.get(), nullptr, nullptr, c.bnctx.get()) != 1 ||
      EC_POINT_get_affine_coordinates(c.group.get(), pt.get(), x.get(), y.get(), c.bnctx.get()) !=
          1)
    fail("SM2 public point");
  sm2_private k;
  k.d.assign(d, d + sm2_bytes);
  k.x = fixed_or_throw(x.get(), sm2_bytes);
  k.y = fixed_or_throw(y.get(), sm2_bytes);
  return k;
}

bool sm2_valid_public(const sm2_public& k) {
  sm2_curve c;
  return sm2_point(c, k.x, k.y) != nullptr;
}

sm2_signature sm2_sign_digest(const sm2_private& k, const uint8_t* digest) {
  // The temporary from k.pub() lives until the end of this statement, which covers the builder
  // lambda that refers to it.
  pkey_ptr key = sm2_pkey(k.pub(), &k.d);
  ctx_ptr ctx = ctx_of(key.get());
  // EVP_PKEY_sign takes the input as the digest e itself: no Z, no SM3.
  if (EVP_PKEY_sign_init(ctx.get()) != 1) fail("SM2 sign init");
  // The first call reports the largest possible DER size and the second sets len to the actual
  // one, which can be smaller. Parsing below must therefore use len and not der.size().
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest, sm2_bytes) != 1) fail("SM2 sign size");
  bytes der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest, sm2_bytes) != 1) fail("SM2 sign");
  // d2i moves the pointer it is given past the parsed bytes, so it gets a separate variable.
  const uint8_t* p = der.data();
  sig_ptr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) fail("SM2 signature form");
  // r and s still belong to `sig` and must not be freed here. They are copied out at full width,
  // as DER drops leading zeros.
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  return {fixed_or_throw(r, sm2_bytes), fixed_or_throw(s, sm2_bytes)};
}

bool sm2_verify_digest(const sm2_public& k, const uint8_t* digest, const sm2_signature& sig) {
  // The point is checked first because sm2_pkey throws on a key it cannot build, whereas a bad
  // public key should only make the answer false.
  if (!sm2_valid_public(k) || sig.r.size() != sm2_bytes || sig.s.size() != sm2_bytes) return false;
  pkey_ptr key = sm2_pkey(k, nullptr);
  sig_ptr s(ECDSA_SIG_new());
  bn_ptr r = to_bn(sig.r), sv = to_bn(sig.s);
  if (!s || ECDSA_SIG_set0(s.get(), r.get(), sv.get()) != 1) fail("ECDSA_SIG_set0");
  // ECDSA_SIG_set0 took ownership of both numbers when it succeeded, so the smart pointers let go
  // of them; otherwise they would be freed twice. On failure the throw comes earlier and the
  // pointers still free them.
  r.release();
  sv.release();
  // A null pointer makes i2d allocate the output buffer, which then has to go back through
  // OPENSSL_free, hence the custom deleter below.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(s.get(), &der);
  if (len <= 0) fail("i2d_ECDSA_SIG");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> hold(
      der, [](unsigned char* p) { OPENSSL_free(p); });
  ctx_ptr ctx = ctx_of(key.get());
  if (EVP_PKEY_verify_init(ctx.get()) != 1) fail("SM2 verify init");
  return EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(len), digest, sm2_bytes) == 1;
}

std::optional<sm2_cipher> sm2_encrypt(const sm2_public& k, const uint8_t* plain, size_t n) {
  if (n == 0 || !sm2_valid_public(k)) return std::nullopt;
  pkey_ptr key = sm2_pkey(k, nullptr);
  ctx_ptr ctx = ctx_of(key.get());
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1) fail("SM2 encrypt init");
  size_t len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain, n) != 1) fail("SM2 encrypt size");
  bytes der(len);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, plain, n) != 1) fail("SM2 encrypt");
  // OpenSSL hands back DER, which is split into the token's separate fields. C2 is the plaintext
  // combined with a key stream, so its length must equal n.
  auto c = sm2_cipher_from_der(der.data(), len);
  if (!c || c->c.size() != n) fail("SM2 ciphertext form");
  return c;
}

std::optional<bytes> sm2_decrypt(const sm2_private& k, const sm2_cipher& c) {
  if (c.x.size() != sm2_bytes || c.y.size() != sm2_bytes || c.hash.size() != sm2_bytes ||
      c.c.empty())
    return std::nullopt;
  {
    // C1 comes from outside and is about to be multiplied by the private number, so it has to be
    // on the curve before the key is used. The inner scope frees the curve objects right after the
    // check.
    sm2_curve curve;
    if (!sm2_point(curve, c.x, c.y)) return std::nullopt;
  }
  pkey_ptr key = sm2_pkey(k.pub(), &k.d);
  bytes der = sm2_cipher_to_der(c);
  ctx_ptr ctx = ctx_of(key.get());
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1) fail("SM2 decrypt init");
  size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der.data(), der.size()) != 1) return std::nullopt;
  bytes out(len);
  // A hash mismatch shows up here, possibly after plaintext has been written, so the buffer is
  // wiped before the empty result is returned.
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der.data(), der.size()) != 1) {
    wipe_bytes(out);
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

bytes sm2_cipher_to_der(const sm2_cipher& c) {
  // The SEQUENCE header needs the length of its contents, so these are built first. With 16 bytes
  // of C2 and coordinates that need neither stripping nor a sign byte, the body is 34 + 34 + 34 +
  // 18 = 120 bytes and the header is 30 78.
  bytes body;
  der_unsigned(body, c.x);
  der_unsigned(body, c.y);
  der_tlv(body, 0x04, c.hash.data(), c.hash.size());
  der_tlv(body, 0x04, c.c.data(), c.c.size());
  bytes out;
  der_tlv(out, 0x30, body.data(), body.size());
  OPENSSL_cleanse(body.data(), body.size());
  return out;
}

std::optional<sm2_cipher> sm2_cipher_from_der(const uint8_t* der, size_t n) {
  const uint8_t* p = der;
  const uint8_t* end = der + n;
  const uint8_t* body = nullptr;
  size_t body_len = 0;
  // p must land exactly on the end, so bytes after the SEQUENCE are refused. The check of `q`
  // after the last field does the same inside it.
  if (!der_read(&p, end, 0x30, &body, &body_len) || p != end) return std::nullopt;
  const uint8_t* q = body;
  const uint8_t* body_end = body + body_len;
  sm2_cipher c;
  const uint8_t* v = nullptr;
  size_t len = 0;
  if (!der_read_coordinate(&q, body_end, &c.x) || !der_read_coordinate(&q, body_end, &c.y))
    return std::nullopt;
  if (!der_read(&q, body_end, 0x04, &v, &len) || len != sm2_bytes) return std::nullopt;
  c.hash.assign(v, v + len);
  // C2 may be empty here; the callers that need at least one byte, sm2_encrypt and sm2_decrypt,
  // check that themselves.
  if (!der_read(&q, body_end, 0x04, &v, &len) || q != body_end) return std::nullopt;
  c.c.assign(v, v + len);
  return c;
}

}  // namespace vtoken::asym
