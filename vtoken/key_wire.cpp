// Wire forms of keys and ciphertexts shared by the key families.
#include "vtoken/key_wire.h"

#include "vtoken/status.h"
#include "vtoken/token.h"

namespace vtoken::wire {

// The order of the checks decides which status the host sees: a missing container is reported
// before a missing login. On failure the answer is already set in r, so the caller just returns.
std::optional<target> container_of(token& t, const command& cmd, response& r, bool needs_login) {
  if (cmd.data.size() < 4) {
    r.fail(sw::wrong_length);
    return std::nullopt;
  }
  uint16_t app = get_be16(cmd.data.data());
  uint16_t cont = get_be16(cmd.data.data() + 2);
  if (apps::find_open(t, app) == nullptr) {
    r.fail(app_sw::app_not_found);
    return std::nullopt;
  }
  container_record* c = apps::find_container(t, app, cont);
  if (c == nullptr) {
    r.fail(app_sw::object_not_found);
    return std::nullopt;
  }
  if (needs_login && !apps::security(t, app).user) {
    r.fail(sw::security_not_satisfied);
    return std::nullopt;
  }
  return target{c, app};
}

std::optional<asym::rsa_public> read_rsa_public(const uint8_t* p, size_t n, size_t* used) {
  if (n < 4) return std::nullopt;
  // Big-endian is tried first, the host's order second. 1024 sent as 00 04 00 00 reads here as
  // 262144, which is unsupported, and the second reading gives 1024.
  uint32_t bits = get_be32(p);
  if (!asym::rsa_bits_supported(bits))
    bits = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  if (!asym::rsa_bits_supported(bits)) return std::nullopt;
  size_t w = bits / 8;
  // Checked only once the width is known: 1024 bits needs 4 + 128 + 4 = 136 bytes. Longer input is
  // fine, since the caller learns from *used where the key ends.
  if (n < 4 + w + 4) return std::nullopt;
  asym::rsa_public k;
  k.n.assign(p + 4, p + 4 + w);
  k.e.assign(p + 4 + w, p + 8 + w);
  *used = 8 + w;
  return k;
}

// Takes no length, so the caller must have sm2_public_size bytes ready at p.
std::optional<asym::sm2_public> read_sm2_public(const uint8_t* p) {
  if (get_be32(p) != 256) return std::nullopt;
  asym::sm2_public k{bytes(p + 4, p + 36), bytes(p + 36, p + 68)};
  if (!asym::sm2_valid_public(k)) return std::nullopt;
  return k;
}

std::optional<asym::sm2_cipher> read_cipher(const uint8_t* p, size_t n) {
  if (n < cipher_fixed || p[4] != 0x04) return std::nullopt;
  // Offset 101 follows the 4-byte bit length, the 04 byte and three 32-byte numbers. The size test
  // above makes this read fit.
  size_t len = get_be32(p + 101);
  if (n != cipher_fixed + len || len == 0) return std::nullopt;
  return asym::sm2_cipher{bytes(p + 5, p + 37), bytes(p + 37, p + 69), bytes(p + 69, p + 101),
                          bytes(p + cipher_fixed, p + n)};
}

bytes write_cipher(const asym::sm2_cipher& ct) {
  bytes out;
  append_be32(out, 256);
  out.push_back(0x04);
  for (const bytes* b : {&ct.x, &ct.y, &ct.hash}) out.insert(out.end(), b->begin(), b->end());
  append_be32(out, static_cast<uint32_t>(ct.c.size()));
  out.insert(out.end(), ct.c.begin(), ct.c.end());
  return out;
}

// Reads up to offset 1036 + 128 = 1164, so the caller must supply all rsa_blob_size bytes.
std::optional<asym::rsa_private> read_rsa_blob(const uint8_t* b) {
  uint32_t bits =
      uint32_t{b[4]} | (uint32_t{b[5]} << 8) | (uint32_t{b[6]} << 16) | (uint32_t{b[7]} << 24);
  if (!asym::rsa_bits_supported(bits)) return std::nullopt;
  size_t w = bits / 8, h = w / 2;
  // Each number right-aligned in its field; what lies ahead of it must be zero.
  auto number = [&](size_t offset, size_t field, size_t width, bytes* out) {
    const uint8_t* f = b + offset;
    // A 1024-bit modulus fills the last 128 bytes of its 256-byte field, so the first 128 must be
    // zero. For the exponent, field equals width and nothing is checked.
    for (size_t i = 0; i < field - width; ++i)
      if (f[i] != 0) return false;
    out->assign(f + field - width, f + field);
    return true;
  };
  asym::rsa_private k;
  k.bits = bits;
  bool ok = number(8, 256, w, &k.n) && number(264, 4, 4, &k.e) && number(268, 256, w, &k.d) &&
            number(524, 128, h, &k.p) && number(652, 128, h, &k.q) && number(780, 128, h, &k.dp) &&
            number(908, 128, h, &k.dq) && number(1036, 128, h, &k.qinv);
  if (!ok || !asym::rsa_valid(k)) {
    // By now k may hold some or all of the private numbers, so they are cleared before the key is
    // refused.
    k.wipe();
    return std::nullopt;
  }
  return k;
}

std::optional<bytes> signature_input(uint8_t hash_code, const uint8_t* data, size_t n,
                                     response& r) {
  // Code 0 takes input of any length here, so a caller that needs a limit must apply it itself.
  if (hash_code == 0) return bytes(data, data + n);
  bytes prefix = asym::digest_info_prefix(hash_code);
  if (prefix.empty()) {
    r.fail(sw::wrong_p1p2);
    return std::nullopt;
  }
  if (n != asym::digest_length(hash_code)) {
    r.fail(sw::wrong_length);
    return std::nullopt;
  }
  prefix.insert(prefix.end(), data, data + n);
  return prefix;
}

}  // namespace vtoken::wire
