// Device events: waiting for tokens to be plugged in or pulled out, and
// ending such a wait from another thread.
//
// The wait blocks without the API mutex, so other calls go on meanwhile; it
// takes the mutex only to rescan the devices and name them. What a rescan
// finds decides the report: new devices are an insertion, devices gone a
// removal. When one rescan finds both, the removal is reported and the
// insertion is held for the next wait; a report that does not fit the
// caller's buffer is held the same way, so no event is lost.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apdu/command_channel.h"
#include "api/device_listing.h"
#include "api/export.h"
#include "device/device_events.h"

namespace skf {

namespace {

// The name list: names one after another, each NUL-terminated, at most
// this many bytes with the closing NUL of the whole list.
constexpr size_t list_room = 2048;
// Rescans after an arrival whose device could not be opened yet.
constexpr int unsettled_retries = 5;

struct event_report {
  ULONG event = 0;
  std::vector<char> names;  // without the list's closing NUL
};

// A report not yet delivered; under the API mutex.
std::optional<event_report> held_report;

// The names of the devices that are gone, then those devices dropped from
// the manager. A name that does not fit the list whole is left out.
size_t collect_removed_names(char* out, size_t room) {
  command_channel& ch = channel();
  size_t written = 0;
  std::string name;
  for (device_base* d = ch.first_device(device_gone, &name); d != nullptr;
       d = ch.next_device(device_gone, &name)) {
    if (name.empty() || written + name.size() + 1 > room) continue;
    memcpy(out + written, name.data(), name.size());
    out[written + name.size()] = '\0';
    written += name.size() + 1;
  }
  ch.purge();
  return written;
}

event_report make_report(ULONG event, const std::vector<char>& list, size_t length) {
  return {event,
          std::vector<char>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(length))};
}

// Rescans after a notification and says what changed (an empty list: nothing
// to report). *unsettled: a token arrived but some device found could not be
// made an object yet (a node whose access rights are not set up yet); with
// `may_retry` nothing is reported then, so that the caller rescans shortly.
event_report scan_for_report(const wake_reasons& why, bool may_retry, bool* unsettled) {
  int gone = 0, fresh = 0;
  int found = channel().mgr().rescan(&gone, &fresh, state().enumeration_string);
  const int held = static_cast<int>(channel().mgr().device_count()) - gone;
  *unsettled = why.arrival && found > held;
  // Room is kept for the list's closing NUL.
  std::vector<char> added(list_room, '\0'), removed(list_room, '\0');
  size_t n_added = fresh > 0 ? list_devices(device_new, added.data(), list_room - 1) : 0;
  size_t n_removed = gone > 0 ? collect_removed_names(removed.data(), list_room - 1) : 0;
  if (n_removed > 0) {
    if (n_added > 0) held_report = make_report(SKF_DEV_EVENT_INSERTED, added, n_added);
    return make_report(SKF_DEV_EVENT_REMOVED, removed, n_removed);
  }
  if (n_added > 0) return make_report(SKF_DEV_EVENT_INSERTED, added, n_added);
  // A token of the family arrived but no device is new: it came back before
  // its old object was dropped. Every device is reported.
  if (why.arrival && fresh == 0) {
    if (*unsettled && may_retry) return {};
    size_t n = list_devices(device_initial, added.data(), list_room - 1);
    return make_report(SKF_DEV_EVENT_INSERTED, added, n);
  }
  return {};
}

// The first wait of a process (or one after every device was dropped) takes
// the devices already there as its starting point; they are not reported.
void take_starting_point() {
  command_channel& ch = channel();
  if (ch.first_device(device_initial) != nullptr) return;
  int gone = 0, fresh = 0;
  ch.rescan(&gone, &fresh, state().enumeration_string);
  if (fresh > 0) {
    std::vector<char> scratch(list_room, '\0');
    list_devices(device_new, scratch.data(), scratch.size() - 1);
  }
}

// The list with its closing NUL through the output rule; a report that does
// not fit is held for the next wait.
ULONG deliver(event_report report, LPSTR out, ULONG* out_len, ULONG* event) {
  *event = report.event;
  report.names.push_back('\0');
  ULONG r = put_output(report.names.data(), report.names.size(), reinterpret_cast<BYTE*>(out),
                       out_len, size_query::refused);
  if (r == SAR_BUFFER_TOO_SMALL) {
    report.names.pop_back();
    held_report = std::move(report);
  }
  return r;
}

}  // namespace

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen,
                                             ULONG* pulEvent) {
  return api_call_without_lock([&]() -> ULONG {
    if (szDevName == nullptr || pulDevNameLen == nullptr || pulEvent == nullptr)
      return SAR_INVALIDPARAMERR;
    event_wait wait(device_events());
    if (!wait.ready()) return SAR_FAIL;
    std::string enumeration;
    ULONG r = api_call([&]() -> ULONG {
      // The whole enumeration string: the notifications are sorted by it.
      enumeration = state().enumeration_string;
      // The notifications are open before the starting point is taken, so
      // that nothing in between is missed; a wait that is cancelled at once
      // has opened them too.
      if (!device_events().open()) return SAR_FAIL;
      take_starting_point();
      return SAR_OK;
    });
    if (r != SAR_OK) return r;
    if (wait.cancelled()) {
      wait.take_cancel();
      return SAR_NOT_EVENTERR;
    }
    event_report report;
    api_call([&]() -> ULONG {
      if (held_report) report = std::move(*held_report);
      held_report.reset();
      return SAR_OK;
    });
    wake_reasons why;
    // Rescans still to come for a token that arrived but could not be opened
    // yet (0: wait for the next notification).
    int retries_left = 0;
    while (report.names.empty()) {
      if (retries_left == 0) why = {};
      event_outcome o = retries_left > 0
                            ? wait.pause(device_event_source::settle_ms, enumeration, &why)
                            : wait.next(enumeration, &why);
      if (o == event_outcome::cancelled) {
        wait.take_cancel();
        return SAR_NOT_EVENTERR;
      }
      if (o == event_outcome::failed) return SAR_FAIL;
      bool unsettled = false;
      r = api_call([&]() -> ULONG {
        // The last rescan reports what there is.
        report = scan_for_report(why, retries_left != 1, &unsettled);
        return SAR_OK;
      });
      if (r != SAR_OK) return r;
      if (report.names.empty() && unsettled)
        retries_left = retries_left > 0 ? retries_left - 1 : unsettled_retries;
      else
        retries_left = 0;
    }
    return api_call(
        [&]() -> ULONG { return deliver(std::move(report), szDevName, pulDevNameLen, pulEvent); });
  });
}

SKF_EXPORT ULONG SKF_API SKF_CancelWaitForDevEvent() {
  return api_call_without_lock([]() -> ULONG {
    device_events().cancel();
    return SAR_OK;
  });
}
