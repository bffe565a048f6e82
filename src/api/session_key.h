// Session-key helpers other families use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "apdu/command.h"
#include "core/handles.h"
#include "skf/skf.h"

namespace skf {

// The name of the token's reserved application and of its reserved
// container, which hold device-level and file keys: the eight bytes
// D8 E4 E3 B5 A8 A9 B2 D8.
const std::string& reserved_object_name();

// Imports a plain key (token algorithm identifier) into the device's
// reserved container, opened on demand, and makes its key handle. A full
// token is reported as it is: no other key is destroyed to make room.
ULONG import_device_key(gm_sc_dev& dev, uint32_t alg_id, const uint8_t* key, HANDLE* out);

// Appends the IDs that name a key slot on the token: application, container
// and key, two bytes each.
inline void put_key_ids(std::vector<uint8_t>& d, int32_t app_id, int32_t container_id,
                        int32_t key_id) {
  put_be16(d, static_cast<uint32_t>(app_id));
  put_be16(d, static_cast<uint32_t>(container_id));
  put_be16(d, static_cast<uint32_t>(key_id));
}
inline void put_key_ids(std::vector<uint8_t>& d, const key_path& k) {
  put_key_ids(d, k.app->app_id, k.cont->container_id, k.key->key_id);
}

// The data that starts a cipher stream or a MAC with a key ("EncryptInit",
// "DecryptInit", "MacInit"): the key's IDs, the IV length (2 bytes) and the
// IV, the padding type and the feedback bit length (4 bytes each). The IV
// length must be at most the IV field's.
inline std::vector<uint8_t> stream_init_data(const key_path& k, const BLOCKCIPHERPARAM& p) {
  std::vector<uint8_t> data;
  put_key_ids(data, k);
  put_be16(data, p.IVLen);
  data.insert(data.end(), p.IV, p.IV + p.IVLen);
  put_be32(data, p.PaddingType);
  put_be32(data, p.FeedBitLen);
  return data;
}

}  // namespace skf
