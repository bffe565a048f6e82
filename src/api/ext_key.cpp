// Operations with key pairs the caller holds: generation of a pair in the
// token's working memory that is handed out whole, a caller's pair loaded
// into working memory for one private-key operation, public-key operations
// with a caller's public key, and the plain import of a caller's SM2 pair
// into a container. The arithmetic runs in the token.
//
// Every working-memory operation is one fixed sequence under one hold of
// the API lock (load or generate, then the command that uses or exports the
// result), so no other caller's command comes between.
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/api_util.h"
#include "api/asym.h"
#include "api/export.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

// The third code byte tells RSA (0x01) from SM2 (0x02) in the generate, export and import
// commands, so a generation must be paired with the export of the same family. ECCOperation and
// ImportExtECCKeyPair leave that byte out here: their callers supply it as p1 with each call.
constexpr command_def cmd_gen_ext_rsa{
    "GenExtRSAKeyPair", case4_ext, 0xC0, 0x80, 0x01, 0x01, 0, 30000};
constexpr command_def cmd_export_ext_rsa{"ExportExtRSAPubKey", case2_ext, 0xC0, 0x82, 0x01, 0x00};
constexpr command_def cmd_gen_ext_sm2{
    "GenExtSM2KeyPair", case4_ext, 0xC0, 0x80, 0x02, 0x01, 0, 2000};
constexpr command_def cmd_export_ext_sm2{"ExportExtSM2PubKey", case2_ext, 0xC0, 0x82, 0x02, 0x00};
constexpr command_def cmd_import_rsa_to_ram{"ImportExtRsaKeyPairToRam", case3_ext, 0xC0, 0x84,
                                            0x01};
constexpr command_def cmd_import_ecc_to_ram{"ImportExtECCKeyPairToRam", case3_ext, 0xC0, 0x84,
                                            0x02};
constexpr command_def cmd_rsa_operation{"RSAOperation", case4_ext, 0xC0, 0x86, 0x01, 0x00};
constexpr command_def cmd_ecc_operation{"ECCOperation", case4_ext, 0xC0, 0x88};
constexpr command_def cmd_ex_rsa_public{"ExRSAPubKeyOperation", case4_ext, 0x80, 0x60, 0x00};
constexpr command_def cmd_ex_rsa_encrypt{"ExRSAPubKeyEncrypt", case4_ext, 0x80, 0x60, 0x01};
constexpr command_def cmd_import_ext_ecc{"ImportExtECCKeyPair", case3_ext, 0xC0, 0x2C};

// Receive rooms, not exact reply sizes. The reply vectors are made this large before a command,
// and the length that really came back is checked or used afterwards.
constexpr size_t gen_rsa_room = 2048;
constexpr size_t export_rsa_room = 512;
constexpr size_t sm2_room = 512;
constexpr size_t operation_room = 512;
constexpr size_t ecc_operation_room = 256;
// The two pieces of an RSAPRIVATEKEYBLOB in working memory.
constexpr size_t rsa_public_part = 268;  // AlgID, BitLen, Modulus, PublicExponent
// What follows PublicExponent in the blob. The first part is 4 + 4 + 256 + 4 = 268 bytes, and the
// two parts together cover the struct exactly, which load_rsa and SKF_GenExtRSAKey both rely on.
constexpr size_t rsa_private_part = sizeof(RSAPRIVATEKEYBLOB) - rsa_public_part;
// 4 tag bytes + 4 of BitLen + 128 zero bytes + 64 of PrivateKey = 200.
constexpr size_t sm2_ram_key = 200;
constexpr size_t sm2_private_field = 64;
// Room for the token's SM2 cipher encoding of a caller's ciphertext.
constexpr size_t ecc_cipher_buffer = 1024;

// Lengths are in bytes: 128 and 256 are the modulus sizes of 1024-bit and 2048-bit keys.
bool plausible_rsa_length(ULONG n) { return n == 128 || n == 256; }

