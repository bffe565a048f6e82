// Session keys: key slots created on the token (generated, set in plain,
// loaded from a token file, unwrapped from an envelope) and the key handles
// that name them; clearing every key of a token.
#include "api/session_key.h"

#include <cstring>
#include <string>
#include <vector>

#include "api/alg_ids.h"
#include "api/api_util.h"
#include "api/app_internal.h"
#include "api/asym.h"
#include "api/export.h"
#include "api/internal.h"
#include "api/key_slots.h"
#include "crypto/wipe.h"

namespace skf {

namespace {

constexpr command_def cmd_generate_session_key{"SetSessionKey", case4_ext, 0xC0, 0x10, 0x00, 0x00};
constexpr command_def cmd_set_session_key{"SetSessionKey", case4_ext, 0xC0, 0x12, 0x00, 0x00};
constexpr command_def cmd_set_session_key_from_file{"SetSessionKeyFromFile", case4_ext, 0xC0, 0x12,
                                                    0x01, 0x00};
constexpr command_def cmd_import_session_key{"ImportSessionKey", case4_ext, 0x80, 0xA0, 0x00, 0x00};

constexpr uint32_t sw_no_room = 0x6A84;
// The slot the container-level recovery frees when the token is full.
constexpr int32_t recovery_key_id = 8;
constexpr size_t key_field = 32;
constexpr size_t max_wrapped_key = 1024;
constexpr size_t max_file_name = 32;
// An ECCCIPHERBLOB up to its ciphertext: X (64), Y (64), HASH (32), CipherLen (4).
constexpr size_t ecc_cipher_header = 164;
constexpr size_t ecc_cipher_len_offset = 160;
constexpr uint32_t container_type_rsa = 1;
constexpr uint32_t container_type_sm2 = 2;
// Room for a plaintext deciphered from an SM2 envelope.
constexpr size_t ecc_plain_room = 256;

// Sends a key-creating command; the first two reply bytes are the key ID.
cmd_result create_slot(device_ref dev, const command_def& def, const std::vector<uint8_t>& data,
                       int32_t* key_id, int p1 = -1) {
  std::vector<uint8_t> reply(channel_reply_room);
  size_t got = 0;
  command_call c = call_with_reply(data, reply.data(), reply.size(), &got);
  c.p1 = p1;
  c.min_reply = 2;
  cmd_result r = run_command(dev, def, c);
  if (r == cmd_ok) *key_id = static_cast<int32_t>(get_be16(reply.data()));
  return r;
}

std::vector<uint8_t> slot_header(int32_t app_id, int32_t container_id, uint32_t alg_id) {
  std::vector<uint8_t> data;
  put_be16(data, static_cast<uint32_t>(app_id));
  put_be16(data, static_cast<uint32_t>(container_id));
  put_be32(data, alg_id);
  return data;
}

// The plain-key command data; the caller wipes it.
std::vector<uint8_t> plain_key_data(const gm_sc_cont& cont, uint32_t alg_id, const uint8_t* key) {
  std::vector<uint8_t> data = slot_header(cont.app_id, cont.container_id, alg_id);
  size_t at = data.size();
  data.resize(at + key_field, 0);
  memcpy(data.data() + at, key, static_cast<size_t>(key_length_of(alg_id)));
  return data;
}

// A key-creating command at container level with the full-token recovery:
// on "no room" the token's slot 8 of the same container is freed and the
// command sent once more, but only when no live handle names slot 8 (a key
// of this caller's or of another application's is never destroyed behind
// its back): otherwise the token's "no room" is the answer.
ULONG create_with_recovery(gm_sc_dev& dev, const gm_sc_cont& cont, const command_def& def,
                           const std::vector<uint8_t>& data, int32_t* key_id) {
  cmd_result r = create_slot(dev.device, def, data, key_id);
  if (r == cmd_ok) return SAR_OK;
  if (state().last_status_word != sw_no_room) return status_of(r);
  const key_slot recovery{cont.app_id, cont.container_id, recovery_key_id};
  if (slot_in_use(dev, recovery)) return status_of(r);
  cmd_result d = destroy_session_key(dev.device, static_cast<uint32_t>(cont.app_id),
                                     static_cast<uint32_t>(cont.container_id), recovery_key_id);
  if (d != cmd_ok) return status_of(d);
  r = create_slot(dev.device, def, data, key_id);
  return r == cmd_ok ? SAR_OK : status_of(r);
}

ULONG new_key_handle(gm_sc_cont& cont, int32_t key_id, uint32_t alg_id, HANDLE* out) {
  gm_sc_key* key = cont.add_key(key_id, alg_id);
  *out = handle_from_value(key->handle_value);
  return SAR_OK;
}

// The token algorithm identifier for a caller's, or 0 when it is not accepted.
uint32_t accepted_token_alg(ULONG caller_id) {
  uint32_t alg = map_algorithm_id(static_cast<uint32_t>(caller_id));
  return is_accepted_algorithm(alg) ? alg : 0;
}

// The reserved container of an application handle, opened on the token when
// no handle for it is open yet.
ULONG reserved_container_in(gm_sc_dev& dev, gm_sc_app& app, gm_sc_cont** out) {
  const std::string& name = reserved_object_name();
  if (gm_sc_cont* c = app.find_container_by_name(name)) {
    *out = c;
    return SAR_OK;
  }
  uint32_t id = 0;
  cmd_result r = open_container(dev.device, static_cast<uint32_t>(app.app_id), name, &id);
  if (r != cmd_ok) return status_of(r);
  *out = app.add_container(static_cast<int32_t>(id), name);
  return SAR_OK;
}

// The reserved application and container of a device handle, opened on
// demand.
ULONG reserved_container_of(gm_sc_dev& dev, gm_sc_cont** out) {
  const std::string& name = reserved_object_name();
  gm_sc_app* app = dev.find_application_by_name(name);
  if (app == nullptr) {
    uint8_t reply[open_reply_size] = {};
    cmd_result r = open_application(dev.device, name, reply);
    if (r != cmd_ok) return status_of(r);
    app = dev.add_application(reply, name);
  }
  return reserved_container_in(dev, *app, out);
}

uint32_t host32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

const std::string& reserved_object_name() {
  static const std::string name("\xD8\xE4\xE3\xB5\xA8\xA9\xB2\xD8", 8);
  return name;
}

ULONG import_device_key(gm_sc_dev& dev, uint32_t alg_id, const uint8_t* key, HANDLE* out) {
  gm_sc_cont* reserved = nullptr;
  ULONG s = reserved_container_of(dev, &reserved);
  if (s != SAR_OK) return s;
  std::vector<uint8_t> data = plain_key_data(*reserved, alg_id, key);
  int32_t key_id = 0;
  auto r = create_slot(dev.device, cmd_set_session_key, data, &key_id);
  secure_wipe(data.data(), data.size());
  if (r != cmd_ok) return status_of(r);
  return new_key_handle(*reserved, key_id, alg_id, out);
}

}  // namespace skf

using namespace skf;

namespace {

ULONG generate_session_key(HCONTAINER hContainer, ULONG ulAlgID, HANDLE* phSessionKey) {
  container_path c = registry().find_container(hContainer);
  if (!c) return SAR_INVALIDHANDLEERR;
  uint32_t alg = accepted_token_alg(ulAlgID);
  if (alg == 0 || phSessionKey == nullptr) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> data = slot_header(c.cont->app_id, c.cont->container_id, alg);
  int32_t key_id = 0;
  ULONG r = create_with_recovery(*c.dev, *c.cont, cmd_generate_session_key, data, &key_id);
  if (r != SAR_OK) return r;
  return new_key_handle(*c.cont, key_id, alg, phSessionKey);
}

}  // namespace

SKF_EXPORT ULONG SKF_API SKF_GenerateSessionKey(HCONTAINER hContainer, ULONG ulAlgID,
                                                HANDLE* phSessionKey) {
  return api_call(
      [&]() -> ULONG { return generate_session_key(hContainer, ulAlgID, phSessionKey); });
}

SKF_EXPORT ULONG SKF_API SKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgID, HANDLE* phSessionKey) {
  return api_call(
      [&]() -> ULONG { return generate_session_key(hContainer, ulAlgID, phSessionKey); });
}

