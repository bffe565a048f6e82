// What the skf-vtoken daemon needs of the OS (daemon_posix.cpp,
// daemon_win32.cpp): its default places and the request to stop.
#pragma once

#include <filesystem>

namespace vtoken {

// The bus the library reads when SKF_VBUS is not set: SKF_VBUS when set,
// else /tmp/skf-vbus-<uid> (POSIX) or <local application data>\skf-vbus
// (Windows). Empty when it cannot be found.
std::filesystem::path default_bus_dir();
// The user's store: $XDG_DATA_HOME/skf-vtoken or ~/.local/share/skf-vtoken
// (POSIX), <local application data>\skf-vtoken (Windows). Empty when it
// cannot be found.
std::filesystem::path default_store_dir();

// The request to stop: SIGINT or SIGTERM (POSIX); Ctrl-C, Ctrl-Break or the
// console closing (Windows). Made before any thread starts (POSIX threads
// inherit the blocked signals, so only wait() takes them); one at a time.
class stop_request {
 public:
  stop_request();
  // Tells a console-close handler still waiting that the daemon has stopped.
  ~stop_request();
  stop_request(const stop_request&) = delete;
  stop_request& operator=(const stop_request&) = delete;
  // Blocks until the request comes.
  void wait();
  // Makes the request from within the process (any thread).
  static void request();
};

}  // namespace vtoken
