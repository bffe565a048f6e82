// One side of the cross-process named-mutex test on Windows
// (named_mutex_test.sh runs two of these under wine):
//
//   named_mutex_probe hold NAME        takes the mutex at two levels, says "held",
//                                      then releases both when a line arrives on
//                                      its input and says "released"
//   named_mutex_probe wait NAME MS     says "waiting", waits up to MS and says how
//                                      the wait ended (acquired, abandoned, timeout,
//                                      failed); an owner then releases and says
//                                      "released"
//
// Exit status 0 when every step did what it said.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace {

using skf::platform::wait_result;

void say(const char* word) {
  std::printf("%s\n", word);
  std::fflush(stdout);
}

const char* name_of(wait_result r) {
  switch (r) {
    case wait_result::acquired:
      return "acquired";
    case wait_result::abandoned:
      return "abandoned";
    case wait_result::timeout:
      return "timeout";
    case wait_result::failed:
      break;
  }
  return "failed";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  auto m = skf::platform::open_named_mutex(argv[2]);
  if (!m) {
    say("unopened");
    return 1;
  }
  if (mode == "hold") {
    if (m->wait(skf::platform::wait_forever) != wait_result::acquired) return 1;
    if (m->wait(0) != wait_result::acquired) return 1;  // recursive: at once
    say("held");
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    if (!m->release() || !m->release() || m->release()) return 1;
    say("released");
    return 0;
  }
  if (mode == "wait" && argc == 4) {
    say("waiting");
    const wait_result r = m->wait(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    say(name_of(r));
    if (r == wait_result::acquired || r == wait_result::abandoned) {
      // Ownership passed at one level: one release, and no second.
      if (!m->release() || m->release()) return 1;
      say("released");
    }
    return 0;
  }
  return 2;
}
