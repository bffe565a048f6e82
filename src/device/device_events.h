// Device insertion and removal events: the platform's device-change
// notifications sorted by the enumeration string, the waits that block on
// them and their cancellation from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace skf {

// What a notification means for the tokens of the enumeration string.
enum class device_message { none = 0, arrival = 1, removal = 2 };

// Sorts one device-interface change by the enumeration string (its family,
// second and HID fields). With fewer than three fields nothing counts. A
// second or HID field of "*" takes every change. Otherwise the lower-cased
// path must contain, on arrival, the family field, the second field or one
// of its '|' alternatives, or one of the HID alternatives; on removal the
// second field, the family field or one of the HID alternatives. The
// alternatives are those the HID enumeration uses, so that every device the
// enumeration lists is also seen coming and going.
device_message classify_device_change(const std::string& path, platform::device_change::kind change,
                                      const std::string& enumeration);

// What woke a wait: the kinds of notification gathered.
struct wake_reasons {
  bool arrival = false;
  bool removal = false;
};

enum class event_outcome { notified, cancelled, failed };

class device_event_source;

// One wait for a device event, from its start to its return. A cancellation
// ends every wait in progress. A cancellation posted while no wait is in
// progress stays pending for pending_cancel_ms and ends the first wait that
// starts within that time; a wait that starts later is not touched by it.
class event_wait {
 public:
  explicit event_wait(device_event_source& source);
  ~event_wait();
  event_wait(const event_wait&) = delete;
  event_wait& operator=(const event_wait&) = delete;

  // False when the wait has no wake signal (the OS refused one).
  bool ready() const { return wake_ != nullptr; }
  // A cancellation reached this wait (it was pending or arrived since).
  bool cancelled() const;
  // The wait returns because of its cancellation; without this, a wait that
  // was cancelled but returns something else leaves the cancellation
  // pending for the next wait.
  void take_cancel() { cancel_taken_ = true; }

  // Blocks until a notification that concerns the tokens of `enumeration`
  // arrives, then gathers what follows for settle_ms (a device announces
  // itself in several steps) into *why.
  event_outcome next(const std::string& enumeration, wake_reasons* why);
  // Gathers notifications for ms into *why (cancellable, as next()).
  event_outcome pause(uint32_t ms, const std::string& enumeration, wake_reasons* why);

 private:
  friend class device_event_source;
  device_event_source& source_;
  std::unique_ptr<platform::wake_signal> wake_;
  bool cancel_seen_ = false;  // under the source's mutex
  bool cancel_taken_ = false;
};

class device_event_source {
 public:
  static constexpr uint32_t settle_ms = 200;
  static constexpr uint64_t pending_cancel_ms = 1000;

  using watch_factory = std::unique_ptr<platform::device_watch> (*)();
  using clock = uint64_t (*)();

  // Opens the notifications when they are not open yet; false when they
  // cannot be. Once open they stay open, so nothing between two waits is
  // missed.
  bool open();
  // Ends the waits in progress, or stays pending for the next one.
  void cancel();

  // Test seams: where the notifications come from (closes the open ones)
  // and the clock of the pending cancellation.
  void set_watch_factory(watch_factory factory);
  void set_clock(clock c) { clock_ = c; }

 private:
  friend class event_wait;
  void enter(event_wait* w);
  void leave(event_wait* w);
  std::shared_ptr<platform::device_watch> watch();
  // A watch that failed is dropped, so that the next wait opens a new one.
  void discard(const std::shared_ptr<platform::device_watch>& broken);

  std::mutex mutex_;
  std::vector<event_wait*> waits_;
  bool cancel_pending_ = false;
  uint64_t cancel_posted_ = 0;
  std::shared_ptr<platform::device_watch> watch_;
  watch_factory factory_ = &platform::open_device_watch;
  clock clock_ = &platform::monotonic_ms;
};

device_event_source& device_events();

}  // namespace skf
