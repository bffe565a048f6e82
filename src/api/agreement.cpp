// Session keys exported under a public key (RSA or SM2) and the SM2 key
// agreement between a sponsor and a responder. The token makes and keeps
// every key; the host sees wrapped keys, temporary public keys and handles.
// Each key the token makes becomes a session-key handle of the container;
// the sponsor's agreement handle is one too, recording the algorithm that
// the sponsor's key will have.
#include <cstring>
#include <vector>

#include "api/alg_ids.h"
#include "api/api_util.h"
#include "api/asym.h"
#include "api/export.h"
#include "api/session_key.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

constexpr command_def cmd_rsa_export_session_key{"RSAExportSessionKey", case4_ext, 0x80, 0x5A};
constexpr command_def cmd_rsa_export_session_key_ex{"RSAExportSessionKeyEx", case4_ext, 0x80, 0x5C};
constexpr command_def cmd_ecc_export_session_key{"ECCExportSessionKey", case4_ext, 0x80, 0x78};
constexpr command_def cmd_ecc_export_session_key_ex{"ECCExportSessionKeyEx", case4_ext, 0x80, 0x80};
constexpr command_def cmd_generate_agreement_data{"GenerateAgreementDataWithECC", case4_ext, 0x80,
                                                  0x82};
// Both definitions carry instruction 0x84 and differ only in the trailing fields.
// SKF_GenerateAgreementDataAndKeyWithECC uses the timed one below, and its Ex form uses this one
// because it sets P1 itself from the caller's flag.
constexpr command_def cmd_generate_agreement_data_and_key{"GenerateAgreementDataAndKeyWithECC",
                                                          case4_ext, 0x80, 0x84};
constexpr command_def cmd_generate_agreement_data_and_key_timed{
    "GenerateAgreementDataAndKeyWithECC", case4_ext, 0x80, 0x84, 0x00, 0x00, 0, 2000};
constexpr command_def cmd_generate_key{"GenerateKeyWithECC", case4_ext, 0x80, 0x86};

constexpr size_t rsa_export_room = 1028;  // key ID (2) and at most 1024 bytes of wrapped key
constexpr size_t rsa_export_ex_room = 1024;
constexpr size_t ecc_export_room = 231;  // cipher encoding (at most 229) and key ID (2)
constexpr size_t ecc_export_ex_room = 229;
// Both agreement rooms are larger than the 72 bytes of agreement_reply, so the length comparison
// after the command decides what is accepted. A reply of 80 bytes, for example, fits the buffer
// and is then refused with SAR_FAIL.
constexpr size_t agreement_room = 128;
constexpr size_t agreement_and_key_room = 132;
// Ciphertext bytes an ECCCIPHERBLOB of a session key carries.
constexpr size_t session_cipher_room = 64;
// 4 bytes not used, X (32), Y (32), ID (4).
constexpr size_t agreement_reply = 72;

// The caller's Ex flag as P1: 0 gives 1, anything else 0.
int flag_p1(BYTE flag) { return flag == 0 ? 1 : 0; }

// Fills the temporary public key of an agreement reply: BitLen 256 and the
// last 32 bytes of each coordinate field (bytes 0-31 are left as they are).
void put_temp_key(const uint8_t* reply, ECCPUBLICKEYBLOB* out) {
  // Reads reply bytes up to 67 without knowing the length, so callers must have compared it with
  // agreement_reply first. The blob is written through a byte pointer at field offsets. A caller
  // who needs the upper half of each coordinate to be zero has to clear the blob beforehand.
  uint8_t* b = reinterpret_cast<uint8_t*>(out);
  store_u32(b + offsetof(ECCPUBLICKEYBLOB, BitLen), 256);
  // The source offsets follow the reply layout: four bytes are skipped, X lies at 4 to 35 and Y at
  // 36 to 67. The ID that new_key gets starts right behind them, at 68.
  memcpy(b + offsetof(ECCPUBLICKEYBLOB, XCoordinate) + 32, reply + 4, 32);
  memcpy(b + offsetof(ECCPUBLICKEYBLOB, YCoordinate) + 32, reply + 36, 32);
}

