// The platform layer: every operating-system facility the library uses goes
// through this interface. src/platform/posix and src/platform/win32 implement
// it; no other part of the library includes an OS header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace skf::platform {

inline constexpr uint32_t wait_forever = 0xFFFFFFFFu;

// ---------------------------------------------------------------------------
// Threads and time

void sleep_ms(uint32_t ms);
// Gives up the rest of the time slice (a zero-length sleep).
void yield();
// An identity of the calling thread, unique among live threads of the process.
uint64_t thread_id();
// Monotonic milliseconds, for time-outs.
uint64_t monotonic_ms();

// ---------------------------------------------------------------------------
// Named mutex: a mutex shared by every process of the user that opens the same
// name. Recursive for its owning thread. When the owner ends without
// releasing, the next waiter acquires it (and is told so).
//
// Names are the library's own ("Global\z7gm_mutex", "Global\<device name>");
// the backend maps them deterministically onto a private object namespace, so
// no name can reach an object outside it.

enum class wait_result {
  acquired,   // the caller owns the mutex
  abandoned,  // the caller owns it; the previous owner died holding it
  timeout,    // not acquired within the time-out
  failed,     // not acquired; the wait itself failed
};

class named_mutex {
 public:
  virtual ~named_mutex() = default;
  // Waits up to timeout_ms (wait_forever: no limit).
  virtual wait_result wait(uint32_t timeout_ms) = 0;
  // Releases one level of ownership. Returns false when the caller is not the
  // owner (nothing changes then).
  virtual bool release() = 0;
};

// Opens the mutex of that name, creating it when it does not exist yet.
// Returns null when it can be neither opened nor created.
std::unique_ptr<named_mutex> open_named_mutex(const std::string& name);

// ---------------------------------------------------------------------------
// HID devices
//
// Paths are texts that the enumeration gives and the open accepts back. They
// contain "hid" and the device's "vid_xxxx&pid_yyyy" text (lower-case hex),
// so that the library's match list finds them.

struct hid_caps {
  int output_report_length = 0;   // including the report ID byte
  int input_report_length = 0;
  int feature_report_length = 0;
};

// Results of HID I/O.
enum class io_result { ok, timeout, failed };

class hid_device {
 public:
  virtual ~hid_device() = default;
  // Discards all queued input reports. False when the device is unusable.
  virtual bool flush_input() = 0;
  // Writes one output report (byte 0 the report ID, 0 for devices without
  // report IDs).
  virtual io_result write_report(const uint8_t* report, size_t length, uint32_t timeout_ms) = 0;
  // Reads one input report into buffer (byte 0 the report ID); *got receives
  // its length (at most capacity).
  virtual io_result read_report(uint8_t* buffer, size_t capacity, size_t* got,
                                uint32_t timeout_ms) = 0;
  // Reads one feature report. buffer[0] holds the report ID on entry; *got
  // receives the length (at most capacity). The call is bounded by
  // timeout_ms where the OS call allows it; Linux hidraw cannot (the kernel
  // bounds its feature and write calls by its own USB transfer time-out,
  // 5 s for usbhid). On the virtual bus every call honours timeout_ms.
  virtual io_result get_feature(uint8_t* buffer, size_t capacity, size_t* got,
                                uint32_t timeout_ms) = 0;
};

// Paths of the present HID devices, in a stable order. Never more than
// max_paths.
std::vector<std::string> hid_enumerate(size_t max_paths);
// Capability query of one path: 0 on success; -1 when the path cannot be
// opened; -2 when its report lengths cannot be read (caps then zero).
int hid_query_caps(const std::string& path, hid_caps* caps);
// Opens a path for reading and writing. Null on failure.
std::unique_ptr<hid_device> hid_open(const std::string& path);
// Wraps a device that the application opened itself (an OS handle: a file
// descriptor on POSIX). The handle is not closed when the object goes.
std::unique_ptr<hid_device> hid_adopt(intptr_t os_handle);

// ---------------------------------------------------------------------------
// SCSI pass-through to mass-storage tokens (their CD-ROM device)
//
// Paths are texts that the enumeration gives and the open accepts back. They
// contain "usbstor", the device's vendor and product strings and its USB
// "vid_xxxx&pid_yyyy" text, and they are unchanged by lowering ASCII
// capitals (the enumerator stores them lower-cased).

enum class scsi_direction { none, to_device, from_device };

// One command: the CDB, the data phase and the time-out of the request.
struct scsi_request {
  static constexpr size_t max_cdb = 16;
  uint8_t cdb[max_cdb] = {};
  size_t cdb_length = 12;
  scsi_direction direction = scsi_direction::none;
  uint8_t* data = nullptr;  // to_device: the bytes sent; from_device: the room
  size_t data_length = 0;   // bytes to move
  uint32_t timeout_ms = 120000;
};

