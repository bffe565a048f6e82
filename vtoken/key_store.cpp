// The stored form of a container's key pairs.
#include "vtoken/key_store.h"

#include <openssl/crypto.h>

namespace vtoken::key_store {

namespace {

// Stored as the first byte of each slot. parse rejects any other value, so a layout change needs a
// new number here.
constexpr uint8_t form_version = 1;

// Copies n bytes and moves the caller's pointer past them. It does no bounds check, so parse must
// settle the total length first.
bytes take(const uint8_t*& p, size_t n) {
  bytes v(p, p + n);
  p += n;
  return v;
}

void wipe(bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

// Derives type and bit lengths afresh from both slots, so put and remove call it after each
// change. A slot that doesn't parse counts as empty.
void update_type(container_record& c) {
  auto s = load(c, true), e = load(c, false);
  c.sign_key_bits = s ? s->bits() : 0;
  c.exch_key_bits = e ? e->bits() : 0;
  c.type = s ? s->kind : e ? e->kind : 0;
}

}  // namespace

bytes serialise(const stored_key& k) {
  // Built by push_back: GCC's optimiser reads an initialiser-list start as a
  // two-byte object and warns on the inserts behind it.
  bytes out;
  out.reserve(2 + 4 + 4 * 256);
  out.push_back(form_version);
  out.push_back(k.kind);
  auto add = [&](const bytes& b) { out.insert(out.end(), b.begin(), b.end()); };
  if (k.kind == kind_rsa) {
    append_be32(out, k.rsa.bits);
    for (const bytes* b :
         {&k.rsa.n, &k.rsa.e, &k.rsa.d, &k.rsa.p, &k.rsa.q, &k.rsa.dp, &k.rsa.dq, &k.rsa.qinv})
      add(*b);
  } else {
    add(k.sm2.d);
    add(k.sm2.x);
    add(k.sm2.y);
  }
  return out;
}

std::optional<stored_key> parse(const bytes& raw) {
  if (raw.size() < 2 || raw[0] != form_version) return std::nullopt;
  const uint8_t* p = raw.data() + 2;
  std::optional<stored_key> k(std::in_place);
  k->kind = raw[1];
  if (k->kind == kind_rsa) {
    if (raw.size() < 6) return std::nullopt;
    uint32_t bits = get_be32(p);
    p += 4;
    if (!asym::rsa_bits_supported(bits)) return std::nullopt;
    size_t w = bits / 8, h = w / 2;
    // The bit length fixes the total, so this exact match covers each take below: 1024 bits gives
    // 6 + 128 + 4 + 128 + 5 * 64 = 586 bytes.
    if (raw.size() != 6 + w + 4 + w + 5 * h) return std::nullopt;
    k->rsa.bits = bits;
    k->rsa.n = take(p, w);
    k->rsa.e = take(p, 4);
    k->rsa.d = take(p, w);
    for (bytes* b : {&k->rsa.p, &k->rsa.q, &k->rsa.dp, &k->rsa.dq, &k->rsa.qinv}) *b = take(p, h);
    return k;
  }
  if (k->kind == kind_sm2 && raw.size() == 2 + 3 * asym::sm2_bytes) {
    k->sm2.d = take(p, asym::sm2_bytes);
    k->sm2.x = take(p, asym::sm2_bytes);
    k->sm2.y = take(p, asym::sm2_bytes);
    return k;
  }
  return std::nullopt;
}

std::optional<stored_key> load(const container_record& c, bool sign) {
  auto it = c.objects.find(slot_name(sign));
  if (it == c.objects.end()) return std::nullopt;
  return parse(it->second);
}

// Looks only at the kind byte, without parsing, so an object load can't read still blocks a put of
// the other kind into the opposite slot.
uint8_t kind_in(const container_record& c, bool sign) {
  auto it = c.objects.find(slot_name(sign));
  return it != c.objects.end() && it->second.size() >= 2 ? it->second[1] : 0;
}

bool put(container_record& c, bool sign, const stored_key& k) {
  uint8_t other = kind_in(c, !sign);
  if (other != 0 && other != k.kind) return false;
  bytes& slot = c.objects[slot_name(sign)];
  // Clears the old private numbers before the assignment, which may free their buffer or overwrite
  // only part of it. A slot just created by operator[] is empty and passes through.
  wipe(slot);
  slot = serialise(k);
  update_type(c);
  return true;
}

bool remove(container_record& c, bool sign) {
  auto it = c.objects.find(slot_name(sign));
  if (it == c.objects.end()) return false;
  // Must precede the erase, which frees the bytes as they are.
  wipe(it->second);
  c.objects.erase(it);
  update_type(c);
  return true;
}

}  // namespace vtoken::key_store