// Last step of every path here that makes a key. It runs only after the reply has passed its
// checks, so an earlier failure leaves no handle behind. `alg` is the mapped identifier, and `out`
// must not be null, which callers check before sending anything.
ULONG new_key(gm_sc_cont& cont, uint32_t key_id, uint32_t alg, HANDLE* out) {
  gm_sc_key* key = cont.add_key(static_cast<int32_t>(key_id), alg);
  *out = handle_from_value(key->handle_value);
  return SAR_OK;
}

// The length prefix lets two IDs stand one after the other in the same command. An ID of 3 bytes
// takes 7 bytes in all. With n = 0 only the zero length is written and `id` is not touched, so it
// may be null.
void put_id(std::vector<uint8_t>& data, const BYTE* id, ULONG n) {
  put_be32(data, n);
  if (n > 0) data.insert(data.end(), id, id + n);
}

// A key command with `data`, its reply into `reply` (room = its size).
cmd_result key_command(device_ref dev, const command_def& def, int p1,
                       const std::vector<uint8_t>& data, std::vector<uint8_t>& reply, size_t* got) {
  // No minimum reply length is set here. A caller that reads fixed offsets must check `got`
  // itself, or build its own call with min_reply as key_with_ecc does. Entry points without a P1
  // value of their own pass -1.
  command_call c = call_with_reply(data, reply.data(), reply.size(), got);
  c.p1 = p1;
  cmd_result r = run_command(dev, def, c);
  return r;
}

// Decodes an SM2 export reply of `n` bytes into the caller's blob: a
// ciphertext above 64 bytes, or a reply that is no cipher encoding, is a
// failure and leaves the blob alone.
ULONG put_session_cipher(const uint8_t* reply, size_t n, ECCCIPHERBLOB* out) {
  return sm2_cipher_decode(reply, n, session_cipher_room, out) ? SAR_OK : SAR_FAIL;
}

