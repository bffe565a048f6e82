// Digest commands: the token's one digest context (SM3, SHA-1, SHA-256 and
// the others below), fed from the host or from a file, and the SM2 value Z
// for a signer's public key and ID.
//
// Algorithms (P2 of "DigestInit"): 1 SM3, 2 SHA-1, 3 and 4 SHA-256, 0x80
// SHA-224, 0x81 MD5, 0x82 SHA-384, 0x83 SHA-512.
//
// Tokens with the older firmware (version bytes 01 and below 52) do not
// compute Z: "DigestInit" with Z data is refused with 0x6A81 and the host
// hashes the Z input itself.
#include <openssl/evp.h>

#include <memory>

#include "vtoken/app_model.h"
#include "vtoken/crypto.h"
#include "vtoken/dispatcher.h"
#include "vtoken/files.h"
#include "vtoken/sm2_kx.h"
#include "vtoken/status.h"
#include "vtoken/store.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr const char* digest_tag = "DGST";
constexpr size_t key_record = 68;  // BitLen (4), x (32), y (32)
constexpr size_t max_id_length = 0xFFFF / 8;

struct md_ctx_free {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using md_ctx = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;

// The digest context of the token. It lives in memory only: the section
// saves nothing, so a reopened token has no digest running.
struct digest_state : family_state {
  md_ctx ctx;
  uint16_t version() const override { return 1; }
  void save(store_writer&) const override {}
  void load(store_reader& r, uint16_t v) override {
    if (v != 1) r.fail("unknown section version " + std::to_string(v));
  }
};

digest_state& state(token& t) { return t.state<digest_state>(digest_tag); }

const EVP_MD* md_of(uint8_t alg) {
  switch (alg) {
    case 1: return EVP_sm3();
    case 2: return EVP_sha1();
    case 3:
    case 4: return EVP_sha256();
    case 0x80: return EVP_sha224();
    case 0x81: return EVP_md5();
    case 0x82: return EVP_sha384();
    case 0x83: return EVP_sha512();
    default: return nullptr;
  }
}

bool older_firmware(const token& t) {
  const device_info d = t.info();
  return d.fw_major == 0x01 && d.fw_minor < 0x52;
}

void feed(EVP_MD_CTX* ctx, const uint8_t* p, size_t n) {
  if (n > 0 && EVP_DigestUpdate(ctx, p, n) != 1) throw crypto_error("digest update failed");
}

// Finishes the running digest into the reply; the context ends either way.
void finish(token& t, const command& c, response& r) {
  md_ctx ctx = std::move(state(t).ctx);
  const size_t length = static_cast<size_t>(EVP_MD_CTX_get_size(ctx.get()));
  if (c.has_le && c.le < length) return r.fail(sw::wrong_length);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) throw crypto_error("digest final failed");
  r.data.assign(out, out + n);
}

// "DigestInit": P1 display flag (0 or 1), P2 algorithm; data, for SM3 only:
// public-key record (BitLen 256, x, y), ID length (4), ID.
void digest_init(token& t, const command& c, response& r) {
  // A new initialisation ends the running digest whatever becomes of it.
  state(t).ctx.reset();
  const EVP_MD* md = md_of(c.p2);
  if (c.p1 > 1 || md == nullptr) return r.fail(sw::wrong_p1p2);
  std::optional<bytes> z;
  if (!c.data.empty()) {
    if (c.p2 != 1) return r.fail(sw::wrong_data);
    if (older_firmware(t)) return r.fail(sw::function_not_supported);
    if (c.data.size() < key_record + 4) return r.fail(sw::wrong_length);
    const uint8_t* d = c.data.data();
    const size_t id_length = get_be32(d + key_record);
    if (c.data.size() != key_record + 4 + id_length) return r.fail(sw::wrong_length);
    if (get_be32(d) != 256 || id_length > max_id_length) return r.fail(sw::wrong_data);
    z = kx::sm2_z(d + 4, d + 36, d + key_record + 4, id_length);
    if (!z) return r.fail(sw::wrong_data);
  }
  md_ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw crypto_error("digest init failed");
  if (z) feed(ctx.get(), z->data(), z->size());
  state(t).ctx = std::move(ctx);
}

// "Digest": all the data at once, then the result.
void digest_once(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (!state(t).ctx) return r.fail(sw::conditions_not_satisfied);
  feed(state(t).ctx.get(), c.data.data(), c.data.size());
  finish(t, c, r);
}

// "DigestUpdate": P1 display flag.
void digest_update(token& t, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 != 0) return r.fail(sw::wrong_p1p2);
  if (!state(t).ctx) return r.fail(sw::conditions_not_satisfied);
  feed(state(t).ctx.get(), c.data.data(), c.data.size());
}

void digest_final(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (!c.data.empty()) return r.fail(sw::wrong_length);
  if (!state(t).ctx) return r.fail(sw::conditions_not_satisfied);
  finish(t, c, r);
}

// "DigestFileUpdate": application ID, offset, length, name length, name.
// Hashing a file is reading it: its read right must be satisfied.
void digest_file_update(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  const bytes& d = c.data;
  if (d.size() < 8) return r.fail(sw::wrong_length);
  const uint16_t app_id = get_be16(&d[0]);
  const size_t offset = get_be16(&d[2]);
  const size_t length = get_be16(&d[4]);
  const size_t name_length = get_be16(&d[6]);
  if (d.size() != 8 + name_length) return r.fail(sw::wrong_length);
  application_record* a = apps::find_open(t, app_id);
  if (a == nullptr) return r.fail(files::sw_application_not_found);
  file_record* f = files::find(*a, std::string(d.begin() + 8, d.end()));
  if (f == nullptr) return r.fail(files::sw_file_not_found);
  if (!apps::rights_satisfied(t, app_id, f->read_rights)) return r.fail(sw::security_not_satisfied);
  if (offset + length > f->data.size()) return r.fail(sw::wrong_data);
  if (!state(t).ctx) return r.fail(sw::conditions_not_satisfied);
  feed(state(t).ctx.get(), f->data.data() + offset, length);
}

}  // namespace

void register_digest_commands(dispatcher& d) {
  d.add(0x80, 0xB4, digest_init);         // "DigestInit"
  d.add(0x80, 0xB6, digest_once);         // "Digest"
  d.add(0x80, 0xB8, digest_update);       // "DigestUpdate"
  d.add(0x80, 0xBA, digest_final);        // "DigestFinal"
  d.add(0xC0, 0x90, digest_file_update);  // "DigestFileUpdate"
  d.add_state(digest_tag, [] { return std::make_unique<digest_state>(); });
}

}  // namespace vtoken
