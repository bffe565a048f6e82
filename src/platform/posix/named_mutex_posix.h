// Internals of the POSIX named mutex, visible to the unit tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace skf::platform::posix {

// The POSIX shared-memory object name that holds the mutex of a library
// name: "/skf.<uid>.<escaped>". A leading "Global\" or "Local\" is dropped;
// the rest keeps A-Z a-z 0-9 '_' '-' and non-leading '.', and every other
// byte becomes %XX. Names that would exceed NAME_MAX keep a readable prefix
// and end in '~' plus a 128-bit hash of the whole name. The result never
// contains a '/' after the first character.
std::string shm_name_for(const std::string& name);
std::string shm_name_for(const std::string& name, uint32_t uid);

// Size of the shared object that holds one mutex.
size_t shm_object_size();

}  // namespace skf::platform::posix