// Wraps a session key that already has a handle, so no handle is made and no algorithm is asked
// for. The handle is resolved before the pointers are checked, so a bad handle wins over a null
// argument.
ULONG rsa_export_by_handle(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                           ULONG* pulDataLen) {
  key_path k = registry().find_key(hSessionKey);
  if (!k) return SAR_INVALIDHANDLEERR;
  if (pPubKey == nullptr || pbData == nullptr || pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> key;
  // The encoder can refuse the blob. That is tested before the command data is built, so nothing
  // is sent for an RSA key that cannot be encoded.
  if (!rsa_public_encoding(pPubKey, key)) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> data;
  put_key_ids(data, k);
  data.insert(data.end(), key.begin(), key.end());
  std::vector<uint8_t> reply(rsa_export_ex_room);
  size_t got = 0;
  cmd_result r = key_command(k.dev->device, cmd_rsa_export_session_key_ex, -1, data, reply, &got);
  if (r != cmd_ok) return status_of(r);
  // The whole reply is the wrapped key, from byte 0. SKF_RSAExportSessionKey differs: its reply
  // begins with a 2-byte key ID that has to be skipped.
  return put_output(reply.data(), got, pbData, pulDataLen, size_query::refused);
}

// Shared by SKF_ECCExportSessionKeyByHandle and its Ex form, which differ only in `p1`. The reply
// holds just the cipher encoding with no key ID behind it, so all `got` bytes go to the decoder.
ULONG ecc_export_by_handle(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                           int p1) {
  key_path k = registry().find_key(hSessionKey);
  if (!k) return SAR_INVALIDHANDLEERR;
  if (pPubKey == nullptr || pData == nullptr) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> data, key;
  put_key_ids(data, k);
  sm2_public_encoding(pPubKey, key);
  data.insert(data.end(), key.begin(), key.end());
  std::vector<uint8_t> reply(ecc_export_ex_room);
  size_t got = 0;
  cmd_result r = key_command(k.dev->device, cmd_ecc_export_session_key_ex, p1, data, reply, &got);
  if (r != cmd_ok) return status_of(r);
  return put_session_cipher(reply.data(), got, pData);
}

// The responder's single step.
ULONG agreement_data_and_key(HCONTAINER hContainer, const command_def& def, int p1, ULONG ulAlgId,
                             ECCPUBLICKEYBLOB* sponsor_key, ECCPUBLICKEYBLOB* sponsor_temp,
                             ECCPUBLICKEYBLOB* temp_out, BYTE* id, ULONG id_len, BYTE* sponsor_id,
                             ULONG sponsor_id_len, HANDLE* out) {
  // The responder already has both of the sponsor's public keys, so one command yields its own
  // temporary key and the agreed session key. The sponsor then needs that temporary key for
  // key_with_ecc.
  container_path p = registry().find_container(hContainer);
  if (!p) return SAR_INVALIDHANDLEERR;
  // A null ID pointer is accepted as long as its length is 0; put_id then writes only the zero
  // length.
  if (sponsor_key == nullptr || sponsor_temp == nullptr || temp_out == nullptr || out == nullptr ||
      (id == nullptr && id_len > 0) || (sponsor_id == nullptr && sponsor_id_len > 0))
    return SAR_INVALIDPARAMERR;
  uint32_t alg = map_algorithm_id(ulAlgId);
  std::vector<uint8_t> data = ids_of(p), key;
  put_be32(data, alg);
  sm2_public_encoding(sponsor_key, key);
  data.insert(data.end(), key.begin(), key.end());
  // `key` is used again for the second encoding. This relies on sm2_public_encoding replacing the
  // vector's content; if it appended, the sponsor's first key would be sent twice.
  sm2_public_encoding(sponsor_temp, key);
  data.insert(data.end(), key.begin(), key.end());
  // The sponsor's ID goes out before the responder's own, the reverse of the parameter order. Both
  // carry only a length and no role, so swapping these two lines would silently exchange the
  // parties.
  put_id(data, sponsor_id, sponsor_id_len);
  put_id(data, id, id_len);
  std::vector<uint8_t> reply(agreement_and_key_room);
  size_t got = 0;
  cmd_result r = key_command(p.dev->device, def, p1, data, reply, &got);
  if (r != cmd_ok) return status_of(r);
  // The exact length is required because the lines below read fixed offsets up to byte 71. Nothing
  // of the caller's has been written at this point.
  if (got != agreement_reply) return SAR_FAIL;
  put_temp_key(reply.data(), temp_out);
  return new_key(*p.cont, get_be32(reply.data() + 68), alg, out);
}

// The sponsor's second step.
ULONG key_with_ecc(HANDLE hAgreementHandle, int p1, ECCPUBLICKEYBLOB* peer_key,
                   ECCPUBLICKEYBLOB* peer_temp, BYTE* id, ULONG id_len, HANDLE* out) {
  // The agreement handle is looked up like any session key, since SKF_GenerateAgreementDataWithECC
  // registered it through new_key. Its path gives the application, the container and the
  // agreement's ID on the token.
  key_path k = registry().find_key(hAgreementHandle);
  if (!k) return SAR_INVALIDHANDLEERR;
  if (peer_key == nullptr || peer_temp == nullptr || out == nullptr ||
      (id == nullptr && id_len > 0))
    return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> data, key;
  put_ids(data, k.app->app_id, k.cont->container_id);
  // The agreement ID is sent in four bytes, the width in which it arrived at reply bytes 68 to 71.
  // The cast undoes the signed conversion made in new_key, so the token gets back the same bits.
  put_be32(data, static_cast<uint32_t>(k.key->key_id));
  sm2_public_encoding(peer_key, key);
  data.insert(data.end(), key.begin(), key.end());
  sm2_public_encoding(peer_temp, key);
  data.insert(data.end(), key.begin(), key.end());
  put_id(data, id, id_len);
  std::vector<uint8_t> reply(channel_reply_room);
  size_t got = 0;
  command_call c = call_with_reply(data, reply.data(), reply.size(), &got);
  c.p1 = p1;
  // The reply is read as a 4-byte key ID without a further look at `got`, so a shorter one has to
  // fail in run_command. This is why the call is built here and not through key_command.
  c.min_reply = 4;
  cmd_result r = run_command(k.dev->device, cmd_generate_key, c);
  if (r != cmd_ok) return status_of(r);
  // The algorithm comes from the agreement handle, because the caller passes none in this step.
  // The new key gets a handle of its own, and the agreement handle stays in the container.
  return new_key(*k.cont, get_be32(reply.data()), k.key->alg_id, out);
}

}  // namespace

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                 RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                                 ULONG* pulDataLen, HANDLE* phSessionKey) {
  return api_call([&]() -> ULONG {
    // A null container handle gives SAR_INVALIDPARAMERR here, while a non-null one that is not
    // found gives SAR_INVALIDHANDLEERR. The other container functions in this source answer
    // SAR_INVALIDHANDLEERR when the lookup fails.
    if (hContainer == nullptr || pPubKey == nullptr || phSessionKey == nullptr)
      return SAR_INVALIDPARAMERR;
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    // There is no length query: the token makes a new key with every call.
    if (pbData == nullptr || pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t alg = map_algorithm_id(ulAlgId);
    std::vector<uint8_t> data = ids_of(p), key;
    put_be32(data, alg);
    if (!rsa_public_encoding(pPubKey, key)) return SAR_INVALIDPARAMERR;
    data.insert(data.end(), key.begin(), key.end());
    std::vector<uint8_t> reply(rsa_export_room);
    size_t got = 0;
    command_call c = call_with_reply(data, reply.data(), reply.size(), &got);
    // Two bytes of key ID and at least one of wrapped key. Without this minimum, `got - 2` below
    // could wrap around to a huge length.
    c.min_reply = 3;
    cmd_result r = run_command(p.dev->device, cmd_rsa_export_session_key, c);
    if (r != cmd_ok) return status_of(r);
    // Bytes 0 and 1 are the key ID and the rest is the wrapped key: a reply of 258 bytes hands 256
    // to the caller. The output comes before the handle, so a failure here registers no key.
    ULONG st = put_output(reply.data() + 2, got - 2, pbData, pulDataLen, size_query::refused);
    if (st != SAR_OK) return st;
    return new_key(*p.cont, get_be16(reply.data()), alg, phSessionKey);
  });
}

SKF_EXPORT ULONG SKF_API SKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey,
                                                         RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                                         ULONG* pulDataLen) {
  return api_call(
      [&]() -> ULONG { return rsa_export_by_handle(hSessionKey, pPubKey, pbData, pulDataLen); });
}