// The external RSA public-key encoding: BitLen (4, big-endian), the last
// ceil(BitLen / 8) bytes of Modulus, PublicExponent. False above 2048 bits.
bool ext_rsa_public_encoding(const RSAPUBLICKEYBLOB* blob, std::vector<uint8_t>& out) {
  uint32_t bits =
      load_u32(reinterpret_cast<const uint8_t*>(blob) + offsetof(RSAPUBLICKEYBLOB, BitLen));
  // Must come before the length is worked out: it bounds n at 256, so the start pointer below,
  // Modulus + 256 - n, cannot fall before the array.
  if (bits > max_rsa_bits) return false;
  // The modulus is right-aligned in its field. For 1024 bits n is 128, and bytes 128 to 255 of
  // Modulus are sent.
  size_t n = (bits + 7) / 8;
  out.clear();
  put_be32(out, bits);
  out.insert(out.end(), blob->Modulus + sizeof blob->Modulus - n,
             blob->Modulus + sizeof blob->Modulus);
  out.insert(out.end(), blob->PublicExponent, blob->PublicExponent + 4);
  return true;
}

// A command without data whose reply goes into `reply`; its length into *got.
cmd_result reply_command(device_ref dev, const command_def& def, const std::vector<uint8_t>& data,
                         std::vector<uint8_t>& reply, size_t* got, int p1 = -1) {
  // The current size of `reply` is the room offered, so callers must size it first; an empty
  // vector offers none. The size is not changed here: only the first *got bytes are the answer.
  command_call c = call_with_reply(data, reply.data(), reply.size(), got);
  // ECCOperation passes 0x00 to sign and 0x01 to decrypt. The other callers keep the default of
  // -1, as their definitions already carry this byte.
  c.p1 = p1;
  return run_command(dev, def, c);
}

// A generation and the export that follows it: the private part into
// `priv`, the public part into `pub` (each sized to what came).
cmd_result generate_pair(device_ref dev, const command_def& gen, const command_def& export_def,
                         uint32_t bits, std::vector<uint8_t>& priv, std::vector<uint8_t>& pub) {
  std::vector<uint8_t> data;
  // The key length goes out as two bytes, high byte first: 2048 is 08 00, 256 is 01 00.
  put_be16(data, bits);
  size_t priv_len = 0, pub_len = 0;
  cmd_result r = reply_command(dev, gen, data, priv, &priv_len);
  // The export reads the public half of the pair just generated, so it has to follow directly.
  // After a failed generation it is not sent, and pub_len stays 0.
  if (r == cmd_ok) r = reply_command(dev, export_def, {}, pub, &pub_len);
  // The vectors arrive sized as room and leave sized as data. Callers compare these sizes with the
  // exact lengths they expect before copying anything into a blob.
  priv.resize(priv_len);
  pub.resize(pub_len);
  return r;
}

// Loads a caller's RSA key pair into working memory: the blob as it lies in
// memory, in its two fixed pieces (the first with the chaining bit).
cmd_result load_rsa(device_ref dev, const RSAPRIVATEKEYBLOB* blob) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(blob);
  command_call first;
  // Marks that more data follows. The second command leaves it unset and so completes the key; if
  // the first one fails, the second is not sent.
  first.chaining = true;
  first.data = b;
  first.data_length = rsa_public_part;
  cmd_result r = run_command(dev, cmd_import_rsa_to_ram, first);
  if (r != cmd_ok) return r;
  command_call second;
  second.data = b + rsa_public_part;
  second.data_length = rsa_private_part;
  return run_command(dev, cmd_import_rsa_to_ram, second);
}

// Loads a caller's SM2 private key: 00 01 02 00, BitLen (host order), 128
// zero bytes, PrivateKey (64).
cmd_result load_sm2(device_ref dev, const ECCPRIVATEKEYBLOB* blob) {
  // Zero-filled at full size, so that bytes 8 to 135, which no copy below touches, go out as
  // zeros.
  std::vector<uint8_t> data(sm2_ram_key, 0);
  // Stored by a little-endian host, this value lies in memory as 00 01 02 00, the order the
  // command needs.
  const uint32_t tag = 0x00020100;
  memcpy(data.data(), &tag, 4);
  memcpy(data.data() + 4,
         reinterpret_cast<const uint8_t*>(blob) + offsetof(ECCPRIVATEKEYBLOB, BitLen), 4);
  // The offset is 4 + 4 + 128 = 136, and the 64 bytes copied end exactly at 200.
  memcpy(data.data() + 136, blob->PrivateKey, sm2_private_field);
  cmd_result r = run_command(dev, cmd_import_ecc_to_ram, data);
  // The buffer holds a copy of the private key, so it is wiped whether or not the load succeeded;
  // the result is already kept in r.
  secure_wipe(data.data(), data.size());
  return r;
}

