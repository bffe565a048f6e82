// Import of an RSA private key made elsewhere into the encryption key pair
// of a container: an enciphered RSAPRIVATEKEYBLOB that the token unwraps and
// deciphers itself, or an enciphered DER key (PKCS#1 or PKCS#8) that the
// host takes apart with the exported functions (the token unwraps the
// session key with the signature key pair and deciphers the key; mbed TLS
// parses the DER) and imports in plain; and the DER-to-blob conversion.
#include <cstring>
#include <vector>

#include "api/alg_ids.h"
#include "api/api_util.h"
#include "api/asym.h"
#include "api/export.h"
#include "api/internal.h"
#include "core/build_settings.h"
#include "crypto/rsa_der.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

constexpr command_def cmd_import_rsa_key_pair{"ImportRSAKeyPair", case3_ext, 0x80, 0x56};

constexpr size_t rsa_blob_size = sizeof(RSAPRIVATEKEYBLOB);
constexpr size_t wrapped_room = 256;
constexpr size_t decrypted_room = 2048;
// The 3DES identifiers that select the fixed-IV DER import, and the token
// algorithm it deciphers with (3DES-CBC, 24-byte keys).
constexpr ULONG fixed_iv_alg_a = 0x00001002;
constexpr ULONG fixed_iv_alg_b = 0x00002002;
constexpr ULONG fixed_iv_token_alg = 0x80000242;
constexpr size_t fixed_iv_key_bytes = 24;

// Statuses of a deciphered key that cannot be imported.
ULONG status_of_der(int der_status) {
  switch (der_status) {
    case rsa_der_not_rsa:
      return SAR_KEYINFOTYPEERR;
    case rsa_der_too_large:
      return SAR_MODULUSLENERR;
    case rsa_der_no_memory:
      return SAR_MEMORYERR;
    default:
      return SAR_INDATAERR;
  }
}

// Places the numbers right-aligned into their fields of a zero-filled blob.
void fill_blob(const rsa_private_numbers& k, RSAPRIVATEKEYBLOB* blob) {
  auto put = [](uint8_t* field, size_t field_size, const uint8_t* v, size_t n) {
    memcpy(field + field_size - n, v, n);
  };
  uint8_t* b = reinterpret_cast<uint8_t*>(blob);
  store_u32(b + offsetof(RSAPRIVATEKEYBLOB, AlgID), rsa_alg_id);
  store_u32(b + offsetof(RSAPRIVATEKEYBLOB, BitLen), k.bits);
  put(blob->Modulus, sizeof blob->Modulus, k.modulus, k.modulus_len);
  put(blob->PublicExponent, 4, k.public_exponent, 4);
  put(blob->PrivateExponent, sizeof blob->PrivateExponent, k.private_exponent, k.modulus_len);
  put(blob->Prime1, sizeof blob->Prime1, k.prime1, k.prime_len);
  put(blob->Prime2, sizeof blob->Prime2, k.prime2, k.prime_len);
  put(blob->Prime1Exponent, sizeof blob->Prime1Exponent, k.prime1_exponent, k.prime_len);
  put(blob->Prime2Exponent, sizeof blob->Prime2Exponent, k.prime2_exponent, k.prime_len);
  put(blob->Coefficient, sizeof blob->Coefficient, k.coefficient, k.prime_len);
}

// The DER conversion: a status of the parser (rsa_der_ok or why not); keys
// above 2048 bits and keys of another type are refused before any number
// goes into the blob.
int der_to_blob(const uint8_t* der, size_t n, RSAPRIVATEKEYBLOB* blob) {
  rsa_private_numbers k;
  int st = rsa_private_key_from_der(der, n, k);
  if (st == rsa_der_ok) fill_blob(k, blob);
  return st;
}

// Deciphered DER key into the container's encryption key pair.
ULONG import_deciphered(HCONTAINER h, const uint8_t* der, size_t n) {
  RSAPRIVATEKEYBLOB blob;
  memset(&blob, 0, sizeof blob);
  int st = der_to_blob(der, n, &blob);
  ULONG r = st == rsa_der_ok ? SKF_ImportExtRSAKeyPair(h, 0, &blob) : status_of_der(st);
  secure_wipe(&blob, sizeof blob);
  return r;
}

// Session key from the wrapped key: the token deciphers it with the
// signature private key.
ULONG unwrap(HCONTAINER h, BYTE* wrapped, ULONG wrapped_len, uint8_t* key, ULONG* key_len) {
  *key_len = wrapped_room;
  return SKF_RSADecrypt(h, 1, wrapped, wrapped_len, key, key_len);
}

ULONG decrypt_with(HANDLE key, BLOCKCIPHERPARAM param, BYTE* in, ULONG in_len, uint8_t* out,
                   ULONG* out_len) {
  ULONG r = SKF_DecryptInit(key, param);
  if (r != SAR_OK) return r;
  *out_len = decrypted_room;
  return SKF_Decrypt(key, in, in_len, out, out_len);
}

