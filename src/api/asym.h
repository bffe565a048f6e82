// Helpers of the asymmetric-key families (RSA, SM2, key agreement, external
// keys): conversions between the GM/T 0016 blobs and the token's byte
// layouts, the signing state check and the output conventions.
//
// The blobs are packed structures whose 32-bit fields may be unaligned in the
// caller's memory: everything here reads and writes them through memcpy at
// their byte offsets, never through a ULONG pointer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "apdu/command.h"
#include "core/device_ref.h"
#include "core/handles.h"
#include "skf/skf.h"

namespace skf {

// A reply whose size or contents contradict the command's layout (a short
// key, a signature of the wrong length) gives SAR_FAIL, never SAR_OK, and
// never SAR_BUFFER_TOO_SMALL, which speaks of the caller's buffer.

// The largest RSA key the blobs hold and the token supports.
inline constexpr uint32_t max_rsa_bits = 2048;
// The key sizes the token supports.
inline bool supported_rsa_bits(uint32_t bits) { return bits == 1024 || bits == 2048; }
// The longest RSA input a command can carry: the largest modulus. Longer
// data is refused before anything is copied or sent.
inline constexpr size_t max_rsa_modulus_bytes = max_rsa_bits / 8;
// GM/T 0006 identifier of RSA; the AlgID of every RSA blob the library writes.
inline constexpr uint32_t rsa_alg_id = 0x00010000;

// --- Reading and writing packed fields -------------------------------------

inline uint32_t load_u32(const void* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline void store_u32(void* p, uint32_t v) { memcpy(p, &v, 4); }

// Container command data starts with the application and container IDs.
inline void put_ids(std::vector<uint8_t>& v, int32_t app_id, int32_t container_id) {
  put_be16(v, static_cast<uint32_t>(app_id));
  put_be16(v, static_cast<uint32_t>(container_id));
}

// The IDs of a container found in the registry, as a new command data.
inline std::vector<uint8_t> ids_of(const container_path& p) {
  std::vector<uint8_t> v;
  put_ids(v, p.app->app_id, p.cont->container_id);
  return v;
}

// Hash-algorithm identifiers go to P2 with SHA-256 (4) sent as 3.
inline uint8_t token_hash_code(ULONG hash_alg) {
  return static_cast<uint8_t>(hash_alg == 4 ? 3 : hash_alg);
}

// --- RSA ---------------------------------------------------------------------

// The token's form of an RSA public key: the bit length (big-endian), the
// last BitLen/8 bytes of Modulus, the exponent as stored. False (nothing
// built) for a BitLen other than the token's 1024 and 2048.
bool rsa_public_encoding(const RSAPUBLICKEYBLOB* blob, std::vector<uint8_t>& out);

// Fills an RSAPUBLICKEYBLOB from a modulus of `modulus_bytes` bytes followed
// by a 4-byte exponent: AlgID 0x00010000, BitLen, the modulus right-aligned,
// every other byte zero. modulus_bytes must be at most 256.
void fill_rsa_public_blob(uint32_t bit_len, const uint8_t* modulus, size_t modulus_bytes,
                          const uint8_t* exponent, RSAPUBLICKEYBLOB* out);

// --- SM2 ---------------------------------------------------------------------

inline constexpr size_t sm2_public_encoding_size = 68;
inline constexpr size_t sm2_cipher_fixed = 105;  // token cipher encoding without the ciphertext

// The token's layouts of SM2 values; numbers are big-endian, coordinates
// 256-bit.
// A public key as the token sends and takes it: bit length (or, in an
// exported key, 4 bytes the library does not read), X, Y.
struct sm2_public_record {
  uint8_t bit_len[4];
  uint8_t x[32];
  uint8_t y[32];
};
static_assert(sizeof(sm2_public_record) == sm2_public_encoding_size, "SM2 public key layout");
// A signature reply: 4 bytes the library does not read, r, s.
struct sm2_signature_record {
  uint8_t unused[4];
  uint8_t r[32];
  uint8_t s[32];
};
static_assert(sizeof(sm2_signature_record) == 68, "SM2 signature layout");
// A ciphertext: bit length, point form 0x04, C1 (X, Y), the hash C3, the
// length of C2, then C2 itself.
struct sm2_cipher_record {
  uint8_t bit_len[4];
  uint8_t point_form;
  uint8_t x[32];
  uint8_t y[32];
  uint8_t hash[32];
  uint8_t cipher_len[4];
};
static_assert(sizeof(sm2_cipher_record) == sm2_cipher_fixed, "SM2 ciphertext layout");
// A key pair just generated: X, Y.
struct sm2_point_record {
  uint8_t x[32];
  uint8_t y[32];
};
static_assert(sizeof(sm2_point_record) == 64, "SM2 point layout");

// One of the records above read from a reply of at least its size.
template <typename Record>
Record record_of(const uint8_t* reply) {
  Record r;
  memcpy(&r, reply, sizeof r);
  return r;
}

// BitLen (always big-endian), X and Y (the last 32 bytes of each field).
void sm2_public_encoding(const ECCPUBLICKEYBLOB* blob, std::vector<uint8_t>& out);

// Fills an ECCPUBLICKEYBLOB (zero-filled, BitLen 256) from 32-byte X and Y.
void fill_sm2_public_blob(const uint8_t* x, const uint8_t* y, ECCPUBLICKEYBLOB* out);

// The token's SM2 cipher encoding of a caller's ECCCIPHERBLOB: 00 00 01 00,
// 04, X, Y, HASH, CipherLen (big-endian), then `cipher_len` bytes of Cipher.
void sm2_cipher_encoding(const ECCCIPHERBLOB* blob, uint32_t cipher_len, std::vector<uint8_t>& out);

// Decodes a token SM2 cipher encoding into `out`, whose Cipher has room for
// `cipher_room` bytes. The reply must hold exactly the fixed part and the
// ciphertext its CipherLen announces, and CipherLen must fit the room;
// otherwise false and `out` is not touched.
bool sm2_cipher_decode(const uint8_t* reply, size_t n, size_t cipher_room, ECCCIPHERBLOB* out);

// --- Commands ----------------------------------------------------------------

// The check that SKF_RSASignData and SKF_ECCSignData make before signing:
// the token's security state of the container's application must show a
// logged-in user ("GetAppExtenedInfo" through SKF_GetApplicationInfoEx);
// then the application handle records the login (VKF_SetApplicationExtAtttr),
// so that a login made through another handle or process is honoured. The
// caller holds the API lock, so the container resolved here is the one the
// signing body finds.
ULONG signing_state_check(HCONTAINER container);

// "RSAVerify" with a public key the caller gives (SKF_RSAVerify,
// SKF_ExtRSAVerify): a device that does not resolve, a null key, data or
// signature, or a signature of other than 128 or 256 bytes is
// SAR_INVALIDPARAMERR before anything is sent. P2 as given (-1: the
// command's own, 0x80, the data verified as they are).
ULONG verify_with_public_key(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* key, int p2, const BYTE* data,
                             ULONG data_len, const BYTE* sig, ULONG sig_len);

}  // namespace skf