// What the device said: its SCSI status (0 good, 2 check condition, ...),
// the bytes actually moved and the sense data of a check condition.
struct scsi_outcome {
  static constexpr size_t sense_room = 32;
  uint8_t status = 0;
  size_t moved = 0;
  uint8_t sense[sense_room] = {};
  size_t sense_length = 0;
};

class scsi_device {
 public:
  virtual ~scsi_device() = default;
  // Runs one request to its end: ok when the device completed it (whatever
  // its SCSI status, which the outcome holds), timeout when it did not
  // complete within the request's time-out (it is then aborted), failed
  // when it could not be issued or the transport broke. Never returns with
  // the request still outstanding.
  virtual io_result execute(const scsi_request& request, scsi_outcome* outcome) = 0;
};

// Paths of the present mass-storage tokens' CD-ROM devices, in a stable
// order. Never more than max_paths.
std::vector<std::string> scsi_enumerate(size_t max_paths);
// Opens a path for pass-through. Null on failure.
std::unique_ptr<scsi_device> scsi_open(const std::string& path);
// Wraps a device that the application opened itself; the handle is not
// closed when the object goes. Null when the handle is not such a device.
std::unique_ptr<scsi_device> scsi_adopt(intptr_t os_handle);


// Device-change notifications
//
// A wake signal ends a blocking wait from any thread: once set it stays set.

class wake_signal {
 public:
  virtual ~wake_signal() = default;
  virtual void set() = 0;
  virtual bool is_set() const = 0;
  // Waits up to timeout_ms for the signal; true when it is set.
  virtual bool wait(uint32_t timeout_ms) = 0;
};
// Null when the OS refuses one.
std::unique_ptr<wake_signal> make_wake_signal();

struct device_change {
  enum class kind { arrival, removal };
  enum class source {
    interface_path,  // a device interface: `path` is a path as the enumeration gives it
    volume,          // a storage volume (or SCSI node) came or went; no path
    lost,            // notifications were dropped (queue overflow): anything may have changed
  };
  kind change = kind::arrival;
  source from = source::interface_path;
  std::string path;
};

enum class watch_status {
  changes,   // at least one change appended
  woken,     // the wake signal is set
  timeout,   // nothing within the time-out
  failed,    // the notifications cannot be read any more
};

// The OS's device-change notifications for the devices the enumeration can
// list (on Linux: kernel uevents of hidraw, block and SCSI generic nodes, and
// the virtual bus directory). Notifications queue from the moment the watch
// is opened, so nothing that happens between two waits is lost. Several
// threads may wait at once; each notification goes to one of them.
class device_watch {
 public:
  virtual ~device_watch() = default;
  // Blocks until a notification arrives, `wake` is set (checked first) or
  // timeout_ms passes. Appends every notification queued at that moment, so
  // a burst arrives as one batch.
  virtual watch_status wait(wake_signal& wake, uint32_t timeout_ms,
                            std::vector<device_change>* out) = 0;
};
// Null when no notification source can be set up.
std::unique_ptr<device_watch> open_device_watch();

// ---------------------------------------------------------------------------
// The I/O service: a separate program that reaches tokens for processes that
// cannot open devices themselves (pipe mode).
//
// On Linux a process is in pipe mode when it runs inside a Flatpak or Snap
// sandbox, or when the service socket is named by $SKF_IOSVC. The service
// listens on the socket $SKF_IOSVC names, else on default_iosvc_socket.

inline constexpr char default_iosvc_socket[] = "/run/skf-iosvc/iosvc.sock";

// The pipe-mode query: 0 (success) with *pipe_mode 1 when the process must
// reach tokens through the service, 0 when it reaches them itself. A
// negative status when the platform cannot tell (*pipe_mode unchanged).
int query_pipe_mode(int* pipe_mode);
// Test seam and the service's own setting: automatic (the rule above), or
// pipe mode forced on or off for the whole process.
enum class pipe_mode_setting { automatic, on, off };
void set_pipe_mode_setting(pipe_mode_setting setting);
// The socket the service is reached on: $SKF_IOSVC when set, else the
// default.
std::string iosvc_socket_path();
// One exchange with the service on a fresh connection: the `length` bytes
// of `message` go out, and the reply, exactly `length` bytes, replaces them.
// False when no service answers within timeout_ms, or the reply is short
// (the message's contents are then unspecified).
bool call_iosvc(uint8_t* message, size_t length, uint32_t timeout_ms);

}  // namespace skf::platform
