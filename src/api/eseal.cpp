// E-seal functions: seal data kept in the application's file "SealFile",
// symmetric keys kept in files named by their index, and ciphers and MACs
// with those keys, optionally diversified first. Built only from other
// exported functions; each holds the API lock for its whole call, and the
// functions it calls take it again as its owner.
//
// Key file of index k: the decimal text of k as a signed 32-bit number,
// 64 bytes, read and write rights 0x10; the key lies at offset 32 and is
// read as 16 bytes. Key and MAC handles these functions make are closed
// before they return: each call would otherwise leave a key slot on the
// token.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_util.h"
#include "api/export.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

constexpr char seal_file[] = "SealFile";
constexpr ULONG user_rights = 0x10;
constexpr ULONG key_file_size = 64;
constexpr ULONG key_offset = 32;
constexpr ULONG key_read = 16;
constexpr size_t key_buffer = 32;
constexpr size_t decrypted_room = 256;
// IVs and diversification blocks fit the parameter block and the key buffer.
constexpr ULONG max_iv = 32;
constexpr ULONG max_div_block = 32;

constexpr ULONG sar_eseal_invalid_application = 0xE0500006;
constexpr ULONG sar_eseal_buffer_too_small = 0xE050000A;

std::string key_file_name(ULONG index) { return std::to_string(static_cast<int32_t>(index)); }

LPSTR text(std::string& s) { return s.data(); }

DEVHANDLE device_of(const app_path& p) {
  return reinterpret_cast<DEVHANDLE>(handle_from_value(p.dev->handle_value));
}

// Reads the 16 key bytes of key file `index` into the start of `key`.
ULONG read_key(HAPPLICATION app, ULONG index, uint8_t* key, size_t room) {
  std::string name = key_file_name(index);
  ULONG n = static_cast<ULONG>(room);
  return SKF_ReadFile(app, text(name), key_offset, key_read, key, &n);
}

BLOCKCIPHERPARAM params_of(const BYTE* iv, ULONG iv_len) {
  BLOCKCIPHERPARAM p;
  memset(&p, 0, sizeof p);
  if (iv_len > 0) memcpy(p.IV, iv, iv_len);
  p.IVLen = iv_len;
  return p;
}

// Diversifies the key buffer in `count` passes: each pass enciphers block i
// of the diversification data with the current key; the output becomes the
// start of the key of the next pass.
ULONG diversify(DEVHANDLE dev, ULONG alg, const BLOCKCIPHERPARAM& param, ULONG count, BYTE* div,
                ULONG block, uint8_t* key) {
  ULONG room = key_buffer;
  for (ULONG i = 0; i < count; ++i) {
    HANDLE h = nullptr;
    ULONG r = SKF_SetSymmKey(dev, key, alg, &h);
    if (r != SAR_OK) return r;
    r = SKF_EncryptInit(h, param);
    ULONG out = room;
    if (r == SAR_OK) r = SKF_Encrypt(h, div + static_cast<size_t>(i) * block, block, key, &out);
    SKF_CloseHandle(h);
    if (r != SAR_OK) return r;
    room = out;
  }
  return SAR_OK;
}

enum class operation { encrypt, decrypt, mac };

