// Digests, computed on the token: one digest context per device, fed in
// pieces; SM3 with a signer's public key and ID hashes the SM2 value Z first.
#include <algorithm>
#include <cstring>
#include <vector>

#include "apdu/command.h"
#include "api/api_util.h"
#include "api/export.h"
#include "api/file_commands.h"
#include "api/internal.h"

namespace skf {

namespace {

constexpr command_def cmd_digest_init{"DigestInit", case1, 0x80, 0xB4};
constexpr command_def cmd_digest_init_z{"DigestInit", case3_ext, 0x80, 0xB4};
constexpr command_def cmd_digest{"Digest", case4_ext, 0x80, 0xB6};
constexpr command_def cmd_digest_update{"DigestUpdate", case3_ext, 0x80, 0xB8};
constexpr command_def cmd_digest_final{"DigestFinal", case2_ext, 0x80, 0xBA};
constexpr command_def cmd_digest_file_update{"DigestFileUpdate", case4_ext, 0xC0, 0x90};

constexpr size_t digest_room = 256;
constexpr size_t z_room = 64;
constexpr uint32_t alg_sm3 = 1;
constexpr int display_off = 0;
constexpr int display_on = 1;
// ENTL, the bit length of the ID, is a 16-bit field of the Z input.
constexpr ULONG max_id_length = 0xFFFF / 8;

// A digest handle is live until a later initialisation on the same device
// replaces the token's one digest context.
constexpr int32_t digest_live = 1;
constexpr int32_t digest_superseded = 0;

// The curve parameters a, b, xG, yG of the SM2 recommended curve.
constexpr uint8_t sm2_curve[4][32] = {
    {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
     0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC},
    {0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
     0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93},
    {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
     0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7},
    {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
     0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0},
};

bool alg_accepted(ULONG alg) {
  return alg == 1 || alg == 2 || alg == 4 || (alg >= 0x80 && alg <= 0x83);
}

uint32_t token_alg_of(ULONG alg) { return alg == 4 ? 3 : alg; }

// Tokens whose firmware bytes are 01 and below 52 cannot compute Z.
bool older_firmware(const dev_info_record& info) {
  return info.firmware_version[0] == 0x01 && info.firmware_version[1] < 0x52;
}

const uint8_t* x_of(const ECCPUBLICKEYBLOB& k) { return k.XCoordinate + sizeof k.XCoordinate - 32; }
const uint8_t* y_of(const ECCPUBLICKEYBLOB& k) { return k.YCoordinate + sizeof k.YCoordinate - 32; }

// BitLen (at most 256), then the 256-bit coordinates. The caller's blob is
// read, never written.
void put_public_key_record(std::vector<uint8_t>& d, const ECCPUBLICKEYBLOB& key) {
  put_be32(d, std::min<ULONG>(key.BitLen, 256));
  d.insert(d.end(), x_of(key), x_of(key) + 32);
  d.insert(d.end(), y_of(key), y_of(key) + 32);
}

// ENTL || ID || a || b || xG || yG || xA || yA.
std::vector<uint8_t> z_input(const ECCPUBLICKEYBLOB& key, const uint8_t* id, size_t id_length) {
  std::vector<uint8_t> d;
  d.reserve(2 + id_length + 192);
  put_be16(d, static_cast<uint32_t>(id_length * 8) & 0xFFFF);
  if (id_length > 0) d.insert(d.end(), id, id + id_length);
  for (const auto& field : sm2_curve) d.insert(d.end(), field, field + 32);
  d.insert(d.end(), x_of(key), x_of(key) + 32);
  d.insert(d.end(), y_of(key), y_of(key) + 32);
  return d;
}

cmd_result digest_init_plain(device_ref dev, int display, uint32_t token_alg) {
  command_call c;
  c.p1 = display;
  c.p2 = static_cast<int>(token_alg);
  return run_command(dev, cmd_digest_init, c);
}

cmd_result digest_init_with_z(device_ref dev, int display, uint32_t token_alg,
                              const ECCPUBLICKEYBLOB& key, const uint8_t* id, size_t id_length) {
  std::vector<uint8_t> d;
  d.reserve(72 + id_length);
  put_public_key_record(d, key);
  put_be32(d, static_cast<uint32_t>(id_length));
  if (id_length > 0) d.insert(d.end(), id, id + id_length);
  command_call c;
  c.p1 = display;
  c.p2 = static_cast<int>(token_alg);
  c.data = d.data();
  c.data_length = d.size();
  return run_command(dev, cmd_digest_init_z, c);
}

// Feeds data in pieces of the longest command the device takes: whole
// pieces while more than one remains, then the rest (nothing for no data).
ULONG digest_update(device_ref dev, int display, const uint8_t* data, size_t n) {
  const size_t piece = channel().max_data_for(dev, 0);
  if (piece == 0) return SAR_FAIL;
  return status_of(for_each_piece(n, piece, [&](size_t at, size_t len, bool) {
    command_call c;
    c.p1 = display;
    c.data = data + at;
    c.data_length = len;
    return run_command(dev, cmd_digest_update, c);
  }));
}

cmd_result digest_final(device_ref dev, uint8_t* out, size_t room, size_t* got) {
  command_call c;
  c.out = out;
  c.room = room;
  c.out_length = got;
  return run_command(dev, cmd_digest_final, c);
}

// Every digest handle of every device handle on this device loses the
// token's context to the initialisation about to be sent.
void supersede_digests(device_ref dev) {
  for (const auto& d : registry().devices()) {
    if (d->device.ptr != dev.ptr || d->device.uid != dev.uid) continue;
    for (const auto& g : d->digests) g->state = digest_superseded;
  }
}

ULONG new_digest_handle(gm_sc_dev* dev, uint32_t token_alg, HANDLE* phHash) {
  gm_sc_digest* g = dev->add_digest(token_alg);
  g->state = digest_live;
  *phHash = handle_from_value(g->handle_value);
  return SAR_OK;
}

// The digest of a live handle, or SAR_INVALIDHANDLEERR: a handle whose
// context another initialisation replaced would hash into someone else's
// digest.
// A digest reply is of the algorithm's length; an empty or cut one is no
// digest, whatever status word came with it.
bool digest_length_right(const gm_sc_digest& digest, size_t got) {
  return digest.length() <= 0 || got == static_cast<size_t>(digest.length());
}

digest_path live_digest(HANDLE h) {
  digest_path d = registry().find_digest(h);
  if (!d || d.digest->state != digest_live) return {};
  return d;
}

// Older firmware: the host builds the Z input, the token hashes it, and the
// resulting Z starts a new digest.
ULONG init_with_host_z(gm_sc_dev* dev, const ECCPUBLICKEYBLOB& key, const uint8_t* id,
                       ULONG id_length, HANDLE* phHash) {
  if (id == nullptr && id_length > 0) return SAR_INVALIDPARAMERR;
  if (id_length > max_id_length) return SAR_INVALIDPARAMERR;
  const device_ref d = dev->device;
  std::vector<uint8_t> input = z_input(key, id, id == nullptr ? 0 : id_length);
  supersede_digests(d);
  cmd_result r = digest_init_plain(d, display_off, alg_sm3);
  if (r != cmd_ok) return status_of(r);
  if (ULONG s = digest_update(d, display_off, input.data(), input.size()); s != SAR_OK) return s;
  uint8_t z[z_room];
  size_t z_length = 0;
  r = digest_final(d, z, sizeof z, &z_length);
  if (r != cmd_ok) return status_of(r);
  r = digest_init_plain(d, display_off, alg_sm3);
  if (r != cmd_ok) return status_of(r);
  command_call c;
  c.p1 = display_off;
  c.data = z;
  c.data_length = z_length;
  r = run_command(d, cmd_digest_update, c);
  if (r != cmd_ok) return status_of(r);
  return new_digest_handle(dev, alg_sm3, phHash);
}

ULONG update_live(HANDLE hHash, int display, const BYTE* pbData, ULONG ulDataLen) {
  digest_path d = live_digest(hHash);
  if (!d) return SAR_INVALIDHANDLEERR;
  if (ulDataLen > 0 && pbData == nullptr) return SAR_INVALIDPARAMERR;
  return digest_update(d.dev->device, display, pbData, ulDataLen);
}

}  // namespace

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                        unsigned char* pucID, ULONG ulIDLen, HANDLE* phHash) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr) return SAR_INVALIDPARAMERR;
    dev_info_record info;
    cmd_result r = get_dev_info(dev->device, &info);
    if (r != cmd_ok) return status_of(r);
    if (phHash == nullptr || !alg_accepted(ulAlgID)) return SAR_INVALIDPARAMERR;
    if (ulAlgID == alg_sm3 && pPubKey != nullptr && older_firmware(info)) {
      ECCPUBLICKEYBLOB key;
      memcpy(&key, pPubKey, sizeof key);
      return init_with_host_z(dev, key, pucID, ulIDLen, phHash);
    }
    const uint32_t token_alg = token_alg_of(ulAlgID);
    if (ulAlgID == alg_sm3 && pPubKey != nullptr && pucID != nullptr && ulIDLen > 0) {
      if (ulIDLen > max_id_length) return SAR_INVALIDPARAMERR;
      ECCPUBLICKEYBLOB key;
      memcpy(&key, pPubKey, sizeof key);
      supersede_digests(dev->device);
      r = digest_init_with_z(dev->device, display_off, token_alg, key, pucID, ulIDLen);
    } else {
      supersede_digests(dev->device);
      r = digest_init_plain(dev->device, display_off, token_alg);
    }
    if (r != cmd_ok) return status_of(r);
    return new_digest_handle(dev, token_alg, phHash);
  });
}

