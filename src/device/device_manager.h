// Finding devices: the enumerators turn the enumeration string into device
// paths; the manager keeps one device object per path and marks each present,
// new or gone after every scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device_base.h"
#include "device/device_factory.h"
#include "device/device_winrpc.h"

namespace skf {

// The enumeration string split into its fields: family, a second field that
// must be present, and the HID match list.
struct enum_fields {
  int count = 0;
  std::string family;
  std::string second;
  std::string hid_list;
};
enum_fields split_enumeration_string(const std::string& text);

class device_discover {
 public:
  virtual ~device_discover() = default;
  // Appends the paths of matching present devices to out, never making it
  // longer than room entries; returns how many it added.
  virtual int enumerate(const std::string& text, std::vector<std::string>& out, size_t room) {
    (void)text; (void)out; (void)room;
    return -1;
  }
};

// HID tokens: paths whose lower-cased text contains one of the alternatives of
// the match list ("vid_xxxx&pid_yyyy|...").
class winhid_discover : public device_discover {
 public:
  static constexpr size_t max_alternatives = 16;
  int enumerate(const std::string& match_list, std::vector<std::string>& out, size_t room) override;
  // The alternatives of a match list: split at '|', empty pieces skipped, at
  // most 16 (the rest ignored), each at most 255 characters.
  static std::vector<std::string> alternatives(const std::string& match_list);
  // Which alternative (if any) a platform path matches.
  static bool matches(const std::string& path, const std::vector<std::string>& alternatives);
};

// Mass-storage tokens: the CD-ROM interfaces whose lower-cased path
// contains the family text. Paths are stored lower-cased.
class windevice_discover : public device_discover {
 public:
  int enumerate(const std::string& family, std::vector<std::string>& out, size_t room) override;
};
// Tokens behind the I/O service: the paths the service lists for the family
// text (its first 32 characters). 0 when no service answers; at most the 8
// entries a reply holds.
class winrpc_discover : public device_discover {
 public:
  int enumerate(const std::string& family, std::vector<std::string>& out, size_t room) override;
};

// Creates the transport object for a new path of the kind its enumerator
// gave; replaceable for tests.
using device_factory = std::unique_ptr<device_base> (*)(const std::string& path, transport_kind kind);

class device_manager : public device_discover {
 public:
  device_manager();
  ~device_manager() override;

  // All paths of present devices for the enumeration string (at most 32).
  int enumerate(const std::string& text, std::vector<std::string>& out, size_t room) override;
  // The same with the kind of each path: the kind of the enumerator that
  // found it (HID list: hid; family field: scsi, or pipe in pipe mode).
  int enumerate_found(const std::string& text, std::vector<found_device>& out, size_t room);
  int refresh(const std::string& text);
  int rescan(int* gone, int* fresh, const std::string& text);
  int purge();
  device_base* attach(const std::string& name, intptr_t handle);
  int remove(device_base* device);

  device_base* device_at(size_t index) const;
  size_t device_count() const { return devices_.size(); }
  int count() const { return count_; }
  // Iteration; the cursor names the device last returned.
  device_base* first(device_base** cursor) const;
  device_base* next(device_base** cursor) const;
  // True when the object is one of the list's entries (compared by address
  // and identity).
  bool contains(const device_base* device, uint64_t uid) const;
  bool contains(const device_base* device) const;

  int pipe_mode() const { return pipe_mode_; }

  // Test seams: the enumerators and the transport factory.
  void set_enumerators(std::unique_ptr<device_discover> hid, std::unique_ptr<device_discover> scsi,
                       std::unique_ptr<device_discover> pipe);
  void set_factory(device_factory factory) { factory_ = factory; }
  // Appends a device object directly (tests).
  device_base* adopt(std::unique_ptr<device_base> device) {
    devices_.push_back(std::move(device));
    return devices_.back().get();
  }
  using pipe_query = int (*)(int* sandboxed);
  void set_pipe_query(pipe_query q) { pipe_query_ = q; }

 private:
  std::vector<std::unique_ptr<device_base>> devices_;
  int count_ = 0;
  std::string scan_text_;
  int pipe_mode_ = 0;
  std::unique_ptr<device_discover> hid_;
  std::unique_ptr<device_discover> scsi_;
  std::unique_ptr<device_discover> pipe_;
  device_factory factory_ = &create_device_for_path;
  pipe_query pipe_query_ = &cached_pipe_mode_query;
};

device_manager& manager();

}  // namespace skf