SKF_EXPORT ULONG SKF_API SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                 ECCPUBLICKEYBLOB* pPubKey, ECCCIPHERBLOB* pData,
                                                 HANDLE* phSessionKey) {
  return api_call([&]() -> ULONG {
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (pPubKey == nullptr || pData == nullptr || phSessionKey == nullptr)
      return SAR_INVALIDPARAMERR;
    uint32_t alg = map_algorithm_id(ulAlgId);
    std::vector<uint8_t> data = ids_of(p), key;
    sm2_public_encoding(pPubKey, key);
    data.insert(data.end(), key.begin(), key.end());
    // The algorithm follows the public key here, whereas SKF_RSAExportSessionKey puts it in front.
    // The order belongs to the command and cannot be shared between the two.
    put_be32(data, alg);
    std::vector<uint8_t> reply(ecc_export_room);
    size_t got = 0;
    command_call c = call_with_reply(data, reply.data(), reply.size(), &got);
    // Keeps `got - 2` from wrapping around. A reply of exactly 2 bytes leaves no cipher encoding,
    // which put_session_cipher has to refuse.
    c.min_reply = 2;
    cmd_result r = run_command(p.dev->device, cmd_ecc_export_session_key, c);
    if (r != cmd_ok) return status_of(r);
    ULONG st = put_session_cipher(reply.data(), got - 2, pData);
    if (st != SAR_OK) return st;
    // The key ID stands at the end because the encoding before it varies in length. With 120 bytes
    // received, the encoding is bytes 0 to 117 and the ID is 118 and 119.
    return new_key(*p.cont, get_be16(reply.data() + got - 2), alg, phSessionKey);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey,
                                                         ECCPUBLICKEYBLOB* pPubKey,
                                                         ECCCIPHERBLOB* pData) {
  return api_call([&]() -> ULONG { return ecc_export_by_handle(hSessionKey, pPubKey, pData, 0); });
}

// Sends the same command as SKF_ECCExportSessionKeyByHandle, with P1 1 where that one has 0.
SKF_EXPORT ULONG SKF_API SKF_ECCExportSessionKeyByHandleEx(HANDLE hSessionKey,
                                                           ECCPUBLICKEYBLOB* pPubKey,
                                                           ECCCIPHERBLOB* pData) {
  return api_call([&]() -> ULONG { return ecc_export_by_handle(hSessionKey, pPubKey, pData, 1); });
}

// The sponsor's first step. It yields a temporary public key for the responder and a handle that
// must be kept for SKF_GenerateKeyWithECC, where the responder's keys and ID come in.
SKF_EXPORT ULONG SKF_API SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                          ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                          BYTE* pbID, ULONG ulIDLen,
                                                          HANDLE* phAgreementHandle) {
  return api_call([&]() -> ULONG {
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (pTempECCPubKeyBlob == nullptr || phAgreementHandle == nullptr ||
        (pbID == nullptr && ulIDLen > 0))
      return SAR_INVALIDPARAMERR;
    uint32_t alg = map_algorithm_id(ulAlgId);
    std::vector<uint8_t> data = ids_of(p);
    put_be32(data, alg);
    put_id(data, pbID, ulIDLen);
    std::vector<uint8_t> reply(agreement_room);
    size_t got = 0;
    cmd_result r = key_command(p.dev->device, cmd_generate_agreement_data, -1, data, reply, &got);
    if (r != cmd_ok) return status_of(r);
    if (got != agreement_reply) return SAR_FAIL;
    put_temp_key(reply.data(), pTempECCPubKeyBlob);
    // The mapped algorithm is stored with the handle because key_with_ecc reads it back from there
    // for the final key.
    return new_key(*p.cont, get_be32(reply.data() + 68), alg, phAgreementHandle);
  });
}

SKF_EXPORT ULONG SKF_API SKF_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
    ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  return api_call([&]() -> ULONG {
    return agreement_data_and_key(hContainer, cmd_generate_agreement_data_and_key_timed, -1,
                                  ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob,
                                  pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen,
                                  phKeyHandle);
  });
}

