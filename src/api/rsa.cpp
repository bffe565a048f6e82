// RSA key pairs of a container: generation, plain import, signing and
// verification, encryption and decryption, raw operations, deletion; the
// public-key export (RSA and SM2) and the certificate deletion.
//
// All RSA arithmetic runs in the token; this file converts between the
// blobs and the token's layouts and checks what comes back.
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/api_util.h"
#include "api/asym.h"
#include "api/export.h"
#include "api/internal.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

constexpr command_def cmd_gen_rsa_key_pair{
    "GenRSAKeyPair", case4_ext, 0x80, 0x54, 0x00, 0x00, 0, 30000};
constexpr command_def cmd_gen_rsa_key_pair_ex{
    "GenRSAKeyPairEx", case4_ext, 0xC0, 0x26, 0x00, 0x00, 0, 30000};
// Sent with the chaining bit: 0xD0 on the header and every piece but the last.
constexpr command_def cmd_import_ext_rsa_key_pair{"ImportExtRSAKeyPair", case3_ext, 0xC0, 0x20};
constexpr command_def cmd_rsa_sign_data{"RSASignData", case3_ext, 0x80, 0x58, 0x02, 0x80};
constexpr command_def cmd_rsa_sign_ex{"RSASignEx", case4_ext, 0xC0, 0x1C};
constexpr command_def cmd_rsa_verify_ex{"RSAVerifyEx", case3_ext, 0xC0, 0x1E};
constexpr command_def cmd_rsa_public{"RSAPublic", case4_ext, 0xC0, 0x14};
constexpr command_def cmd_rsa_private{"RSAPrivate", case4_ext, 0xC0, 0x16};
constexpr command_def cmd_rsa_encrypt{"RSAEncrypt", case4_ext, 0xC0, 0x18};
constexpr command_def cmd_rsa_decrypt{"RSADecrypt", case4_ext, 0xC0, 0x1A};
constexpr command_def cmd_delete_key_pair{"DeleteKeyPair", case3_ext, 0xC0, 0x22};
constexpr command_def cmd_delete_certificate{"DeleteCertificate", case3_ext, 0xC0, 0x24};
constexpr command_def cmd_export_public_key{"ExportPublicKey", case4_ext, 0x80, 0x88};

constexpr size_t gen_reply_room = 260;
constexpr size_t gen_ex_reply_room = 512;
constexpr size_t sign_reply_room = 2048;
constexpr size_t raw_reply_room = 512;
constexpr size_t crypt_reply_room = 1024;
constexpr size_t export_reply_room = 512;

constexpr size_t rsa_sign_data_max = 245;
// "RSASignData" signs with the container's signing key pair.
constexpr uint8_t sign_key_pair = 1;
constexpr size_t rsa_sign_ex_max = 244;

// "ExportPublicKey" of a container's key pair into reply (export_reply_room
// bytes).
cmd_result read_public_key(const container_path& p, uint8_t sign_flag, uint8_t* reply,
                           size_t* got) {
  std::vector<uint8_t> data = ids_of(p);
  command_call c = call_with_reply(data, reply, export_reply_room, got);
  c.p1 = sign_flag;
  return run_command(p.dev->device, cmd_export_public_key, c);
}

// The modulus length in bytes of a container's RSA key pair (sign_flag 1 the
// signing pair, 0 the exchange pair), as "ExportPublicKey" gives it: bit
// length, modulus, exponent, of a size the token supports.
ULONG rsa_modulus_length(const container_path& p, uint8_t sign_flag, size_t* n) {
  uint8_t reply[export_reply_room];
  size_t got = 0;
  cmd_result r = read_public_key(p, sign_flag, reply, &got);
  if (r != cmd_ok) return status_of(r);
  if (got < 4) return SAR_FAIL;
  const uint32_t bits = get_be32(reply);
  if (!supported_rsa_bits(bits) || got != 8 + bits / 8) return SAR_FAIL;
  *n = bits / 8;
  return SAR_OK;
}

// Runs a key-pair generation and fills the blob from its reply, which must
// be the modulus of the requested length and the 4-byte exponent.
ULONG generate_rsa(const container_path& p, const command_def& def, int p1, ULONG bits, size_t room,
                   RSAPUBLICKEYBLOB* blob) {
  std::vector<uint8_t> data = ids_of(p);
  put_be16(data, bits);
  std::vector<uint8_t> reply(room);
  size_t got = 0;
  command_call c = call_with_reply(data, reply.data(), reply.size(), &got);
  c.p1 = p1;
  cmd_result r = run_command(p.dev->device, def, c);
  if (r != cmd_ok) return status_of(r);
  const size_t modulus = bits / 8;
  if (got != modulus + 4) return SAR_FAIL;
  fill_rsa_public_blob(bits, reply.data(), modulus, reply.data() + modulus, blob);
  return SAR_OK;
}

