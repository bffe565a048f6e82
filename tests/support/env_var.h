// Setting an environment variable of the test process, on either system.
#pragma once

#include <stdlib.h>

#include <string>

namespace skf::test {

inline void set_env(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

}  // namespace skf::test
