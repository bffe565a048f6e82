// SM2 key pairs of a container: generation, import of an enveloped key pair,
// signing a digest, verification, decryption with a container key and
// encryption with an external public key.
//
// All SM2 arithmetic runs in the token (the encryption with an external key
// included); this file converts between the blobs and the token's layouts
// and checks what comes back. Nothing is hashed here: the signing functions
// take the 32-byte digest the caller made.
#include <cstring>
#include <vector>

#include "api/api_util.h"
#include "api/asym.h"
#include "api/export.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

constexpr command_def cmd_gen_ecc_key_pair{
    "GenECCKeyPair", case4_ext, 0x80, 0x70, 0x00, 0x00, 0, 2000};
constexpr command_def cmd_import_ecc_key_pair{"ImportECCKeyPair", case3_ext, 0x80, 0x72};
constexpr command_def cmd_ecc_sign_data{"ECCSignData", case3_ext, 0x80, 0x74, 0x02, 0x00};
constexpr command_def cmd_ecc_sign_data_ex{"ECCSignDataEx", case3_ext, 0xC0, 0x2A, 0x02, 0x00};
constexpr command_def cmd_ecc_verify{"ECCVerify", case3_ext, 0x80, 0x76};
constexpr command_def cmd_ecc_pri_decrypt{"ECCPriDecrypt", case4_ext, 0xC0, 0x28};
constexpr command_def cmd_ex_ecc_encrypt{"ExECCEncrypt", case4_ext, 0x80, 0x7A};

constexpr size_t gen_reply_room = 256;
constexpr size_t sign_reply_room = 256;
constexpr size_t decrypt_reply_room = 256;
constexpr size_t prv_key_decrypt_reply_room = 2048;
constexpr size_t encrypt_reply_extra = 197;

constexpr size_t digest_length = 32;
constexpr size_t coordinate = 32;
constexpr size_t tail = 32;  // a 256-bit value's offset in its 64-byte field

// The token's cipher and enveloped-key encodings are built in a buffer of
// this size.
constexpr size_t encoding_buffer = 1024;
constexpr uint32_t decrypt_cipher_max = 256;
// The most ciphertext ExtECCEncrypt hands back.
constexpr uint32_t encrypt_cipher_max = 1024;
// An enveloped key carries its session-key ciphertext only up to this size.
constexpr uint32_t envelope_cipher_max = 64;

constexpr uint32_t sgd_sm2_1 = 0x00020100;
constexpr uint32_t sgd_sm2_2 = 0x00020200;
constexpr uint32_t sgd_sm2_3 = 0x00020400;

uint32_t cipher_len_of(const ECCCIPHERBLOB* blob) {
  return load_u32(reinterpret_cast<const uint8_t*>(blob) + offsetof(ECCCIPHERBLOB, CipherLen));
}

// Signs a 32-byte digest and fills the signature blob (zero-filled, r and s
// in the last 32 bytes of their fields). The reply is 4 bytes the library
// does not use, r and s.
ULONG sign_digest(const container_path& p, const command_def& def, int p2, const BYTE* digest,
                  ECCSIGNATUREBLOB* out) {
  std::vector<uint8_t> data = ids_of(p);
  data.insert(data.end(), digest, digest + digest_length);
  uint8_t reply[sign_reply_room];
  size_t got = 0;
  command_call c = call_with_reply(data, reply, sizeof reply, &got);
  c.p2 = p2;
  cmd_result r = run_command(p.dev->device, def, c);
  if (r != cmd_ok) return status_of(r);
  if (got != sizeof(sm2_signature_record)) return SAR_FAIL;
  const auto rec = record_of<sm2_signature_record>(reply);
  ECCSIGNATUREBLOB sig;
  memset(&sig, 0, sizeof sig);
  memcpy(sig.r + tail, rec.r, coordinate);
  memcpy(sig.s + tail, rec.s, coordinate);
  memcpy(out, &sig, sizeof sig);
  return SAR_OK;
}