ULONG cipher_call(operation op, HAPPLICATION hApplication, ULONG index, ULONG alg, BYTE* iv,
                  ULONG iv_len, ULONG div_count, BYTE* div, ULONG div_block, BYTE* in, ULONG in_len,
                  BYTE* out, ULONG* out_len) {
  app_path p = registry().find_application(hApplication);
  if (!p) return sar_eseal_invalid_application;
  if (iv_len > max_iv || div_block > max_div_block || (iv == nullptr && iv_len > 0) ||
      (div == nullptr && div_count > 0) || (in == nullptr && in_len > 0) || out_len == nullptr)
    return SAR_INVALIDPARAMERR;
  DEVHANDLE dev = device_of(p);
  uint8_t key[key_buffer] = {};
  ULONG r = read_key(hApplication, index, key, sizeof key);
  BLOCKCIPHERPARAM param = params_of(iv, iv_len);
  if (r == SAR_OK && div_count > 0) r = diversify(dev, alg, param, div_count, div, div_block, key);
  HANDLE h = nullptr;
  if (r == SAR_OK) r = SKF_SetSymmKey(dev, key, alg, &h);
  secure_wipe(key, sizeof key);
  if (r != SAR_OK) return r;
  switch (op) {
    case operation::encrypt:
      r = SKF_EncryptInit(h, param);
      if (r == SAR_OK) r = SKF_Encrypt(h, in, in_len, out, out_len);
      break;
    case operation::decrypt:
      r = SKF_DecryptInit(h, param);
      if (r == SAR_OK) r = SKF_Decrypt(h, in, in_len, out, out_len);
      break;
    case operation::mac: {
      HANDLE mac = nullptr;
      r = SKF_MacInit(h, &param, &mac);
      if (r == SAR_OK) {
        r = SKF_Mac(mac, in, in_len, out, out_len);
        SKF_CloseHandle(mac);
      }
      break;
    }
  }
  SKF_CloseHandle(h);
  return r;
}

// The body of ZAL_Encrypt, ZAL_Decrypt and ZAL_Mac: `cipher_call` under the
// API lock.
ULONG eseal_cipher(operation op, HAPPLICATION hApplication, ULONG index, ULONG alg, BYTE* iv,
                   ULONG iv_len, ULONG div_count, BYTE* div, ULONG div_block, BYTE* in,
                   ULONG in_len, BYTE* out, ULONG* out_len) {
  return api_call([&]() -> ULONG {
    return cipher_call(op, hApplication, index, alg, iv, iv_len, div_count, div, div_block, in,
                       in_len, out, out_len);
  });
}

}  // namespace

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API ZAL_ImportSymmKey(HCONTAINER hContainer, ULONG ulKeyIndex,
                                           ECCCIPHERBLOB* pCipherBlob) {
  return api_call([&]() -> ULONG {
    if (pCipherBlob == nullptr) return SAR_INVALIDPARAMERR;
    uint8_t key[decrypted_room];
    ULONG n = sizeof key;
    ULONG r = SKF_ECCPrvKeyDecryptEx(hContainer, 0, pCipherBlob, key, &n);
    if (r != SAR_OK) return r;
    container_path p = registry().find_container(hContainer);
    if (!p) r = SAR_INVALIDHANDLEERR;
    HAPPLICATION app = p ? handle_from_value(p.app->handle_value) : nullptr;
    std::string name = key_file_name(ulKeyIndex);
    if (r == SAR_OK) {
      r = SKF_CreateFile(app, text(name), key_file_size, user_rights, user_rights);
      if (r == SAR_FILE_ALREADY_EXIST) r = SAR_OK;  // an existing key file is reused
    }
    if (r == SAR_OK) r = SKF_WriteFile(app, text(name), key_offset, key, n);
    secure_wipe(key, sizeof key);
    return r;
  });
}

SKF_EXPORT ULONG SKF_API ZAL_WriteESealData(HAPPLICATION hApplication, BYTE* pbData,
                                            ULONG ulDataLen) {
  return api_call([&]() -> ULONG {
    if (pbData == nullptr && ulDataLen > 0) return SAR_INVALIDPARAMERR;
    std::string name = seal_file;
    // An existing seal file is deleted and made again with the new size.
    for (int attempt = 0; attempt < 2; ++attempt) {
      ULONG r = SKF_CreateFile(hApplication, text(name), ulDataLen, user_rights, user_rights);
      if (r == SAR_OK) return SKF_WriteFile(hApplication, text(name), 0, pbData, ulDataLen);
      if (r != SAR_FILE_ALREADY_EXIST) return r;
      r = SKF_DeleteFile(hApplication, text(name));
      if (r != SAR_OK) return r;
    }
    return SAR_FILE_ALREADY_EXIST;
  });
}