SKF_EXPORT ULONG SKF_API SKF_GenerateAgreementDataAndKeyWithECCEx(
    HCONTAINER hContainer, BYTE bFlag, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
    ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
  return api_call([&]() -> ULONG {
    return agreement_data_and_key(hContainer, cmd_generate_agreement_data_and_key, flag_p1(bFlag),
                                  ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob,
                                  pTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen,
                                  phKeyHandle);
  });
}

SKF_EXPORT ULONG SKF_API SKF_GenerateKeyWithECC(HANDLE hAgreementHandle,
                                                ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                ULONG ulIDLen, HANDLE* phKeyHandle) {
  return api_call([&]() -> ULONG {
    return key_with_ecc(hAgreementHandle, -1, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen,
                        phKeyHandle);
  });
}

// The flag reaches the token inverted through flag_p1, as in the Ex form for the responder: bFlag
// 0 is sent as P1 1, and 1 or any other value as 0.
SKF_EXPORT ULONG SKF_API SKF_GenerateKeyWithECCEx(HANDLE hAgreementHandle, BYTE bFlag,
                                                  ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                                  ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                                  ULONG ulIDLen, HANDLE* phKeyHandle) {
  return api_call([&]() -> ULONG {
    return key_with_ecc(hAgreementHandle, flag_p1(bFlag), pECCPubKeyBlob, pTempECCPubKeyBlob, pbID,
                        ulIDLen, phKeyHandle);
  });
}