// The DER import: the caller holds the lock for the whole run (or not, for
// the fixed-IV form); every exported function called takes it again.
ULONG der_import(HCONTAINER h, ULONG alg, BYTE* wrapped, ULONG wrapped_len, BYTE* enc,
                 ULONG enc_len, bool fixed) {
  if (wrapped == nullptr || enc == nullptr) return SAR_INVALIDPARAMERR;
  uint8_t key[wrapped_room + 8] = {};
  ULONG key_len = 0;
  ULONG r = unwrap(h, wrapped, wrapped_len, key, &key_len);
  if (r != SAR_OK) return r;
  if (fixed) {
    // The 24-byte key material is the L bytes and a copy of their first 8.
    if (key_len + 8 < fixed_iv_key_bytes) {
      secure_wipe(key, sizeof key);
      return SAR_INDATAERR;
    }
    memcpy(key + key_len, key, 8);
    alg = fixed_iv_token_alg;
  }
  HANDLE session = nullptr;
  r = SKF_SetSessionKey(h, key, alg, &session);
  secure_wipe(key, sizeof key);
  if (r != SAR_OK) return r;

  std::vector<uint8_t> plain(decrypted_room);
  ULONG plain_len = 0;
  BLOCKCIPHERPARAM param;
  memset(&param, 0, sizeof param);
  param.PaddingType = 1;
  if (fixed) {
    memcpy(param.IV, der_import_iv(), der_import_iv_size);
    param.IVLen = der_import_iv_size;
    r = decrypt_with(session, param, enc, enc_len, plain.data(), &plain_len);
  } else {
    r = decrypt_with(session, param, enc, enc_len, plain.data(), &plain_len);
    if (r != SAR_OK) {
      param.PaddingType = 0;
      r = decrypt_with(session, param, enc, enc_len, plain.data(), &plain_len);
    }
  }
  if (r == SAR_OK) r = import_deciphered(h, plain.data(), plain_len);
  secure_wipe(plain.data(), plain.size());
  SKF_CloseHandle(session);
  return r;
}

// The token import of an enciphered blob.
ULONG token_import(HCONTAINER h, ULONG alg, BYTE* wrapped, ULONG wrapped_len, BYTE* enc,
                   ULONG enc_len) {
  container_path p = registry().find_container(h);
  if (!p) return SAR_INVALIDHANDLEERR;
  if (!p.app->logged_in()) return SKF_SAR_LOGIN_REQUIRED;
  if ((wrapped == nullptr && wrapped_len > 0) || enc == nullptr) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> header = ids_of(p);
  put_be32(header, map_algorithm_id(alg));
  put_be32(header, wrapped_len);
  if (wrapped_len > 0) header.insert(header.end(), wrapped, wrapped + wrapped_len);
  put_be32(header, 0);
  put_be32(header, enc_len);
  return status_of(send_chained(p.dev->device, cmd_import_rsa_key_pair, -1, header, enc, enc_len));
}

// d × (⌊1164 / d⌋ + 1) for the key length d of the identifier taken as a
// token identifier: the length of a blob padded to whole cipher blocks.
bool is_padded_blob_length(ULONG alg, ULONG n) {
  size_t d = static_cast<size_t>(key_length_of(static_cast<uint32_t>(alg)));
  return n == d * (rsa_blob_size / d + 1);
}

}  // namespace

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API VKF_X509Der2RSAPRIVATEKEYBLOB(BYTE* pbDer, ULONG ulDerLen,
                                                       RSAPRIVATEKEYBLOB* pBlob) {
  return api_call_without_lock([&]() -> ULONG {
    if (pbDer == nullptr || pBlob == nullptr) return 1;
    return der_to_blob(pbDer, ulDerLen, pBlob) == rsa_der_ok ? 0 : 1;
  });
}

SKF_EXPORT ULONG SKF_API SKF_ImportRSAKeyPairDER(HCONTAINER hContainer, ULONG ulSymAlgId,
                                                 BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                                 BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  return api_call([&]() -> ULONG {
    return der_import(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                      ulEncryptedDataLen, false);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId,
                                              BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                              BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
  return api_call_without_lock([&]() -> ULONG {
    if (ulSymAlgId == 0 && pbWrappedKey == nullptr && ulWrappedKeyLen == 0) {
      if (pbEncryptedData == nullptr) return SAR_INVALIDPARAMERR;
      return SKF_ImportExtRSAKeyPair(hContainer, 0,
                                     reinterpret_cast<RSAPRIVATEKEYBLOB*>(pbEncryptedData));
    }
    if (ulSymAlgId == fixed_iv_alg_a || ulSymAlgId == fixed_iv_alg_b)
      return der_import(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                        ulEncryptedDataLen, true);
    if (is_padded_blob_length(ulSymAlgId, ulEncryptedDataLen)) {
      SKF_API_FRAME();
      return token_import(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                          ulEncryptedDataLen);
    }
    return SKF_ImportRSAKeyPairDER(hContainer, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen,
                                   pbEncryptedData, ulEncryptedDataLen);
  });
}
