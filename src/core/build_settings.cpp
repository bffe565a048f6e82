/*
 * Hands out the configured IV from static storage, so the pointer stays valid.
 */
#include "core/build_settings.h"

#include "build_config.h"

namespace skf {

const uint8_t* der_import_iv() {
  static constexpr uint8_t iv[der_import_iv_size] = SKF_BUILD_DER_IMPORT_IV;
  return iv;
}

}  // namespace skf