// Shared body of the two public-key exports, which differ only in the command passed as `def`. It
// takes no lock itself and runs inside the caller's api_call. The key travels with the input in
// one command, so nothing is loaded into working memory first.
ULONG ext_rsa_public(DEVHANDLE hDev, const command_def& def, RSAPUBLICKEYBLOB* key, BYTE* in,
                     ULONG in_len, BYTE* out, ULONG* out_len) {
  gm_sc_dev* dev = registry().find_device(hDev);
  if (dev == nullptr || key == nullptr || (in == nullptr && in_len > 0) || out_len == nullptr)
    return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> data;
  if (!ext_rsa_public_encoding(key, data)) return SAR_INVALIDPARAMERR;
  // The command data is the key encoding, the input length as four big-endian bytes, then the
  // input. A 2048-bit key with 256 bytes of input makes 264 + 4 + 256 = 524 bytes.
  put_be32(data, in_len);
  if (in_len > 0) data.insert(data.end(), in, in + in_len);
  std::vector<uint8_t> reply(operation_room);
  size_t got = 0;
  cmd_result r = reply_command(dev->device, def, data, reply, &got);
  if (r != cmd_ok) return status_of(r);
  // The output length is taken from the reply, so the room is checked only after the exchange. A
  // null output is refused here; a caller that wants to allow size queries must answer them
  // beforehand.
  return put_output(reply.data(), got, out, out_len, size_query::refused);
}

}  // namespace

}  // namespace skf

using namespace skf;

// Generates a pair and assembles both replies into the caller's blob. The blob is written only
// when both commands succeeded and both lengths match, so a failed call leaves it as it was.
SKF_EXPORT ULONG SKF_API SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen,
                                          RSAPRIVATEKEYBLOB* pBlob) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pBlob == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> priv(gen_rsa_room), pub(export_rsa_room);
    cmd_result r =
        generate_pair(dev->device, cmd_gen_ext_rsa, cmd_export_ext_rsa, ulBitsLen, priv, pub);
    ULONG st = status_of(r);
    // The two parts lie end to end in the blob; replies that do not make
    // exactly a blob are refused, never written past it.
    if (r == cmd_ok && (pub.size() != rsa_public_part || priv.size() != rsa_private_part))
      st = SAR_FAIL;
    if (st == SAR_OK) {
      uint8_t* b = reinterpret_cast<uint8_t*>(pBlob);
      memcpy(b, pub.data(), rsa_public_part);
      memcpy(b + rsa_public_part, priv.data(), rsa_private_part);
      // AlgID is set here over whatever the token sent in the first four bytes.
      store_u32(b + offsetof(RSAPRIVATEKEYBLOB, AlgID), rsa_alg_id);
      // Bytes 4 to 7 are BitLen, which the token sends high byte first. Reversing them gives host
      // order: 00 00 08 00 becomes 00 08 00 00, read as 2048.
      std::reverse(b + 4, b + 8);
    }
    // Failures above are collected in st instead of returned, so that the private part is wiped on
    // those paths too.
    secure_wipe(priv.data(), priv.size());
    return st;
  });
}

// Raw public-key operation. The input length must be 128 or 256 even for a size query.
SKF_EXPORT ULONG SKF_API SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                   BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                   ULONG* pulOutputLen) {
  return api_call([&]() -> ULONG {
    if (registry().find_device(hDev) == nullptr || !plausible_rsa_length(ulInputLen) ||
        pulOutputLen == nullptr)
      return SAR_INVALIDPARAMERR;
    // The result of a raw RSA operation is as long as the modulus, so the query is answered with
    // the input length. Nothing is sent, and neither the key blob nor pbInput has been looked at
    // yet.
    if (pbOutput == nullptr) {
      *pulOutputLen = ulInputLen;
      return SAR_OK;
    }
    if (pbInput == nullptr) return SAR_INVALIDPARAMERR;
    return ext_rsa_public(hDev, cmd_ex_rsa_public, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput,
                          pulOutputLen);
  });
}