// Decryption with a container key pair: the command data is the IDs, the
// encoding's length and the token cipher encoding. The plaintext is handed
// out with the length rules (the query was answered before).
ULONG decrypt_with_container(const container_path& p, BYTE usage, const ECCCIPHERBLOB* cipher,
                             uint32_t cipher_len, size_t room, BYTE* plain, ULONG* plain_len) {
  std::vector<uint8_t> encoding;
  sm2_cipher_encoding(cipher, cipher_len, encoding);
  std::vector<uint8_t> data = ids_of(p);
  put_be32(data, static_cast<uint32_t>(encoding.size()));
  data.insert(data.end(), encoding.begin(), encoding.end());
  std::vector<uint8_t> reply(room);
  size_t got = 0;
  command_call c = call_with_reply(data, reply.data(), reply.size(), &got);
  c.p1 = usage;
  cmd_result r = run_command(p.dev->device, cmd_ecc_pri_decrypt, c);
  ULONG st = r == cmd_ok ? put_output(reply.data(), got, plain, plain_len, size_query::refused)
                         : status_of(r);
  secure_wipe(reply.data(), reply.size());
  return st;
}

// The longest ciphertext a decryption command can carry: the encoding must
// fit its 1024-byte buffer and the command data (IDs, length, encoding) the
// device's command length.
uint32_t decrypt_cipher_limit(const container_path& p) {
  size_t by_buffer = encoding_buffer - sm2_cipher_fixed;
  size_t by_command = channel().max_data_for(p.dev->device, 0);
  by_command = by_command > 8 + sm2_cipher_fixed ? by_command - 8 - sm2_cipher_fixed : 0;
  return static_cast<uint32_t>(by_buffer < by_command ? by_buffer : by_command);
}

// The common body of the decryption functions after the handle and login
// checks. `limit` is the CipherLen limit the function names (0: none of its
// own); the command's capacity always applies.
ULONG ecc_decrypt(const container_path& p, BYTE usage, ECCCIPHERBLOB* cipher, BYTE* plain,
                  ULONG* plain_len, uint32_t limit, size_t room) {
  if (cipher == nullptr || plain_len == nullptr) return SAR_INVALIDPARAMERR;
  uint32_t cipher_len = cipher_len_of(cipher);
  if (plain == nullptr) {
    *plain_len = cipher_len;
    return SAR_OK;
  }
  if (limit != 0 && cipher_len > limit) return SAR_INDATALENERR;
  if (cipher_len > decrypt_cipher_limit(p)) return SAR_INDATALENERR;
  return decrypt_with_container(p, usage, cipher, cipher_len, room, plain, plain_len);
}

ULONG prv_key_decrypt_ex(HCONTAINER h, BYTE usage, ECCCIPHERBLOB* cipher, BYTE* plain,
                         ULONG* plain_len) {
  container_path p = registry().find_container(h);
  if (!p) return SAR_INVALIDHANDLEERR;
  return ecc_decrypt(p, usage, cipher, plain, plain_len, decrypt_cipher_max, decrypt_reply_room);
}

