// SM4 block cipher (GB/T 32907-2016): 128-bit key and block, 32 rounds.
#include "crypto/sm4.h"

#include <array>
#include <cstring>
#include <new>

#include "crypto/wipe.h"

namespace skf {
namespace {

// Both the key expansion and the round tables read this S-box. A wrong entry would not show in a
// round trip, because the round structure undoes itself whatever the table holds; only a known
// test vector reveals it.
constexpr uint8_t sbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

// System parameters of the key expansion.
constexpr uint32_t fk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// n must be 1 to 31: with 0 the right shift would be by 32 bits, which is undefined for a 32-bit
// value.
constexpr uint32_t rol(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Fixed parameters: byte j of CK[i] is (4i + j) * 7 mod 256.
constexpr std::array<uint32_t, 32> make_ck() {
  std::array<uint32_t, 32> ck{};
  for (unsigned i = 0; i < 32; ++i) {
    uint32_t w = 0;
    // Bytes enter from the low end and move up: for i = 0 they are 0, 7, 14 and 21, so ck[0] is
    // 0x00070e15.
    for (unsigned j = 0; j < 4; ++j) w = (w << 8) | (((4 * i + j) * 7) & 0xff);
    ck[i] = w;
  }
  return ck;
}
constexpr std::array<uint32_t, 32> ck = make_ck();

// Non-linear transform tau: the S-box on each byte.
constexpr uint32_t tau(uint32_t a) {
  return (uint32_t{sbox[a >> 24]} << 24) | (uint32_t{sbox[(a >> 16) & 0xff]} << 16) |
         (uint32_t{sbox[(a >> 8) & 0xff]} << 8) | uint32_t{sbox[a & 0xff]};
}

// Linear transforms: L for the rounds, L' for the key expansion.
constexpr uint32_t lin(uint32_t b) { return b ^ rol(b, 2) ^ rol(b, 10) ^ rol(b, 18) ^ rol(b, 24); }
// The rotations differ from those of lin, so the key expansion cannot use the round tables.
constexpr uint32_t lin_key(uint32_t b) { return b ^ rol(b, 13) ^ rol(b, 23); }

// Round transform T = L(tau(x)). L is linear and commutes with byte
// rotations, so T is the XOR of four table entries, one per input byte:
// table[k][v] = L(S(v) << (24 - 8k)).
using round_tables = std::array<std::array<uint32_t, 256>, 4>;
constexpr round_tables make_round_tables() {
  round_tables t{};
  for (unsigned v = 0; v < 256; ++v) {
    uint32_t base = lin(uint32_t{sbox[v]} << 24);
    t[0][v] = base;
    // Rotating left by 24 moves the substituted byte from the top position to the second one, so
    // this entry equals lin(S(v) << 16).
    t[1][v] = rol(base, 24);
    t[2][v] = rol(base, 16);
    t[3][v] = rol(base, 8);
  }
  return t;
}
constexpr round_tables round_table = make_round_tables();

constexpr uint32_t round_t(uint32_t x) {
  return round_table[0][x >> 24] ^ round_table[1][(x >> 16) & 0xff] ^
         round_table[2][(x >> 8) & 0xff] ^ round_table[3][x & 0xff];
}
// These checks compare the table path with the direct one while building, so a wrong rotation in
// the tables stops the build.
static_assert(round_t(0x01234567) == lin(tau(0x01234567)), "table form of the round transform");
static_assert(round_t(0xfedcba98) == lin(tau(0xfedcba98)), "table form of the round transform");

// Assembling the word byte by byte makes the result independent of host byte order and of the
// alignment of p. Each byte is widened to unsigned first, as a shift by 24 in int could reach the
// sign bit.
inline uint32_t load_be(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void store_be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// 32 round keys in the order of use: encryption order, or reversed for
// decryption.
struct key_schedule {
  uint32_t rk[32];
  // The destructor covers each way out of the functions that hold a schedule.
  ~key_schedule() { secure_wipe(rk, sizeof rk); }
};

void expand_key(const uint8_t key[16], bool encrypt, key_schedule& ks) {
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = load_be(key + 4 * i) ^ fk[i];
  for (int i = 0; i < 32; ++i) {
    // k is a sliding window over the last four words; each step derives one new word, which is
    // also the round key.
    uint32_t next = k[0] ^ lin_key(tau(k[1] ^ k[2] ^ k[3] ^ ck[i]));
    k[0] = k[1];
    k[1] = k[2];
    k[2] = k[3];
    k[3] = next;
    // For decryption the key of step 0 lands at index 31, which lets crypt_block run the same code
    // in both directions.
    ks.rk[encrypt ? i : 31 - i] = next;
  }
  // k still holds the last four round keys, from which the expansion can be run backwards to the
  // cipher key.
  secure_wipe(k, sizeof k);
}

// Transforms the block in place. Four rounds are written out per loop turn, so the words change
// roles instead of being moved after each round.
void crypt_block(const key_schedule& ks, uint8_t block[16]) {
  uint32_t x0 = load_be(block), x1 = load_be(block + 4), x2 = load_be(block + 8),
           x3 = load_be(block + 12);
  for (int i = 0; i < 32; i += 4) {
    // Each line uses the words already updated by the lines before it, so their order is fixed.
    x0 ^= round_t(x1 ^ x2 ^ x3 ^ ks.rk[i]);
    x1 ^= round_t(x2 ^ x3 ^ x0 ^ ks.rk[i + 1]);
    x2 ^= round_t(x3 ^ x0 ^ x1 ^ ks.rk[i + 2]);
    x3 ^= round_t(x0 ^ x1 ^ x2 ^ ks.rk[i + 3]);
  }
  // Reverse transform R: the last four words in reverse order.
  store_be(block, x3);
  store_be(block + 4, x2);
  store_be(block + 8, x1);
  store_be(block + 12, x0);
}

// Shared by both padding rules: writes 0x80 at len and zeros up to target.
int pad_to(uint8_t* buf, size_t len, size_t capacity, size_t target, size_t& new_len) {
  if (target > capacity) return sm4_err_capacity;
  if (target > len) {
    if (buf == nullptr) return sm4_err_argument;
    buf[len] = 0x80;
    // With len 5 and target 16, the marker goes to index 5 and ten zeros fill 6 to 15.
    std::memset(buf + len + 1, 0, target - len - 1);
  }
  new_len = target;
  return sm4_ok;
}

}  // namespace

// Works in place and treats each block on its own, so equal input blocks give equal output blocks.
// A direction other than sm4_encrypt decrypts.
int sm4_crypt_ecb(const uint8_t key[16], uint8_t* buf, size_t len, int direction) {
  if (len % sm4_block_size != 0) return sm4_err_length;
  // Tested before the pointers, so an empty input succeeds even with a null key or buffer.
  if (len == 0) return sm4_ok;
  if (key == nullptr || buf == nullptr) return sm4_err_argument;
  key_schedule ks;
  expand_key(key, direction == sm4_encrypt, ks);
  for (size_t off = 0; off < len; off += sm4_block_size) crypt_block(ks, buf + off);
  return sm4_ok;
}

// Leaves aligned data unchanged: with a block of 16, length 20 becomes 32 but 16 stays 16. The
// result alone therefore does not tell whether padding was added.
int pad_block_partial(uint8_t* buf, size_t len, size_t capacity, size_t block, size_t& new_len) {
  if (block == 0) return sm4_err_length;
  if (len > capacity) return sm4_err_capacity;
  size_t rem = len % block;
  if (rem == 0) {
    new_len = len;
    return sm4_ok;
  }
  // Comparing differences avoids an overflow that len + block could have; len <= capacity is
  // already established.
  if (block - rem > capacity - len) return sm4_err_capacity;
  return pad_to(buf, len, capacity, len + (block - rem), new_len);
}

// Adds at least the marker byte: with a block of 16, length 20 becomes 32, 16 becomes 32 and 0
// becomes 16. The padding can thus be removed unambiguously.
int pad_block_full(uint8_t* buf, size_t len, size_t capacity, size_t block, size_t& new_len) {
  if (block == 0) return sm4_err_length;
  if (len > capacity) return sm4_err_capacity;
  // An aligned length gains a whole block; otherwise up to the next multiple.
  size_t add = block - len % block;
  if (add > capacity - len) return sm4_err_capacity;
  return pad_to(buf, len, capacity, len + add, new_len);
}

// Encrypts a two-byte length, the data, the marker 0x80 and zero fill as one ECB message. An empty
// vector signals failure; a success is never empty, since even n = 0 needs three bytes before the
// fill.
std::vector<uint8_t> sm4_encrypt_with_length(const uint8_t key[16], const uint8_t* data, size_t n) {
  if (n > sm4_with_length_max_data || key == nullptr || (data == nullptr && n > 0)) return {};
  std::vector<uint8_t> out;
  try {
    // The zero fill already supplies the padding bytes that follow the marker.
    out.assign(sm4_with_length_size(n), 0);
  } catch (const std::bad_alloc&) {
    return {};
  }
  // The length is stored low byte first: 20 becomes 0x14, 0x00.
  out[0] = static_cast<uint8_t>(n & 0xff);
  out[1] = static_cast<uint8_t>(n >> 8);
  if (n > 0) std::memcpy(out.data() + 2, data, n);
  out[n + 2] = 0x80;
  // The size is a multiple of 16 by construction, so this cannot fail.
  sm4_crypt_ecb(key, out.data(), out.size(), sm4_encrypt);
  return out;
}

// Computes a CBC-MAC: each block is XORed into chain, which is then encrypted, and the first four
// bytes of the final chain are the result. mac is written only on success.
int sm4_mac4(const uint8_t key[16], const uint8_t iv[16], const uint8_t* data, size_t n,
             sm4_padding rule, uint8_t mac[4]) {
  if (n > sm4_mac_max_data) return sm4_err_too_long;
  if (key == nullptr || iv == nullptr || mac == nullptr || (data == nullptr && n > 0))
    return sm4_err_argument;

  key_schedule ks;
  expand_key(key, true, ks);
  uint8_t chain[16];
  std::memcpy(chain, iv, sizeof chain);

  // The whole blocks are chained straight from the caller's data; only the
  // tail (the last partial block, or nothing) is copied and padded.
  size_t whole = n - n % sm4_block_size;
  // For n = 40 this loop takes 32 bytes and leaves 8 for the tail.
  for (size_t off = 0; off < whole; off += sm4_block_size) {
    for (size_t i = 0; i < sm4_block_size; ++i) chain[i] ^= data[off + i];
    crypt_block(ks, chain);
  }
  // tail_len is at most 15, so either padding rule ends at 16 bytes or fewer and stays within this
  // buffer.
  uint8_t tail[2 * sm4_block_size] = {};
  size_t tail_len = n - whole;
  if (tail_len > 0) std::memcpy(tail, data + whole, tail_len);
  size_t padded = 0;
  // The rules differ only for aligned data: the full rule adds a block of 0x80 and fifteen zeros,
  // the partial rule adds none. With n = 0 and the partial rule, no block is encrypted and mac
  // receives the first four bytes of iv.
  int rc = rule == sm4_padding::full
               ? pad_block_full(tail, tail_len, sizeof tail, sm4_block_size, padded)
               : pad_block_partial(tail, tail_len, sizeof tail, sm4_block_size, padded);
  if (rc == sm4_ok) {
    for (size_t off = 0; off < padded; off += sm4_block_size) {
      for (size_t i = 0; i < sm4_block_size; ++i) chain[i] ^= tail[off + i];
      crypt_block(ks, chain);
    }
    std::memcpy(mac, chain, 4);
  }
  // tail holds message bytes and chain the full 16-byte value of which the caller gets four; ks
  // wipes itself.
  secure_wipe(tail, sizeof tail);
  secure_wipe(chain, sizeof chain);
  return rc;
}

}  // namespace skf
