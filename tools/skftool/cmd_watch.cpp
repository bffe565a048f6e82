// watch: prints tokens as they are plugged in and pulled out, until
// interrupted (SIGINT or SIGTERM) or, with --count, after that many events.
#include <memory>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "os.h"

namespace skftool {

namespace {

int run_watch(uint32_t count) {
  std::optional<uint32_t> limit;
  if (count != 0) limit = count;

  // An interrupt ends the wait from the hook's own thread.
  os::interrupt_hook interrupt([] { SKF_CancelWaitForDevEvent(); });
  // A wait that is cancelled at once still opens the notifications: from
  // here on no change is missed, and the tokens listed next are the start.
  SKF_CancelWaitForDevEvent();
  ULONG len = 0, event = 0;
  char none[1];
  ULONG rc = SKF_WaitForDevEvent(none, &len, &event);
  // (A report held from before would come back as too small for this
  // buffer, and the first wait below returns it.)
  if (rc != SAR_NOT_EVENTERR && rc != SAR_BUFFER_TOO_SMALL) {
    check(rc, "SKF_WaitForDevEvent");
    return exit_failed;
  }
  ULONG size = 0;
  if (!check(SKF_EnumDev(TRUE, nullptr, &size), "SKF_EnumDev")) return exit_failed;
  std::vector<char> list(size + 2, '\0');
  if (size > 0 && !check(SKF_EnumDev(TRUE, list.data(), &size), "SKF_EnumDev")) return exit_failed;
  for (const auto& n : split_names(list, size)) printf("present: %s\n", n.c_str());
  fprintf(stderr, "skftool: watching for tokens (Ctrl-C ends)\n");
  fflush(stdout);

  std::vector<char> names(4096, '\0');
  for (uint32_t seen = 0; !limit || seen < *limit;) {
    ULONG n = static_cast<ULONG>(names.size());
    rc = SKF_WaitForDevEvent(names.data(), &n, &event);
    if (rc == SAR_NOT_EVENTERR && interrupt.interrupted()) break;
    if (!check(rc, "SKF_WaitForDevEvent")) return exit_failed;
    const char* what = event == SKF_DEV_EVENT_INSERTED  ? "inserted"
                       : event == SKF_DEV_EVENT_REMOVED ? "removed"
                                                        : "event";
    for (const auto& name : split_names(names, n)) printf("%s: %s\n", what, name.c_str());
    fflush(stdout);
    ++seen;
  }
  return exit_ok;
}

void add(command_line& cl) {
  auto count = std::make_shared<uint32_t>(0);
  CLI::App* c = cl.command(
      nullptr, "watch",
      "print tokens as they are plugged in and pulled out, until interrupted (or N events)",
      [count](context&) { return run_watch(*count); });
  c->add_option("--count", *count, "stop after N events (0: until interrupted)")
      ->check(CLI::Range(1u, 0xFFFFFFFFu));
}

const registrar reg{add};

}  // namespace
}  // namespace skftool
