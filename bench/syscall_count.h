// A count of the system calls a thread makes through the C library entry
// points the library uses (sockets, poll, shared memory, file locks,
// mappings, sleeps and yields, directory reads). The benchmark executable is
// linked with --wrap for each of them (see CMakeLists.txt), so every call
// from the library's objects passes through a counting wrapper; calls that
// the C library makes on its own (memory allocation, a contended futex) are
// not seen. Only threads that switched counting on are counted, so the
// virtual token served in the same process does not add its own calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace skf_bench {

void count_syscalls_here(bool on);
// Calls counted so far, in all and by entry point.
uint64_t syscalls_counted();
std::map<std::string, uint64_t> syscalls_by_entry();

// For the wrappers.
size_t entry_index(const char* name);
void tick(size_t index);

}  // namespace skf_bench