SKF_EXPORT ULONG SKF_API ZAL_ReadESealData(HAPPLICATION hApplication, ULONG ulKeyIndex,
                                           ULONG ulReserved, BYTE* pbData, ULONG* pulDataLen) {
  (void)ulReserved;
  return api_call([&]() -> ULONG {
    std::string name = seal_file;
    FILEATTRIBUTE info;
    memset(&info, 0, sizeof info);
    ULONG r = SKF_GetFileInfo(hApplication, text(name), &info);
    if (r != SAR_OK) return r;
    if (pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    if (pbData == nullptr) {
      *pulDataLen = info.FileSize;
      return SAR_OK;
    }
    app_path p = registry().find_application(hApplication);
    if (!p) return sar_eseal_invalid_application;
    std::vector<uint8_t> sealed(info.FileSize), plain(info.FileSize + 16);
    ULONG n = info.FileSize;
    r = SKF_ReadFile(hApplication, text(name), 0, info.FileSize, sealed.data(), &n);
    uint8_t key[key_file_size] = {};
    if (r == SAR_OK) r = read_key(hApplication, ulKeyIndex, key, sizeof key);
    HANDLE h = nullptr;
    if (r == SAR_OK) r = SKF_SetSymmKey(device_of(p), key, SGD_SM4_ECB, &h);
    secure_wipe(key, sizeof key);
    ULONG plain_len = static_cast<ULONG>(plain.size());
    if (r == SAR_OK) {
      r = SKF_DecryptInit(h, params_of(nullptr, 0));
      if (r == SAR_OK) r = SKF_Decrypt(h, sealed.data(), n, plain.data(), &plain_len);
      SKF_CloseHandle(h);
    }
    if (r == SAR_OK) {
      if (*pulDataLen < plain_len) {
        r = sar_eseal_buffer_too_small;
      } else {
        memcpy(pbData, plain.data(), plain_len);
      }
      *pulDataLen = plain_len;
    }
    secure_wipe(plain.data(), plain.size());
    return r;
  });
}

SKF_EXPORT ULONG SKF_API ZAL_Encrypt(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgID,
                                     BYTE* pbIV, ULONG ulIVLen, ULONG ulDivCount, BYTE* pbDivData,
                                     ULONG ulDivBlockLen, BYTE* pbInput, ULONG ulInputLen,
                                     BYTE* pbOutput, ULONG* pulOutputLen) {
  return eseal_cipher(operation::encrypt, hApplication, ulKeyIndex, ulAlgID, pbIV, ulIVLen,
                      ulDivCount, pbDivData, ulDivBlockLen, pbInput, ulInputLen, pbOutput,
                      pulOutputLen);
}

SKF_EXPORT ULONG SKF_API ZAL_Decrypt(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgID,
                                     BYTE* pbIV, ULONG ulIVLen, ULONG ulDivCount, BYTE* pbDivData,
                                     ULONG ulDivBlockLen, BYTE* pbInput, ULONG ulInputLen,
                                     BYTE* pbOutput, ULONG* pulOutputLen) {
  return eseal_cipher(operation::decrypt, hApplication, ulKeyIndex, ulAlgID, pbIV, ulIVLen,
                      ulDivCount, pbDivData, ulDivBlockLen, pbInput, ulInputLen, pbOutput,
                      pulOutputLen);
}

SKF_EXPORT ULONG SKF_API ZAL_Mac(HAPPLICATION hApplication, ULONG ulKeyIndex, ULONG ulAlgID,
                                 BYTE* pbIV, ULONG ulIVLen, ULONG ulDivCount, BYTE* pbDivData,
                                 ULONG ulDivBlockLen, BYTE* pbInput, ULONG ulInputLen,
                                 BYTE* pbOutput, ULONG* pulOutputLen) {
  return eseal_cipher(operation::mac, hApplication, ulKeyIndex, ulAlgID, pbIV, ulIVLen, ulDivCount,
                      pbDivData, ulDivBlockLen, pbInput, ulInputLen, pbOutput, pulOutputLen);
}
