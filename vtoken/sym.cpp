/*
 * Keeps SM4 session keys in memory and runs the SM4 streams and CBC-MACs that use them. add_slot
 * places a key in a container, and slot_of finds it again from the first bytes of a command,
 * filling in the error response itself when it cannot. cbc_mac does its own chaining over an ECB
 * cipher, and pad and unpad stand in for OpenSSL's padding, which is switched off. The slots share
 * one list in the token's state, and nothing here locks it, so callers must hold the token's lock.
 */
#include "vtoken/sym.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "vtoken/app_model.h"
#include "vtoken/apdu.h"
#include "vtoken/crypto.h"
#include "vtoken/status.h"
#include "vtoken/token.h"

namespace vtoken::sym {

std::optional<mode> sm4_mode_of(uint32_t alg) {
  switch (alg) {
    case 0x401:
      return mode::ecb;
    case 0x402:
      return mode::cbc;
    case 0x404:
      return mode::cfb;
    case 0x408:
      return mode::ofb;
    default:
      return std::nullopt;
  }
}

// 0x410 is accepted although sm4_mode_of gives no mode for it, so a supported key does not imply
// that a cipher can be built from its algorithm.
bool supported_algorithm(uint32_t alg) { return sm4_mode_of(alg).has_value() || alg == 0x410; }

struct cipher::ctx {
  EVP_CIPHER_CTX* p = nullptr;
  ~ctx() { EVP_CIPHER_CTX_free(p); }
};

cipher::cipher(mode m, bool encrypt, const bytes& key, const bytes& iv)
    : ctx_(std::make_unique<ctx>()), mode_(m), encrypt_(encrypt) {
  const EVP_CIPHER* e = nullptr;
  switch (m) {
    case mode::ecb: e = EVP_sm4_ecb(); break;
    case mode::cbc: e = EVP_sm4_cbc(); break;
    case mode::cfb: e = EVP_sm4_cfb128(); break;
    case mode::ofb: e = EVP_sm4_ofb(); break;
  }
  // Checked before OpenSSL gets the raw pointers, because it reads 16 bytes through them without
  // knowing the vectors' sizes. ECB takes no IV, so its length is not looked at.
  if (key.size() != sm4_key_length || (m != mode::ecb && iv.size() != block))
    throw crypto_error("SM4: bad key or IV length");
  ctx_->p = EVP_CIPHER_CTX_new();
  // A throw from here does not leak: ctx_ is already built and its destructor frees the context.
  if (ctx_->p == nullptr ||
      EVP_CipherInit_ex(ctx_->p, e, nullptr, key.data(), m == mode::ecb ? nullptr : iv.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_->p, 0) != 1)
    throw crypto_error("SM4: cannot start");
}

cipher::~cipher() = default;

bytes cipher::update(const uint8_t* p, size_t n) {
  if ((mode_ == mode::ecb || mode_ == mode::cbc) && n % block != 0)
    throw crypto_error("SM4: not whole blocks");
  // EVP_CipherUpdate may need up to a block more than the input; got then cuts the buffer to what
  // was written.
  bytes out(n + block);
  int got = 0;
  if (n > 0 && EVP_CipherUpdate(ctx_->p, out.data(), &got, p, static_cast<int>(n)) != 1)
    throw crypto_error("SM4 failed");
  out.resize(static_cast<size_t>(got));
  return out;
}

void pad(bytes& data) {
  // 20 bytes get 12 bytes of value 12; 32 bytes get 16 of value 16, so there is always a count for
  // unpad to read.
  size_t n = block - data.size() % block;
  data.insert(data.end(), n, static_cast<uint8_t>(n));
}

bool unpad(bytes& data) {
  if (data.empty() || data.size() % block != 0) return false;
  uint8_t n = data.back();
  // The data hold at least 16 bytes and n is at most 16, so the subtraction below cannot wrap.
  if (n == 0 || n > block) return false;
  for (size_t i = data.size() - n; i < data.size(); ++i)
    if (data[i] != n) return false;
  data.resize(data.size() - n);
  return true;
}

// An empty IV means sixteen zero bytes.
cbc_mac::cbc_mac(const bytes& key, const bytes& iv, bool padded)
    : ecb_(mode::ecb, true, key, {}), chain_(iv.empty() ? bytes(block, 0) : iv), padded_(padded) {
  if (chain_.size() != block) throw crypto_error("MAC: bad IV length");
}

void cbc_mac::update(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    partial_.push_back(p[i]);
    if (partial_.size() == block) {
      for (size_t j = 0; j < block; ++j) chain_[j] ^= partial_[j];
      chain_ = ecb_.update(chain_.data(), block);
      partial_.clear();
    }
  }
}