// The token enveloped-key encoding of an ENVELOPEDKEYBLOB (all 4-byte
// values big-endian; Version is not sent).
void enveloped_key_encoding(const ENVELOPEDKEYBLOB* env, std::vector<uint8_t>& out) {
  const uint8_t* e = reinterpret_cast<const uint8_t*>(env);
  uint32_t bits = load_u32(e + offsetof(ENVELOPEDKEYBLOB, ulBits));
  if (bits > 256) bits = 256;
  const uint8_t* cb = e + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob);
  const uint8_t* pk = e + offsetof(ENVELOPEDKEYBLOB, PubKey);
  uint32_t cipher_len = load_u32(cb + offsetof(ECCCIPHERBLOB, CipherLen));

  out.clear();
  out.reserve(encoding_buffer);
  put_be32(out, sgd_sm2_3);
  put_be32(out, load_u32(e + offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID)));
  put_be32(out, bits);
  out.push_back(0x04);
  const uint8_t* x = cb + offsetof(ECCCIPHERBLOB, XCoordinate) + tail;
  const uint8_t* y = cb + offsetof(ECCCIPHERBLOB, YCoordinate) + tail;
  const uint8_t* hash = cb + offsetof(ECCCIPHERBLOB, HASH);
  out.insert(out.end(), x, x + coordinate);
  out.insert(out.end(), y, y + coordinate);
  out.insert(out.end(), hash, hash + coordinate);
  put_be32(out, cipher_len);
  if (cipher_len <= envelope_cipher_max) {  // the caller refuses longer ones
    const uint8_t* c = cb + offsetof(ECCCIPHERBLOB, Cipher);
    out.insert(out.end(), c, c + cipher_len);
  }
  put_be32(out, bits);
  const uint8_t* px = pk + offsetof(ECCPUBLICKEYBLOB, XCoordinate) + tail;
  const uint8_t* py = pk + offsetof(ECCPUBLICKEYBLOB, YCoordinate) + tail;
  out.insert(out.end(), px, px + coordinate);
  out.insert(out.end(), py, py + coordinate);
  put_be32(out, bits / 8);
  const uint8_t* d = e + offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) + tail;
  out.insert(out.end(), d, d + coordinate);
}

}  // namespace

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                           ECCPUBLICKEYBLOB* pBlob) {
  return api_call([&]() -> ULONG {
    if (hContainer == nullptr || pBlob == nullptr) return SAR_INVALIDPARAMERR;
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (!p.app->logged_in()) return SKF_SAR_LOGIN_REQUIRED;
    if (ulAlgId != sgd_sm2_1 && ulAlgId != sgd_sm2_2) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> data = ids_of(p);
    put_be32(data, 256);
    uint8_t reply[gen_reply_room];
    size_t got = 0;
    cmd_result r = run_command(p.dev->device, cmd_gen_ecc_key_pair,
                               call_with_reply(data, reply, sizeof reply, &got));
    if (r != cmd_ok) return status_of(r);
    if (got != sizeof(sm2_point_record)) return SAR_FAIL;
    const auto point = record_of<sm2_point_record>(reply);
    fill_sm2_public_blob(point.x, point.y, pBlob);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_ImportECCKeyPair(HCONTAINER hContainer,
                                              ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
  return api_call([&]() -> ULONG {
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (!p.app->logged_in()) return SKF_SAR_LOGIN_REQUIRED;
    if (pEnvelopedKeyBlob == nullptr) return SAR_INVALIDPARAMERR;
    // The envelope holds at most 64 bytes of session-key ciphertext: a
    // longer CipherLen has no ciphertext to send, and the token would read
    // every later field at the wrong offset.
    const uint8_t* cb = reinterpret_cast<const uint8_t*>(pEnvelopedKeyBlob) +
                        offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob);
    if (load_u32(cb + offsetof(ECCCIPHERBLOB, CipherLen)) > envelope_cipher_max)
      return SAR_INDATALENERR;
    std::vector<uint8_t> encoding;
    enveloped_key_encoding(pEnvelopedKeyBlob, encoding);
    std::vector<uint8_t> data = ids_of(p);
    data.insert(data.end(), encoding.begin(), encoding.end());
    cmd_result r = run_command(p.dev->device, cmd_import_ecc_key_pair, data);
    secure_wipe(encoding.data(), encoding.size());
    secure_wipe(data.data(), data.size());
    return status_of(r);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                         ECCSIGNATUREBLOB* pSignature) {
  return api_call([&]() -> ULONG {
    ULONG st = signing_state_check(hContainer);
    if (st != SAR_OK) return st;
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (ulDataLen != digest_length) return SAR_MODULUSLENERR;
    if (pbData == nullptr || pSignature == nullptr) return SAR_INVALIDPARAMERR;
    return sign_digest(p, cmd_ecc_sign_data, -1, pbData, pSignature);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ECCSignDataEx(HCONTAINER hContainer, BYTE bSignFlag, BYTE* pbData,
                                           ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
  return api_call([&]() -> ULONG {
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (ulDataLen != digest_length) return SAR_INDATALENERR;
    if (pbData == nullptr || pSignature == nullptr) return SAR_INVALIDPARAMERR;
    return sign_digest(p, cmd_ecc_sign_data_ex, bSignFlag, pbData, pSignature);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                       BYTE* pbData, ULONG ulDataLen,
                                       ECCSIGNATUREBLOB* pSignature) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pbData == nullptr || pSignature == nullptr || pECCPubKeyBlob == nullptr)
      return SAR_INVALIDPARAMERR;
    // The token verifies an SM2 digest, which is 32 bytes.
    if (ulDataLen != digest_length) return SAR_INDATALENERR;
    std::vector<uint8_t> data;
    sm2_public_encoding(pECCPubKeyBlob, data);
    put_be32(data, ulDataLen);
    data.insert(data.end(), pbData, pbData + ulDataLen);
    data.insert(data.end(), pSignature->r + tail, pSignature->r + tail + coordinate);
    data.insert(data.end(), pSignature->s + tail, pSignature->s + tail + coordinate);
    return status_of(run_command(dev->device, cmd_ecc_verify, data));
  });
}

// Verification with an external public key is the same verification.
SKF_EXPORT ULONG SKF_API SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                          BYTE* pbData, ULONG ulDataLen,
                                          ECCSIGNATUREBLOB* pSignature) {
  return SKF_ECCVerify(hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
}

SKF_EXPORT ULONG SKF_API SKF_ECCDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText,
                                        BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  return api_call([&]() -> ULONG {
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (!p.app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
    // Usage byte 0: the encryption key pair.
    return ecc_decrypt(p, 0, pCipherText, pbPlainText, pulPlainTextLen, decrypt_cipher_max,
                       decrypt_reply_room);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ECCPrvKeyDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText,
                                              BYTE* pbPlainText, ULONG* pulPlainTextLen) {
  return SKF_ECCDecrypt(hContainer, pCipherText, pbPlainText, pulPlainTextLen);
}

SKF_EXPORT ULONG SKF_API SKF_ECCPrvKeyDecryptEx(HCONTAINER hContainer, BYTE bSignFlag,
                                                ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                                ULONG* pulPlainTextLen) {
  return api_call([&]() -> ULONG {
    return prv_key_decrypt_ex(hContainer, bSignFlag, pCipherText, pbPlainText, pulPlainTextLen);
  });
}

SKF_EXPORT ULONG SKF_API SKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG ulKeySpec,
                                          ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                          ULONG* pulPlainTextLen) {
  return SKF_ECCPrvKeyDecryptEx(hContainer, ulKeySpec == 2 ? 1 : 0, pCipherText, pbPlainText,
                                pulPlainTextLen);
}

SKF_EXPORT ULONG SKF_API SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec,
                                           ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                           ULONG* pulPlainTextLen) {
  return api_call([&]() -> ULONG {
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (!p.app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
    BYTE usage = (ulKeySpec == 0 || ulKeySpec == 2) ? 1 : 0;
    return ecc_decrypt(p, usage, pCipherText, pbPlainText, pulPlainTextLen, 0,
                       prv_key_decrypt_reply_room);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                           BYTE* pbPlainText, ULONG ulPlainTextLen,
                                           ECCCIPHERBLOB* pCipherText) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (pECCPubKeyBlob == nullptr || pbPlainText == nullptr || dev == nullptr ||
        pCipherText == nullptr)
      return SAR_INVALIDPARAMERR;
    // SM2 ciphertext is as long as the plaintext: the caller's Cipher room
    // is ulPlainTextLen bytes, and at most 1024 bytes are ever handed back.
    if (ulPlainTextLen > encrypt_cipher_max) return SAR_INDATALENERR;
    memset(pCipherText, 0, sizeof(ECCCIPHERBLOB));
    std::vector<uint8_t> data;
    sm2_public_encoding(pECCPubKeyBlob, data);
    put_be32(data, ulPlainTextLen);
    data.insert(data.end(), pbPlainText, pbPlainText + ulPlainTextLen);
    std::vector<uint8_t> reply(ulPlainTextLen + encrypt_reply_extra);
    size_t got = 0;
    cmd_result r = run_command(dev->device, cmd_ex_ecc_encrypt,
                               call_with_reply(data, reply.data(), reply.size(), &got));
    secure_wipe(data.data(), data.size());
    if (r != cmd_ok) return status_of(r);
    if (got < sm2_cipher_fixed ||
        get_be32(record_of<sm2_cipher_record>(reply.data()).cipher_len) != ulPlainTextLen)
      return SAR_FAIL;
    if (!sm2_cipher_decode(reply.data(), got, ulPlainTextLen, pCipherText)) return SAR_FAIL;
    return SAR_OK;
  });
}
