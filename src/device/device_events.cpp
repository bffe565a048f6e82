/*
 * Sorts device-change notifications by the enumeration string and runs the waits that block on
 * them. A wait registers with the source when it is built and leaves it when destroyed; in
 * between, next() blocks for a notification that counts and hands over to pause() for the settling
 * time. Waits share one watch, opened on demand and replaced after a failure. The source's mutex
 * guards the wait list, the pending cancellation and the watch pointer, but is not held while a
 * wait blocks, so cancel() can get in.
 */
#include "device/device_events.h"

#include <algorithm>

#include "device/device_manager.h"

namespace skf {

namespace {

bool contains(const std::string& lowered_path, const std::string& text) {
  // An empty text is found at position 0 of any string, so without this test an empty field would
  // match every path.
  return !text.empty() && lowered_path.find(text) != std::string::npos;
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

device_message classify_device_change(const std::string& path, platform::device_change::kind change,
                                      const std::string& enumeration) {
  enum_fields f = split_enumeration_string(enumeration);
  if (f.count < 3) return device_message::none;
  const bool arrival = change == platform::device_change::kind::arrival;
  const device_message hit = arrival ? device_message::arrival : device_message::removal;
  if (f.second == "*" || f.hid_list == "*") return hit;
  const std::string lowered = lower_ascii(path);
  // Only the path is lowered; the fields are compared as the split returned them, so an upper-case
  // letter in one cannot match here.
  if (contains(lowered, f.family) || contains(lowered, f.second)) return hit;
  if (arrival && winhid_discover::matches(path, winhid_discover::alternatives(f.second)))
    return hit;
  if (winhid_discover::matches(path, winhid_discover::alternatives(f.hid_list))) return hit;
  return device_message::none;
}

// ---------------------------------------------------------------------------

event_wait::event_wait(device_event_source& source)
    : source_(source), wake_(platform::make_wake_signal()) {
  // Registers last, once wake_ exists: enter() may have to set it at once for a pending
  // cancellation.
  source_.enter(this);
}

event_wait::~event_wait() { source_.leave(this); }

bool event_wait::cancelled() const {
  std::lock_guard<std::mutex> hold(source_.mutex_);
  return cancel_seen_;
}

namespace {

// Adds what a batch of notifications means to *why; true when any of them
// concerns the tokens.
bool absorb(const std::vector<platform::device_change>& changes, const std::string& enumeration,
            wake_reasons* why) {
  bool hit = false;
  // Goes through the whole batch even after a hit, so that *why can end up with both arrival and
  // removal.
  for (const platform::device_change& c : changes) {
    switch (c.from) {
      case platform::device_change::source::lost:
      case platform::device_change::source::volume:
        // A volume says nothing about whose it is, and lost notifications
        // may have been anything: the rescan tells what changed.
        why->removal = hit = true;
        break;
      case platform::device_change::source::interface_path:
        switch (classify_device_change(c.path, c.change, enumeration)) {
          case device_message::arrival:
            why->arrival = hit = true;
            break;
          case device_message::removal:
            why->removal = hit = true;
            break;
          case device_message::none:
            break;
        }
        break;
    }
  }
  return hit;
}

}  // namespace

event_outcome event_wait::next(const std::string& enumeration, wake_reasons* why) {
  // Holding a shared reference keeps the watch alive while this thread blocks on it, even if
  // another thread discards or replaces it.
  std::shared_ptr<platform::device_watch> watch = source_.watch();
  if (!wake_ || !watch) return event_outcome::failed;
  std::vector<platform::device_change> changes;
  for (;;) {
    changes.clear();
    platform::watch_status st = watch->wait(*wake_, platform::wait_forever, &changes);
    if (st == platform::watch_status::woken) return event_outcome::cancelled;
    if (st == platform::watch_status::failed) {
      source_.discard(watch);
      return event_outcome::failed;
    }
    if (absorb(changes, enumeration, why)) break;
  }
  // A cancellation or failure during the settling time decides the result, although *why already
  // holds the reasons found above.
  return pause(device_event_source::settle_ms, enumeration, why);
}

event_outcome event_wait::pause(uint32_t ms, const std::string& enumeration, wake_reasons* why) {
  std::shared_ptr<platform::device_watch> watch = source_.watch();
  if (!wake_ || !watch) return event_outcome::failed;
  std::vector<platform::device_change> changes;
  // The end is fixed up front, so notifications do not extend it: with ms 200 from 1000, one
  // arriving at 1150 leaves a wait of 50. Reading the clock once per round keeps end - now above
  // zero.
  const uint64_t end = platform::monotonic_ms() + ms;
  for (uint64_t now = platform::monotonic_ms(); now < end; now = platform::monotonic_ms()) {
    changes.clear();
    platform::watch_status st = watch->wait(*wake_, static_cast<uint32_t>(end - now), &changes);
    if (st == platform::watch_status::woken) return event_outcome::cancelled;
    if (st == platform::watch_status::failed) {
      source_.discard(watch);
      return event_outcome::failed;
    }
    absorb(changes, enumeration, why);
  }
  return event_outcome::notified;
}

// ---------------------------------------------------------------------------

void device_event_source::enter(event_wait* w) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (cancel_pending_) {
    // Cleared even when too old, so one post ends at most one later wait. Posted at 5000, it
    // cancels a wait starting at 6000 but not one at 6001.
    cancel_pending_ = false;
    if (clock_() - cancel_posted_ <= pending_cancel_ms) {
      w->cancel_seen_ = true;
      if (w->wake_) w->wake_->set();
    }
  }
  waits_.push_back(w);
}

void device_event_source::leave(event_wait* w) {
  std::lock_guard<std::mutex> hold(mutex_);
  waits_.erase(std::remove(waits_.begin(), waits_.end(), w), waits_.end());
  // A cancellation that came while the wait was already returning an event
  // is meant for the caller's next wait.
  if (w->cancel_seen_ && !w->cancel_taken_ && !cancel_pending_) {
    cancel_pending_ = true;
    // The time window restarts here, not at the original cancel(). If several waits leave this
    // way, they share one pending cancellation.
    cancel_posted_ = clock_();
  }
}

void device_event_source::cancel() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (waits_.empty()) {
    cancel_pending_ = true;
    cancel_posted_ = clock_();
    return;
  }
  for (event_wait* w : waits_) {
    w->cancel_seen_ = true;
    if (w->wake_) w->wake_->set();
  }
}

bool device_event_source::open() { return watch() != nullptr; }

std::shared_ptr<platform::device_watch> device_event_source::watch() {
  std::lock_guard<std::mutex> hold(mutex_);
  // A factory that returns null leaves watch_ empty, so the next call tries again.
  if (!watch_ && factory_) watch_ = factory_();
  return watch_;
}

void device_event_source::discard(const std::shared_ptr<platform::device_watch>& broken) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Two waits can fail on the same watch; the comparison stops the slower one from dropping the
  // replacement opened meanwhile.
  if (watch_ == broken) watch_.reset();
}

void device_event_source::set_watch_factory(watch_factory factory) {
  std::lock_guard<std::mutex> hold(mutex_);
  factory_ = factory;
  watch_.reset();
}

device_event_source& device_events() {
  static device_event_source source;
  return source;
}

}  // namespace skf