// One container command with data = IDs + input and a reply of at most
// `room` bytes, handed out with the length rules.
ULONG container_io(const container_path& p, const command_def& def, int p1, int p2, const BYTE* in,
                   ULONG in_len, size_t room, BYTE* out, ULONG* out_len, bool allow_query,
                   bool secret_reply) {
  std::vector<uint8_t> data = ids_of(p);
  if (in_len > 0) data.insert(data.end(), in, in + in_len);
  std::vector<uint8_t> reply(room);
  size_t got = 0;
  command_call c = call_with_reply(data, reply.data(), reply.size(), &got);
  c.p1 = p1;
  c.p2 = p2;
  cmd_result r = run_command(p.dev->device, def, c);
  ULONG st = r == cmd_ok ? put_output(reply.data(), got, out, out_len,
                                      allow_query ? size_query::allowed : size_query::refused)
                         : status_of(r);
  if (secret_reply) secure_wipe(reply.data(), reply.size());
  secure_wipe(data.data(), data.size());
  return st;
}

// The signing functions: the key's modulus length is read first, and the
// signature must be exactly that long (a 256-byte reply from a 1024-bit key
// is no signature of it).
ULONG sign_command(const container_path& p, const command_def& def, uint8_t key_flag, int p1,
                   int p2, const BYTE* in, ULONG in_len, BYTE* out, ULONG* out_len) {
  size_t modulus = 0;
  if (ULONG st = rsa_modulus_length(p, key_flag, &modulus); st != SAR_OK) return st;
  std::vector<uint8_t> data = ids_of(p);
  data.insert(data.end(), in, in + in_len);
  std::vector<uint8_t> reply(sign_reply_room);
  size_t got = 0;
  command_call c = call_with_reply(data, reply.data(), reply.size(), &got);
  c.p1 = p1;
  c.p2 = p2;
  cmd_result r = run_command(p.dev->device, def, c);
  if (r != cmd_ok) return status_of(r);
  if (got != modulus) return SAR_FAIL;
  return put_output(reply.data(), got, out, out_len);
}

