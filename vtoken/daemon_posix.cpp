#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vtoken/daemon.h"

namespace vtoken {

namespace {

sigset_t stop_signals() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  return s;
}

}  // namespace

std::filesystem::path default_bus_dir() {
  const char* bus = std::getenv("SKF_VBUS");
  if (bus != nullptr && *bus != '\0') return bus;
  return "/tmp/skf-vbus-" + std::to_string(geteuid());
}

std::filesystem::path default_store_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::filesystem::path(data) / "skf-vtoken";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".local/share/skf-vtoken";
  return {};
}

stop_request::stop_request() {
  // The serving threads inherit this mask, so the signals reach sigwait().
  sigset_t s = stop_signals();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

stop_request::~stop_request() = default;

// SIGTERM to the process stays pending (every thread blocks it) until
// wait() takes it.
void stop_request::request() { ::kill(::getpid(), SIGTERM); }

void stop_request::wait() {
  sigset_t s = stop_signals();
  int sig = 0;
  while (sigwait(&s, &sig) != 0) {
  }
}

}  // namespace vtoken