std::optional<bytes> cbc_mac::final() {
  if (padded_) {
    // The leftover is taken out first because update appends to partial_: 5 bytes become one
    // padded block of 16, and left in place they would be counted twice.
    bytes last = partial_;
    partial_.clear();
    pad(last);
    update(last.data(), last.size());
  } else if (!partial_.empty()) {
    return std::nullopt;
  }
  // With no data at all this is the IV itself when unpadded, or the MAC of one full padding block
  // when padded.
  return chain_;
}

key_slot::~key_slot() {
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimised away.
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

slot_state& state(token& t) { return t.state<slot_state>(tag); }

key_slot* add_slot(token& t, uint16_t app_id, uint16_t container_id, uint32_t alg, bytes key) {
  slot_state& st = state(t);
  // Slots of containers that are gone (or closed) do not count.
  st.slots.remove_if([&](const key_slot& s) {
    // A container is only looked up while its application is open; slots of an existing
    // application that is not open are kept.
    return apps::find(t, s.app_id) == nullptr ||
           (apps::find_open(t, s.app_id) != nullptr &&
            apps::find_container(t, s.app_id, s.container_id) == nullptr);
  });
  if (st.slots.size() >= max_slots) return nullptr;
  // With IDs 1, 2 and 4 taken the new slot gets 3. The returned pointer stays good until that slot
  // is erased, since list elements do not move.
  for (uint16_t id = 1; id <= slots_per_container; ++id) {
    bool used = std::any_of(st.slots.begin(), st.slots.end(), [&](const key_slot& s) {
      return s.app_id == app_id && s.container_id == container_id && s.key_id == id;
    });
    if (used) continue;
    key_slot& s = st.slots.emplace_back();
    s.app_id = app_id;
    s.container_id = container_id;
    s.key_id = id;
    s.alg = alg;
    s.key = std::move(key);
    return &s;
  }
  return nullptr;
}

key_slot* slot_of(token& t, const command& c, response& r) {
  if (c.data.size() < 6) {
    r.fail(sw::wrong_length);
    return nullptr;
  }
  uint16_t app_id = get_be16(&c.data[0]);
  uint16_t container_id = get_be16(&c.data[2]);
  uint16_t key_id = get_be16(&c.data[4]);
  if (apps::find_open(t, app_id) == nullptr) {
    r.fail(app_sw::app_not_found);
    return nullptr;
  }
  // A missing container and a missing key end in the same answer.
  if (apps::find_container(t, app_id, container_id) != nullptr) {
    for (key_slot& s : state(t).slots)
      if (s.app_id == app_id && s.container_id == container_id && s.key_id == key_id) return &s;
  }
  r.fail(sym_sw::key_not_found);
  return nullptr;
}

std::optional<block_params> read_params(const command& c, response& r) {
  if (c.data.size() < key_header + 2) {
    r.fail(sw::wrong_length);
    return std::nullopt;
  }
  size_t iv_length = get_be16(&c.data[key_header]);
  // The length must match exactly: a 16-byte IV needs 6 + 2 + 16 + 8 = 32 bytes. This also
  // guarantees the reads below stay inside the data.
  if (iv_length > max_iv || c.data.size() != key_header + 2 + iv_length + 8) {
    r.fail(sw::wrong_length);
    return std::nullopt;
  }
  const uint8_t* iv = &c.data[key_header + 2];
  block_params p;
  p.iv.assign(iv, iv + iv_length);
  p.padding = get_be32(iv + iv_length);
  p.feed_bits = get_be32(iv + iv_length + 4);
  return p;
}

bool destroy(token& t, uint16_t app_id, uint16_t container_id, uint16_t key_id) {
  auto& slots = state(t).slots;
  auto it = std::find_if(slots.begin(), slots.end(), [&](const key_slot& s) {
    return s.app_id == app_id && s.container_id == container_id && s.key_id == key_id;
  });
  if (it == slots.end()) return false;
  // Erasing runs the slot's destructor, which wipes the key and ends its stream; pointers to the
  // slot become invalid.
  slots.erase(it);
  return true;
}

void destroy_all(token& t) { state(t).slots.clear(); }

}  // namespace vtoken::sym