// Unlike SKF_ExtRSAPubKeyOperation this has no size query: a null pbOutput ends in
// SAR_INVALIDPARAMERR from the output rule. The input length is not restricted here either.
SKF_EXPORT ULONG SKF_API SKF_ExtRSAEncrypt(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                           BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                           ULONG* pulOutputLen) {
  return api_call([&]() -> ULONG {
    return ext_rsa_public(hDev, cmd_ex_rsa_encrypt, pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput,
                          pulOutputLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev,
                                                   RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                                   ULONG ulInputLen, BYTE* pbOutput,
                                                   ULONG* pulOutputLen) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pRSAPriKeyBlob == nullptr || (pbInput == nullptr && ulInputLen > 0) ||
        pulOutputLen == nullptr)
      return SAR_INVALIDPARAMERR;
    // The operation command carries only the input and works on the pair in working memory, so
    // this load must succeed first.
    cmd_result r = load_rsa(dev->device, pRSAPriKeyBlob);
    if (r != cmd_ok) return status_of(r);
    std::vector<uint8_t> data(pbInput, pbInput + ulInputLen);
    std::vector<uint8_t> reply(operation_room);
    size_t got = 0;
    r = reply_command(dev->device, cmd_rsa_operation, data, reply, &got);
    secure_wipe(data.data(), data.size());
    ULONG st = status_of(r);
    // The length is stored in each case below. With a 256-byte result, a null output and
    // *pulOutputLen of 0 gives SAR_BUFFER_TOO_SMALL with 256 stored; a null output and 256 gives
    // SAR_OK.
    if (r == cmd_ok) {
      // A null output with enough room asks for the length only.
      if (*pulOutputLen < got) {
        st = SAR_BUFFER_TOO_SMALL;
      } else if (pbOutput != nullptr) {
        memcpy(pbOutput, reply.data(), got);
      }
      *pulOutputLen = static_cast<ULONG>(got);
    }
    // The whole room is wiped, since the result of a private-key operation may be a decrypted
    // message. This also covers a result refused for lack of room.
    secure_wipe(reply.data(), reply.size());
    return st;
  });
}

SKF_EXPORT ULONG SKF_API SKF_ExtRSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                          ULONG ulHashAlg, BYTE* pbData, ULONG ulDataLen,
                                          BYTE* pbSignature, ULONG ulSignLen) {
  return api_call([&]() -> ULONG {
    // Only the hash identifier is translated here, to the token's own code; the handle, key and
    // lengths are handed on unchecked.
    return verify_with_public_key(hDev, pRSAPubKeyBlob, token_hash_code(ulHashAlg), pbData,
                                  ulDataLen, pbSignature, ulSignLen);
  });
}

// Generates an SM2 pair, always of 256 bits, and splits the replies over the two blobs. Neither
// blob is written unless both replies have their exact length.
SKF_EXPORT ULONG SKF_API SKF_GenExtECCKeyPair(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pPubKey,
                                              ECCPRIVATEKEYBLOB* pPriKey) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pPubKey == nullptr || pPriKey == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> priv(sm2_room), pub(sm2_room);
    cmd_result r = generate_pair(dev->device, cmd_gen_ext_sm2, cmd_export_ext_sm2, 256, priv, pub);
    ULONG st = status_of(r);
    // The public reply is an 8-byte header and two 64-byte coordinates, 136 bytes in all: X starts
    // at 8, Y at 72. The header is not copied; BitLen is set to 256 in both blobs instead.
    if (r == cmd_ok && (priv.size() != sm2_private_field || pub.size() != 8 + 2 * 64))
      st = SAR_FAIL;
    if (st == SAR_OK) {
      uint8_t* p = reinterpret_cast<uint8_t*>(pPubKey);
      store_u32(p + offsetof(ECCPUBLICKEYBLOB, BitLen), 256);
      memcpy(pPubKey->XCoordinate, pub.data() + 8, 64);
      memcpy(pPubKey->YCoordinate, pub.data() + 72, 64);
      store_u32(reinterpret_cast<uint8_t*>(pPriKey) + offsetof(ECCPRIVATEKEYBLOB, BitLen), 256);
      memcpy(pPriKey->PrivateKey, priv.data(), sm2_private_field);
    }
    secure_wipe(priv.data(), priv.size());
    return st;
  });
}