SKF_EXPORT ULONG SKF_API SKF_SetSessionKey(HCONTAINER hContainer, BYTE* pbKey, ULONG ulAlgID,
                                           HANDLE* phKey) {
  return api_call([&]() -> ULONG {
    container_path c = registry().find_container(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    uint32_t alg = accepted_token_alg(ulAlgID);
    if (alg == 0 || pbKey == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> data = plain_key_data(*c.cont, alg, pbKey);
    int32_t key_id = 0;
    ULONG r = create_with_recovery(*c.dev, *c.cont, cmd_set_session_key, data, &key_id);
    secure_wipe(data.data(), data.size());
    if (r != SAR_OK) return r;
    return new_key_handle(*c.cont, key_id, alg, phKey);
  });
}

SKF_EXPORT ULONG SKF_API SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr) return SAR_INVALIDHANDLEERR;
    uint32_t alg = accepted_token_alg(ulAlgID);
    if (alg == 0 || pbKey == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    gm_sc_cont* reserved = nullptr;
    ULONG s = reserved_container_of(*dev, &reserved);
    if (s != SAR_OK) return s;

    std::vector<uint8_t> data = plain_key_data(*reserved, alg, pbKey);
    int32_t key_id = 0;
    // A full token answers "no room" (SAR_NO_ROOM): no key is evicted to make
    // room, since every key the library could pick is named by a live handle.
    cmd_result r = create_slot(dev->device, cmd_set_session_key, data, &key_id);
    secure_wipe(data.data(), data.size());
    if (r != cmd_ok) return status_of(r);
    return new_key_handle(*reserved, key_id, alg, phKey);
  });
}

