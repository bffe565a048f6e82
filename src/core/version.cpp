// The library's version text, for tools and logs of the caller.
#include "core/version.h"

#include "build_config.h"

namespace skf {
const char* version_text() { return SKF_VERSION_TEXT; }
}  // namespace skf