// Sends the caller's pair to the device that holds the container, in one command and without using
// working memory. The handle is checked before the blobs, so a bad handle is reported even when a
// blob is null.
SKF_EXPORT ULONG SKF_API SKF_ImportExtECCKeyPair(HCONTAINER hContainer, BYTE bSignFlag,
                                                 ECCPUBLICKEYBLOB* pPubKey,
                                                 ECCPRIVATEKEYBLOB* pPriKey) {
  return api_call([&]() -> ULONG {
    container_path p = registry().find_container(hContainer);
    if (!p) return SAR_INVALIDHANDLEERR;
    if (pPubKey == nullptr || pPriKey == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> data = ids_of(p);
    // The pair goes behind the bytes from ids_of, so their length is kept before the vector grows.
    const size_t at = data.size();
    data.resize(at + sizeof(ECCPUBLICKEYBLOB) + sm2_private_field);
    memcpy(data.data() + at, pPubKey, sizeof(ECCPUBLICKEYBLOB));
    // Only the 64-byte key field is sent; the BitLen of the private blob is left out. The public
    // blob goes whole, as it lies in memory.
    memcpy(data.data() + at + sizeof(ECCPUBLICKEYBLOB), pPriKey->PrivateKey, sm2_private_field);
    command_call c;
    // The caller's flag is passed on as it came, without being reduced to 0 or 1.
    c.p1 = bSignFlag;
    c.data = data.data();
    c.data_length = data.size();
    cmd_result r = run_command(p.dev->device, cmd_import_ext_ecc, c);
    secure_wipe(data.data(), data.size());
    return status_of(r);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                        BYTE* pbData, ULONG ulDataLen,
                                        ECCSIGNATUREBLOB* pSignature) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pECCPriKeyBlob == nullptr || pSignature == nullptr)
      return SAR_INVALIDPARAMERR;
    // Loading comes before the checks of the data, so a failed load is reported ahead of a wrong
    // data length.
    cmd_result r = load_sm2(dev->device, pECCPriKeyBlob);
    if (r != cmd_ok) return status_of(r);
    // The input is a digest already computed, 32 bytes as SM3 gives; no hashing is done here.
    if (ulDataLen != 32) return SAR_INDATALENERR;
    if (pbData == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> data(pbData, pbData + 32);
    std::vector<uint8_t> reply(ecc_operation_room);
    size_t got = 0;
    r = reply_command(dev->device, cmd_ecc_operation, data, reply, &got, 0x00);
    if (r != cmd_ok) return status_of(r);
    // Four leading bytes, then r and s of 32 bytes each: 4 + 32 + 32 = 68. The check keeps the
    // copies below within what the token really returned.
    if (got < 68) return SAR_FAIL;
    // The blob's fields are 64 bytes with the value right-aligned, so a 32-byte number starts at
    // offset 32.
    memcpy(pSignature->r + 32, reply.data() + 4, 32);
    memcpy(pSignature->s + 32, reply.data() + 36, 32);
    return SAR_OK;
  });
}

// Decrypts with a caller's SM2 private key. The ciphertext length is checked before the key is
// loaded, so an oversized one costs no exchange.
SKF_EXPORT ULONG SKF_API SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                           ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                                           ULONG* pulPlainTextLen) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || pECCPriKeyBlob == nullptr || pCipherText == nullptr ||
        pulPlainTextLen == nullptr)
      return SAR_INVALIDPARAMERR;
    uint32_t cipher_len = load_u32(reinterpret_cast<const uint8_t*>(pCipherText) +
                                   offsetof(ECCCIPHERBLOB, CipherLen));
    // The encoding and its length field must fit the command buffer.
    if (cipher_len > ecc_cipher_buffer - sm2_cipher_fixed - 4) return SAR_INVALIDPARAMERR;
    cmd_result r = load_sm2(dev->device, pECCPriKeyBlob);
    if (r != cmd_ok) return status_of(r);
    std::vector<uint8_t> encoding, data;
    sm2_cipher_encoding(pCipherText, cipher_len, encoding);
    // The encoding is preceded by its own length in four big-endian bytes, the 4 that the limit
    // above sets aside.
    put_be32(data, static_cast<uint32_t>(encoding.size()));
    data.insert(data.end(), encoding.begin(), encoding.end());
    std::vector<uint8_t> reply(ecc_operation_room);
    size_t got = 0;
    r = reply_command(dev->device, cmd_ecc_operation, data, reply, &got, 0x01);
    ULONG st = status_of(r);
    if (r == cmd_ok) {
      // The plaintext length comes from the reply, so a size query runs the full load and
      // decryption. A null output succeeds whatever *pulPlainTextLen holds, unlike in
      // SKF_ExtRSAPriKeyOperation.
      if (pbPlainText == nullptr) {
        *pulPlainTextLen = static_cast<ULONG>(got);
      } else if (*pulPlainTextLen < got) {
        st = SAR_BUFFER_TOO_SMALL;  // the length is not stored here
      } else {
        memcpy(pbPlainText, reply.data(), got);
        *pulPlainTextLen = static_cast<ULONG>(got);
      }
    }
    // The reply holds the plaintext, so it is wiped after a size query or a refusal as well as
    // after a copy.
    secure_wipe(reply.data(), reply.size());
    return st;
  });
}