SKF_EXPORT ULONG SKF_API SKF_SetSessionKeyFromFile(HAPPLICATION hApplication, LPSTR szFileName,
                                                   ULONG ulParam, ULONG ulReserved, ULONG ulAlgID,
                                                   HANDLE* phKey) {
  (void)ulReserved;
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (szFileName == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    size_t name_length = bounded_strlen(szFileName, max_file_name);
    if (name_length == 0 || name_length > max_file_name) return SAR_INVALIDPARAMERR;
    gm_sc_cont* reserved = nullptr;
    ULONG s = reserved_container_in(*a.dev, *a.app, &reserved);
    if (s != SAR_OK) return s;
    uint32_t alg = accepted_token_alg(ulAlgID);
    if (alg == 0) return SAR_INVALIDPARAMERR;

    std::vector<uint8_t> data = slot_header(reserved->app_id, reserved->container_id, alg);
    put_be16(data, static_cast<uint32_t>(ulParam & 0xFFFF));
    put_be16(data, static_cast<uint32_t>(name_length));
    data.insert(data.end(), szFileName, szFileName + name_length);
    int32_t key_id = 0;
    cmd_result r = create_slot(a.dev->device, cmd_set_session_key_from_file, data, &key_id);
    if (r != cmd_ok) return status_of(r);
    return new_key_handle(*reserved, key_id, alg, phKey);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ImportSessionKeyEx(HCONTAINER hContainer, ULONG ulFlags, ULONG ulAlgID,
                                                BYTE* pbWrapedData, ULONG ulWrapedLen,
                                                HANDLE* phKey) {
  return api_call([&]() -> ULONG {
    container_path c = registry().find_container(hContainer);
    if (!c) return SAR_INVALIDHANDLEERR;
    uint32_t alg = map_algorithm_id(static_cast<uint32_t>(ulAlgID));
    if (pbWrapedData == nullptr || phKey == nullptr) return SAR_INVALIDPARAMERR;
    container_info info;
    cmd_result r = get_container_info(c.dev->device, static_cast<uint32_t>(c.app->app_id),
                                      c.cont->name, &info);
    if (r != cmd_ok) return status_of(r);

    std::vector<uint8_t> wrapped;
    if (info.type == container_type_sm2) {
      // An ECCCIPHERBLOB, re-encoded for the token; its ciphertext must lie
      // within the caller's bytes.
      if (ulWrapedLen < ecc_cipher_header) return SAR_INDATALENERR;
      uint32_t cipher_len = host32(pbWrapedData + ecc_cipher_len_offset);
      if (cipher_len > ulWrapedLen - ecc_cipher_header) return SAR_INDATALENERR;
      if (cipher_len > max_wrapped_key) return SAR_INDATALENERR;
      sm2_cipher_encoding(reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData), cipher_len, wrapped);
    } else {
      if (ulWrapedLen > max_wrapped_key) return SAR_INDATALENERR;
      wrapped.assign(pbWrapedData, pbWrapedData + ulWrapedLen);
    }
    // The wrapped key, after conversion, must fit the token's command buffer.
    if (wrapped.size() > max_wrapped_key) return SAR_INDATALENERR;

    std::vector<uint8_t> data = slot_header(c.cont->app_id, c.cont->container_id, alg);
    put_be32(data, static_cast<uint32_t>(wrapped.size()));
    data.insert(data.end(), wrapped.begin(), wrapped.end());
    int32_t key_id = 0;
    r = create_slot(c.dev->device, cmd_import_session_key, data, &key_id,
                    static_cast<int>(ulFlags & 0xFF));
    if (r != cmd_ok) return status_of(r);
    return new_key_handle(*c.cont, key_id, alg, phKey);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgID,
                                              BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey) {
  return api_call([&]() -> ULONG {
    if (!registry().find_container(hContainer)) return SAR_INVALIDHANDLEERR;
    // The type decides the blob's form: a failed query is passed on, never
    // taken for some type (an RSA blob sent down the SM2 path).
    ULONG type = 0;
    if (ULONG st = SKF_GetContainerType(hContainer, &type); st != SAR_OK) return st;
    if (type != container_type_rsa) {
      if (pbWrapedData == nullptr) return SAR_INVALIDPARAMERR;
      // An SM2 envelope. CipherLen 16 is the key itself enciphered, which the
      // token unwraps on import; anything else is deciphered with the
      // container's encryption key pair and set as a plain key. Its
      // ciphertext must lie within the caller's bytes.
      if (ulWrapedLen < ecc_cipher_header) return SAR_INDATALENERR;
      uint32_t cipher_len = host32(pbWrapedData + ecc_cipher_len_offset);
      if (cipher_len != 16) {
        if (cipher_len > ulWrapedLen - ecc_cipher_header) return SAR_INDATALENERR;
        uint8_t plain[ecc_plain_room] = {};
        ULONG plain_length = sizeof plain;
        ULONG s = SKF_ECCPrvKeyDecryptEx(hContainer, 0, reinterpret_cast<ECCCIPHERBLOB*>(pbWrapedData),
                                         plain, &plain_length);
        // A deciphered key shorter than the algorithm's key would be filled
        // up with bytes that are not part of it.
        uint32_t alg = map_algorithm_id(static_cast<uint32_t>(ulAlgID));
        if (s == SAR_OK && plain_length < static_cast<ULONG>(key_length_of(alg)))
          s = SAR_INDATALENERR;
        if (s == SAR_OK) s = SKF_SetSessionKey(hContainer, plain, ulAlgID, phKey);
        secure_wipe(plain, sizeof plain);
        return s;
      }
    }
    return SKF_ImportSessionKeyEx(hContainer, 0, ulAlgID, pbWrapedData, ulWrapedLen, phKey);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ClearSymmKey(DEVHANDLE hDev) {
  return api_call([&]() -> ULONG {
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr) return SAR_INVALIDHANDLEERR;
    // On failure the handles stay, so that the call can be repeated.
    cmd_result r = destroy_session_key(dev->device, 0xFFFF, 0xFFFF, 0);
    if (r != cmd_ok) return status_of(r);
    for (const auto& app : dev->applications) {
      for (const auto& cont : app->containers) cont->clear_keys();
    }
    return SAR_OK;
  });
}