ULONG simple_container_command(HCONTAINER h, const command_def& def, BYTE flag) {
  container_path p = registry().find_container(h);
  if (!p) return SAR_INVALIDHANDLEERR;
  if (!p.app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
  std::vector<uint8_t> data = ids_of(p);
  command_call c;
  c.p1 = flag;
  c.data = data.data();
  c.data_length = data.size();
  return status_of(run_command(p.dev->device, def, c));
}

// Shared by the four operations with IDs + input: the raw public and
// private operations and the encryption and decryption.
ULONG rsa_operation(HCONTAINER h, const command_def& def, BYTE flag, bool needs_login,
                    const BYTE* in, ULONG in_len, BYTE* out, ULONG* out_len, size_t room,
                    bool allow_query, bool secret_reply) {
  container_path p = registry().find_container(h);
  if (!p) return SAR_INVALIDHANDLEERR;
  if (needs_login && !p.app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
  if ((in == nullptr && in_len > 0) || out_len == nullptr || (!allow_query && out == nullptr))
    return SAR_INVALIDPARAMERR;
  // The input of an RSA operation is at most one modulus long.
  if (in_len > max_rsa_modulus_bytes) return SAR_INDATALENERR;
  return container_io(p, def, flag, -1, in, in_len, room, out, out_len, allow_query, secret_reply);
}

// Public-key export. The reply's length alone says which kind of key it is:
// more than 128 bytes an RSA key (bit length, modulus, exponent), up to 128
// an SM2 key (4 unused bytes, X, Y). The reply must be exactly that layout.
ULONG export_public_key(HCONTAINER h, BOOL sign_flag, BYTE* pbBlob, ULONG* pulBlobLen) {
  container_path p = registry().find_container(h);
  if (!p) return SAR_INVALIDHANDLEERR;
  if (pulBlobLen == nullptr) return SAR_INVALIDPARAMERR;
  uint8_t reply[export_reply_room];
  size_t got = 0;
  cmd_result r = read_public_key(p, static_cast<uint8_t>(sign_flag & 0xFF), reply, &got);
  if (r != cmd_ok) return status_of(r);

  if (got > 128) {
    // Bit length (4 bytes), the modulus of bits / 8 bytes, the exponent (4).
    uint32_t bits = get_be32(reply);
    if (bits == 0 || bits > max_rsa_bits || bits % 8 != 0 || got != 8 + bits / 8) return SAR_FAIL;
    const uint8_t* modulus = reply + 4;
    const uint8_t* exponent = modulus + bits / 8;
    return put_output_with(sizeof(RSAPUBLICKEYBLOB), pbBlob, pulBlobLen, [&](BYTE* out) {
      fill_rsa_public_blob(bits, modulus, bits / 8, exponent,
                           reinterpret_cast<RSAPUBLICKEYBLOB*>(out));
    });
  }
  if (got != sizeof(sm2_public_record)) return SAR_FAIL;
  const auto key = record_of<sm2_public_record>(reply);
  return put_output_with(sizeof(ECCPUBLICKEYBLOB), pbBlob, pulBlobLen, [&](BYTE* out) {
    fill_sm2_public_blob(key.x, key.y, reinterpret_cast<ECCPUBLICKEYBLOB*>(out));
  });
}

}  // namespace

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                           RSAPUBLICKEYBLOB* pBlob) {
  return api_call([&]() -> ULONG {
    if ((ulBitsLen != 1024 && ulBitsLen != 2048) || hContainer == nullptr || pBlob == nullptr)
      return SAR_INVALIDPARAMERR;
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (!p.app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
    // No usage byte: this makes the signature key pair.
    return generate_rsa(p, cmd_gen_rsa_key_pair, -1, ulBitsLen, gen_reply_room, pBlob);
  });
}

SKF_EXPORT ULONG SKF_API SKF_GenRSAKeyPairEx(HCONTAINER hContainer, BYTE bSignFlag, ULONG ulBitsLen,
                                             RSAPUBLICKEYBLOB* pBlob) {
  return api_call([&]() -> ULONG {
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (!p.app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
    // Only the key sizes the token supports are asked for (the blob holds
    // at most 2048 bits).
    if (pBlob == nullptr || !supported_rsa_bits(ulBitsLen)) return SAR_INVALIDPARAMERR;
    return generate_rsa(p, cmd_gen_rsa_key_pair_ex, bSignFlag, ulBitsLen, gen_ex_reply_room, pBlob);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ImportExtRSAKeyPair(HCONTAINER hContainer, BYTE bSignFlag,
                                                 RSAPRIVATEKEYBLOB* pBlob) {
  return api_call([&]() -> ULONG {
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (!p.app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
    if (pBlob == nullptr) return SAR_INVALIDPARAMERR;
    // Only a key size the token supports is sent.
    if (!supported_rsa_bits(load_u32(reinterpret_cast<const uint8_t*>(pBlob) +
                                     offsetof(RSAPRIVATEKEYBLOB, BitLen))))
      return SAR_INVALIDPARAMERR;
    // The blob travels exactly as it lies in memory (AlgID and BitLen in
    // host order).
    uint8_t key[sizeof(RSAPRIVATEKEYBLOB)];
    memcpy(key, pBlob, sizeof key);
    cmd_result r = send_chained(p.dev->device, cmd_import_ext_rsa_key_pair, bSignFlag, ids_of(p),
                                key, sizeof key);
    secure_wipe(key, sizeof key);
    return status_of(r);
  });
}

SKF_EXPORT ULONG SKF_API SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                         BYTE* pbSignature, ULONG* pulSignLen) {
  return api_call([&]() -> ULONG {
    ULONG st = signing_state_check(hContainer);
    if (st != SAR_OK) return st;
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (!p.app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
    if (ulDataLen > rsa_sign_data_max) return SAR_INVALIDPARAMERR;
    if ((pbData == nullptr && ulDataLen > 0) || pulSignLen == nullptr) return SAR_INVALIDPARAMERR;
    return sign_command(p, cmd_rsa_sign_data, sign_key_pair, -1, -1, pbData, ulDataLen,
                        pbSignature, pulSignLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_RSASignEx(HCONTAINER hContainer, BYTE bSignFlag, ULONG ulHashAlg,
                                       BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                       ULONG* pulSignLen) {
  return api_call([&]() -> ULONG {
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (ulDataLen > rsa_sign_ex_max) return SAR_INVALIDPARAMERR;
    if (!p.app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
    if ((pbData == nullptr && ulDataLen > 0) || pulSignLen == nullptr) return SAR_INVALIDPARAMERR;
    return sign_command(p, cmd_rsa_sign_ex, bSignFlag, bSignFlag, token_hash_code(ulHashAlg),
                        pbData, ulDataLen, pbSignature, pulSignLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                       BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                       ULONG ulSignLen) {
  return api_call([&]() -> ULONG {
    return verify_with_public_key(hDev, pRSAPubKeyBlob, -1, pbData, ulDataLen, pbSignature,
                                  ulSignLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_RSAVerifyEx(HCONTAINER hContainer, BYTE bSignFlag, ULONG ulHashAlg,
                                         BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                         ULONG ulSignLen) {
  return api_call([&]() -> ULONG {
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (pbData == nullptr || pbSignature == nullptr) return SAR_INVALIDPARAMERR;
    // Neither the data nor the signature can be longer than a modulus.
    if (ulDataLen > max_rsa_modulus_bytes || ulSignLen > max_rsa_modulus_bytes)
      return SAR_INDATALENERR;
    std::vector<uint8_t> data = ids_of(p);
    put_be32(data, ulDataLen);
    data.insert(data.end(), pbData, pbData + ulDataLen);
    data.insert(data.end(), pbSignature, pbSignature + ulSignLen);
    command_call c;
    c.p1 = bSignFlag;
    c.p2 = token_hash_code(ulHashAlg);
    c.data = data.data();
    c.data_length = data.size();
    return status_of(run_command(p.dev->device, cmd_rsa_verify_ex, c));
  });
}

SKF_EXPORT ULONG SKF_API SKF_RSAPublicOperation(HCONTAINER hContainer, BYTE bSignFlag, BYTE* pbIn,
                                                ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) {
  return api_call([&]() -> ULONG {
    return rsa_operation(hContainer, cmd_rsa_public, bSignFlag, false, pbIn, ulInLen, pbOut,
                         pulOutLen, raw_reply_room, false, false);
  });
}

SKF_EXPORT ULONG SKF_API SKF_RSAPrivateOperation(HCONTAINER hContainer, BYTE bSignFlag, BYTE* pbIn,
                                                 ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) {
  return api_call([&]() -> ULONG {
    return rsa_operation(hContainer, cmd_rsa_private, bSignFlag, true, pbIn, ulInLen, pbOut,
                         pulOutLen, raw_reply_room, false, true);
  });
}

SKF_EXPORT ULONG SKF_API SKF_RSAEncrypt(HCONTAINER hContainer, BYTE bSignFlag, BYTE* pbIn,
                                        ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) {
  return api_call([&]() -> ULONG {
    return rsa_operation(hContainer, cmd_rsa_encrypt, bSignFlag, false, pbIn, ulInLen, pbOut,
                         pulOutLen, crypt_reply_room, true, false);
  });
}

SKF_EXPORT ULONG SKF_API SKF_RSADecrypt(HCONTAINER hContainer, BYTE bSignFlag, BYTE* pbIn,
                                        ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) {
  return api_call([&]() -> ULONG {
    return rsa_operation(hContainer, cmd_rsa_decrypt, bSignFlag, true, pbIn, ulInLen, pbOut,
                         pulOutLen, crypt_reply_room, true, true);
  });
}

SKF_EXPORT ULONG SKF_API SKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen,
                                              BYTE* pbOut, ULONG* pulOutLen) {
  return SKF_RSADecrypt(hContainer, 0, pbIn, ulInLen, pbOut, pulOutLen);
}

SKF_EXPORT ULONG SKF_API SKFEX_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen,
                                          BYTE* pbOut, ULONG* pulOutLen, ULONG ulKeySpec) {
  return SKF_RSAPrivateOperation(hContainer, ulKeySpec == 2 ? 1 : 0, pbIn, ulInLen, pbOut,
                                 pulOutLen);
}

SKF_EXPORT ULONG SKF_API SKF_DeleteKeyPair(HCONTAINER hContainer, BYTE bSignFlag) {
  return api_call([&]() -> ULONG {
    return simple_container_command(hContainer, cmd_delete_key_pair, bSignFlag);
  });
}

SKF_EXPORT ULONG SKF_API SKF_DeleteCertificate(HCONTAINER hContainer, BYTE bSignFlag) {
  return api_call([&]() -> ULONG {
    return simple_container_command(hContainer, cmd_delete_certificate, bSignFlag);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                             ULONG* pulBlobLen) {
  return api_call(
      [&]() -> ULONG { return export_public_key(hContainer, bSignFlag, pbBlob, pulBlobLen); });
}