SKF_EXPORT ULONG SKF_API SKF_DigestInit_Display(DEVHANDLE hDev, ULONG ulAlgID,
                                                ECCPUBLICKEYBLOB* pPubKey, unsigned char* pucID,
                                                ULONG ulIDLen, HANDLE* phHash) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr || !alg_accepted(ulAlgID) || phHash == nullptr) return SAR_INVALIDPARAMERR;
    const uint32_t token_alg = token_alg_of(ulAlgID);
    cmd_result r;
    if (ulAlgID == alg_sm3 && pPubKey != nullptr) {
      const ULONG id_length = pucID == nullptr ? 0 : ulIDLen;
      if (id_length > max_id_length) return SAR_INVALIDPARAMERR;
      ECCPUBLICKEYBLOB key;
      memcpy(&key, pPubKey, sizeof key);
      supersede_digests(dev->device);
      r = digest_init_with_z(dev->device, display_on, token_alg, key, pucID, id_length);
    } else {
      supersede_digests(dev->device);
      r = digest_init_plain(dev->device, display_on, token_alg);
    }
    if (r != cmd_ok) return status_of(r);
    return new_digest_handle(dev, token_alg, phHash);
  });
}

SKF_EXPORT ULONG SKF_API SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                                    ULONG* pulHashLen) {
  return api_call([&]() -> ULONG {
    digest_path d = live_digest(hHash);
    if (!d) return SAR_INVALIDHANDLEERR;
    if (pulHashLen == nullptr) return SAR_INVALIDPARAMERR;
    if (pbHashData == nullptr) return answer_size_query(d.digest->length(), pulHashLen);
    if (ulDataLen > 0 && pbData == nullptr) return SAR_INVALIDPARAMERR;
    const device_ref dev = d.dev->device;
    uint8_t out[digest_room];
    size_t got = 0;
    cmd_result r;
    if (ulDataLen == 0) {
      // The empty message: nothing to feed, the digest of what the
      // initialisation put in (Z, or nothing).
      r = digest_final(dev, out, sizeof out, &got);
    } else if (ulDataLen < channel().max_data_for(dev, 0)) {
      command_call c;
      c.data = pbData;
      c.data_length = ulDataLen;
      c.out = out;
      c.room = sizeof out;
      c.out_length = &got;
      r = run_command(dev, cmd_digest, c);
    } else {
      if (ULONG s = digest_update(dev, display_off, pbData, ulDataLen); s != SAR_OK) return s;
      r = digest_final(dev, out, sizeof out, &got);
    }
    if (r != cmd_ok) return status_of(r);
    if (!digest_length_right(*d.digest, got)) return SAR_FAIL;
    return put_output(out, got, pbHashData, pulHashLen);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return api_call([&]() -> ULONG { return update_live(hHash, display_off, pbData, ulDataLen); });
}

SKF_EXPORT ULONG SKF_API SKF_DigestUpdate_Display(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
  return api_call([&]() -> ULONG { return update_live(hHash, display_on, pbData, ulDataLen); });
}

SKF_EXPORT ULONG SKF_API SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
  return api_call([&]() -> ULONG {
    digest_path d = live_digest(hHash);
    if (!d) return SAR_INVALIDHANDLEERR;
    if (pulHashLen == nullptr) return SAR_INVALIDPARAMERR;
    if (pHashData == nullptr) return answer_size_query(d.digest->length(), pulHashLen);
    uint8_t out[digest_room];
    size_t got = 0;
    cmd_result r = digest_final(d.dev->device, out, sizeof out, &got);
    if (r != cmd_ok) return status_of(r);
    if (!digest_length_right(*d.digest, got)) return SAR_FAIL;
    return put_output(out, got, pHashData, pulHashLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_DigestFile(HANDLE hHash, HAPPLICATION hApplication,
                                        LPSTR szFileName, ULONG ulOffset) {
  return api_call([&]() -> ULONG {
    digest_path d = live_digest(hHash);
    if (!d) return SAR_INVALIDHANDLEERR;
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    // The file's bytes go into the context of the token that holds the file.
    if (a.dev->device.ptr != d.dev->device.ptr || a.dev->device.uid != d.dev->device.uid)
      return SAR_INVALIDHANDLEERR;
    if (szFileName == nullptr) return SAR_INVALIDPARAMERR;
    const size_t name_length = bounded_strlen(szFileName, max_file_name);
    if (name_length > max_file_name) return SAR_INVALIDPARAMERR;
    const device_ref dev = a.dev->device;
    const uint32_t app_id = static_cast<uint32_t>(a.app->app_id);
    file_info info;
    cmd_result r = get_file_info(dev, app_id, szFileName, name_length, &info);
    if (r != cmd_ok) return status_of(r);
    if (ulOffset > info.size) return SAR_INVALIDPARAMERR;
    // Offsets travel in 16 bits: a size beyond them cannot be a token file.
    if (info.size > file_space_end) return SAR_FAIL;
    const size_t piece = channel().max_data_for(dev, 0);
    if (piece == 0) return SAR_FAIL;
    size_t position = ulOffset;
    size_t remaining = info.size - ulOffset;
    for (;;) {
      const size_t len = std::min(piece, remaining);
      std::vector<uint8_t> data;
      put_be16(data, app_id);
      put_be16(data, static_cast<uint32_t>(position));
      put_be16(data, static_cast<uint32_t>(len));
      put_be16(data, static_cast<uint32_t>(name_length));
      data.insert(data.end(), szFileName, szFileName + name_length);
      command_call c;
      c.le = static_cast<int32_t>(len);
      c.data = data.data();
      c.data_length = data.size();
      r = run_command(dev, cmd_digest_file_update, c);
      if (r != cmd_ok) return status_of(r);
      if (remaining <= piece) break;
      position += piece;
      remaining -= piece;
    }
    return SAR_OK;
  });
}
