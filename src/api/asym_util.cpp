// Blob conversions and the signing state check shared by the asymmetric-key
// families; the chained sending of the key and certificate imports.
#include <algorithm>
#include <cstddef>

#include "api/api_util.h"
#include "api/asym.h"
#include "api/internal.h"
#include "core/state.h"

namespace skf {

namespace {

// Moves key, ciphertext and signature material between the caller's fixed-size blobs, where
// numbers sit right-aligned in wider fields, and the compact big-endian records sent to the token.
// The encoders clear the vector they are given and leave a command prefix in it, which
// verify_with_public_key extends with the data and the signature. The fill functions build a
// zeroed local blob and copy it out whole, so the destination may be unaligned and keeps no old
// bytes.
constexpr size_t coordinate = 32;  // bytes of a 256-bit SM2 value
constexpr size_t field = 64;       // bytes of an SM2 field in the blobs
// Offset of the value within its field: 64 - 32 = 32, so bytes 32 to 63 carry the number.
constexpr size_t tail = field - coordinate;

}  // namespace

bool rsa_public_encoding(const RSAPUBLICKEYBLOB* blob, std::vector<uint8_t>& out) {
  uint32_t bits =
      load_u32(reinterpret_cast<const uint8_t*>(blob) + offsetof(RSAPUBLICKEYBLOB, BitLen));
  // This test also bounds n below: an unchecked BitLen above 2048 would move the start of the copy
  // before Modulus.
  if (!supported_rsa_bits(bits)) return false;
  size_t n = bits / 8;
  out.clear();
  out.reserve(n + 8);
  put_be32(out, bits);
  // For 1024 bits n is 128, so bytes 128 to 255 of the 256-byte Modulus are taken; the result is 4
  // + 128 + 4 = 136 bytes.
  out.insert(out.end(), blob->Modulus + sizeof blob->Modulus - n,
             blob->Modulus + sizeof blob->Modulus);
  out.insert(out.end(), blob->PublicExponent, blob->PublicExponent + 4);
  return true;
}

void fill_rsa_public_blob(uint32_t bit_len, const uint8_t* modulus, size_t modulus_bytes,
                          const uint8_t* exponent, RSAPUBLICKEYBLOB* out) {
  RSAPUBLICKEYBLOB b;
  memset(&b, 0, sizeof b);
  b.AlgID = rsa_alg_id;
  b.BitLen = bit_len;
  modulus_bytes = std::min(modulus_bytes, sizeof b.Modulus);
  memcpy(b.Modulus + sizeof b.Modulus - modulus_bytes, modulus, modulus_bytes);
  memcpy(b.PublicExponent, exponent, 4);
  memcpy(out, &b, sizeof b);
}

void sm2_public_encoding(const ECCPUBLICKEYBLOB* blob, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(sm2_public_encoding_size);
  // BitLen is passed on as the caller set it, not checked against 256.
  put_be32(out,
           load_u32(reinterpret_cast<const uint8_t*>(blob) + offsetof(ECCPUBLICKEYBLOB, BitLen)));
  out.insert(out.end(), blob->XCoordinate + tail, blob->XCoordinate + field);
  out.insert(out.end(), blob->YCoordinate + tail, blob->YCoordinate + field);
}

void fill_sm2_public_blob(const uint8_t* x, const uint8_t* y, ECCPUBLICKEYBLOB* out) {
  ECCPUBLICKEYBLOB b;
  memset(&b, 0, sizeof b);
  b.BitLen = 256;
  memcpy(b.XCoordinate + tail, x, coordinate);
  memcpy(b.YCoordinate + tail, y, coordinate);
  memcpy(out, &b, sizeof b);
}

void sm2_cipher_encoding(const ECCCIPHERBLOB* blob, uint32_t cipher_len,
                         std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(sm2_cipher_fixed + cipher_len);
  put_be32(out, 256);
  out.push_back(0x04);
  out.insert(out.end(), blob->XCoordinate + tail, blob->XCoordinate + field);
  out.insert(out.end(), blob->YCoordinate + tail, blob->YCoordinate + field);
  out.insert(out.end(), blob->HASH, blob->HASH + sizeof blob->HASH);
  put_be32(out, cipher_len);
  // The address is computed from the start of the blob because the ciphertext may run past the
  // declared size of Cipher; the caller must have cipher_len readable bytes there.
  const uint8_t* cipher = reinterpret_cast<const uint8_t*>(blob) + offsetof(ECCCIPHERBLOB, Cipher);
  out.insert(out.end(), cipher, cipher + cipher_len);
}

bool sm2_cipher_decode(const uint8_t* reply, size_t n, size_t cipher_room, ECCCIPHERBLOB* out) {
  if (n < sm2_cipher_fixed) return false;
  const auto rec = record_of<sm2_cipher_record>(reply);
  uint32_t cipher_len = get_be32(rec.cipher_len);
  // Both tests come before the first write, which keeps `out` untouched on failure. A 16-byte
  // ciphertext needs a reply of exactly 105 + 16 = 121 bytes.
  if (cipher_len > cipher_room || n != sm2_cipher_fixed + cipher_len) return false;
  uint8_t* o = reinterpret_cast<uint8_t*>(out);
  // Only the low 32 bytes of the X and Y fields are written; the upper halves keep what the caller
  // had there.
  memcpy(o + offsetof(ECCCIPHERBLOB, XCoordinate) + tail, rec.x, coordinate);
  memcpy(o + offsetof(ECCCIPHERBLOB, YCoordinate) + tail, rec.y, coordinate);
  memcpy(o + offsetof(ECCCIPHERBLOB, HASH), rec.hash, coordinate);
  // The length arrives big-endian and is stored in the host's byte order.
  store_u32(o + offsetof(ECCCIPHERBLOB, CipherLen), cipher_len);
  if (cipher_len > 0)
    memcpy(o + offsetof(ECCCIPHERBLOB, Cipher), reply + sm2_cipher_fixed, cipher_len);
  return true;
}

ULONG signing_state_check(HCONTAINER container) {
  container_path p = registry().find_container(container);
  if (!p) return SAR_INVALIDHANDLEERR;
  HAPPLICATION app = handle_from_value(p.app->handle_value);
  BYTE info[4] = {};
  ULONG security = 0;
  ULONG r = SKF_GetApplicationInfoEx(app, &info[0], &info[1], &info[2], &info[3], &security);
  if (r != SAR_OK) return r;
  if (security == 0) return SAR_USER_NOT_LOGGED_IN;
  // Its status is the result of the whole check, so a login that cannot be recorded also stops the
  // signing.
  return VKF_SetApplicationExtAtttr(app, 0x80002003);
}

ULONG verify_with_public_key(DEVHANDLE hDev, const RSAPUBLICKEYBLOB* key, int p2, const BYTE* data,
                             ULONG data_len, const BYTE* sig, ULONG sig_len) {
  static constexpr command_def cmd_rsa_verify{"RSAVerify", case3_ext, 0x80, 0x5E, 0x02, 0x80};
  gm_sc_dev* dev = registry().find_device(hDev);
  if (dev == nullptr || key == nullptr || data == nullptr || sig == nullptr)
    return SAR_INVALIDPARAMERR;
  if (sig_len != 128 && sig_len != 256) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> d;
  if (!rsa_public_encoding(key, d)) return SAR_INVALIDPARAMERR;
  // The data cannot be longer than the key's modulus, and a signature is
  // exactly as long as it.
  const uint32_t bits =
      load_u32(reinterpret_cast<const uint8_t*>(key) + offsetof(RSAPUBLICKEYBLOB, BitLen));
  // A 128-byte signature passes the earlier length test but is refused here when the key has 2048
  // bits.
  if (sig_len != bits / 8) return SAR_INVALIDPARAMERR;
  if (data_len > bits / 8) return SAR_INDATALENERR;
  // The data length takes four bytes, the signature length two. With a 1024-bit key and 20 bytes
  // of data the command carries 136 + 4 + 20 + 2 + 128 = 290 bytes.
  put_be32(d, data_len);
  d.insert(d.end(), data, data + data_len);
  put_be16(d, sig_len);
  d.insert(d.end(), sig, sig + sig_len);
  command_call c;
  c.p2 = p2;
  c.data = d.data();
  c.data_length = d.size();
  return status_of(run_command(dev->device, cmd_rsa_verify, c));
}

}  // namespace skf
