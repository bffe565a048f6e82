/*
 * Turns an enumeration string into device paths and keeps a list of device objects in step with
 * them. A scan splits the text, asks the HID enumerator and then the mass-storage or the pipe one,
 * marks the listed objects present or gone, and creates objects for unknown paths. Gone objects
 * stay listed until purge() or remove() deletes them, and raw pointers handed out earlier dangle
 * from then on. Nothing here locks the list, so callers have to serialise their calls.
 */
#include "device/device_manager.h"

#include <algorithm>
#include <cstring>

#include "device/device_winrpc.h"
#include "platform/platform.h"

namespace skf {

namespace {
// Works on ASCII letters only, independent of the locale; other bytes pass unchanged.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string trim_leading_blanks(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}
}  // namespace

enum_fields split_enumeration_string(const std::string& text) {
  enum_fields f;
  std::vector<std::string> pieces;
  size_t start = 0;
  // Empty pieces are dropped, so later fields move up: "a,,b" gives family "a", second "b" and
  // count 2. Scanning stops at the third piece, so in "a,b,c,d" the "d" is ignored.
  while (start <= text.size() && pieces.size() < 3) {
    size_t comma = text.find(',', start);
    std::string piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  f.count = static_cast<int>(pieces.size());
  // With two pieces the blanks stay: "a, b" keeps " b". With three, a piece made only of blanks
  // becomes empty yet still counts, which is why enumerate_found() tests the fields for emptiness
  // besides the count.
  if (pieces.size() == 3) {
    for (auto& p : pieces) p = trim_leading_blanks(p);
  }
  if (pieces.size() > 0) f.family = pieces[0];
  if (pieces.size() > 1) f.second = pieces[1];
  if (pieces.size() > 2) f.hid_list = pieces[2];
  return f;
}

std::vector<std::string> winhid_discover::alternatives(const std::string& match_list) {
  std::vector<std::string> alts;
  size_t start = 0;
  while (start <= match_list.size() && alts.size() < max_alternatives) {
    size_t bar = match_list.find('|', start);
    std::string piece =
        match_list.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
    if (!piece.empty()) alts.push_back(piece.substr(0, max_path_length));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return alts;
}

bool winhid_discover::matches(const std::string& path, const std::vector<std::string>& alts) {
  // The path is lowered, the alternatives are not: an alternative written in
  // capitals never matches.
  std::string lowered = lower_ascii(path.substr(0, 260));
  return std::any_of(alts.begin(), alts.end(),
                     [&](const std::string& a) { return lowered.find(a) != std::string::npos; });
}

int winhid_discover::enumerate(const std::string& match_list, std::vector<std::string>& out,
                               size_t room) {
  std::vector<std::string> alts = alternatives(match_list);
  if (alts.empty() || room == 0) return 0;
  int added = 0;
  for (const std::string& path : platform::hid_enumerate(256)) {
    // Room limits what this call adds, whatever out already holds.
    if (static_cast<size_t>(added) >= room) break;
    if (path.size() > max_path_length) continue;  // would not fit an entry whole
    if (matches(path, alts)) {
      out.push_back(path);
      ++added;
    }
  }
  return added;
}

int windevice_discover::enumerate(const std::string& family, std::vector<std::string>& out,
                                  size_t room) {
  if (family.empty() || room == 0) return 0;
  int added = 0;
  for (const std::string& path : platform::scsi_enumerate(256)) {
    if (static_cast<size_t>(added) >= room) break;
    std::string lowered = lower_ascii(path);
    if (lowered.size() > max_path_length) continue;  // would not fit an entry whole
    if (lowered.find(family) == std::string::npos) continue;
    // The lowered text is handed out, so an interface yields the same path whatever letter case
    // the system reports.
    out.push_back(lowered);
    ++added;
  }
  return added;
}
int winrpc_discover::enumerate(const std::string& family, std::vector<std::string>& out,
                               size_t room) {
  if (room == 0) return 0;
  auto m = std::make_unique<rpc::enumerate_message>();
  rpc::start(m->head, rpc::op::enumerate);
  // A longer family is cut to the field, and no terminator is written.
  memcpy(m->family, family.data(), std::min(family.size(), rpc::family_room));
  if (!rpc::call(m.get(), sizeof *m)) return 0;
  // The reply is read from the same message object that carried the request.
  return rpc::parse_paths(*m, out, room);
}

device_manager::device_manager()
    : hid_(std::make_unique<winhid_discover>()),
      scsi_(std::make_unique<windevice_discover>()),
      pipe_(std::make_unique<winrpc_discover>()) {}

device_manager::~device_manager() = default;

void device_manager::set_enumerators(std::unique_ptr<device_discover> hid,
                                     std::unique_ptr<device_discover> scsi,
                                     std::unique_ptr<device_discover> pipe) {
  hid_ = std::move(hid);
  scsi_ = std::move(scsi);
  pipe_ = std::move(pipe);
}

// Room is the limit for the whole of out here: with room 32 and 30 entries already present, at
// most 2 are asked for.
int device_manager::enumerate(const std::string& text, std::vector<std::string>& out, size_t room) {
  std::vector<found_device> found;
  int n = enumerate_found(text, found, room > out.size() ? room - out.size() : 0);
  for (auto& f : found) out.push_back(std::move(f.path));
  return n;
}

int device_manager::enumerate_found(const std::string& text, std::vector<found_device>& out,
                                    size_t room) {
  enum_fields f = split_enumeration_string(text.substr(0, 1023));
  if (f.count < 2) return 0;
  std::vector<std::string> paths;
  // Tags the collected paths with their enumerator's kind and empties the scratch list, so the
  // next enumerator's paths get only their own kind.
  auto take = [&](transport_kind kind) {
    for (auto& p : paths) out.push_back({std::move(p), kind});
    paths.clear();
  };
  // A process in pipe mode opens no device itself: the I/O service lists
  // the HID tokens too, so the HID enumerator is skipped then.
  auto ask_pipe_mode = [&] {
    int sandboxed = 0;
    // A negative result leaves the mode of the previous scan in force.
    if (pipe_query_ && pipe_query_(&sandboxed) >= 0) pipe_mode_ = sandboxed ? 1 : 0;
  };
  ask_pipe_mode();
  int hid_count = 0;
  if (!f.hid_list.empty() && hid_ && !pipe_mode_)
    hid_count = std::max(0, hid_->enumerate(f.hid_list, paths, room));
  take(transport_kind::hid);
  if (f.family.empty()) return hid_count;
  // Starting from an empty out, room 32 and 5 HID paths leave 27 for the second enumerator.
  size_t left = room > out.size() ? room - out.size() : 0;
  int more = 0;
  device_discover* second = pipe_mode_ ? pipe_.get() : scsi_.get();
  // The base class enumerate() returns -1; clamping it keeps a failing enumerator from lowering
  // the other one's count.
  if (second && left > 0) more = std::max(0, second->enumerate(f.family, paths, left));
  take(pipe_mode_ ? transport_kind::pipe : transport_kind::scsi);
  return hid_count + more;
}

int device_manager::rescan(int* gone, int* fresh, const std::string& text) {
  // The scan text has always been 256 bytes: a longer string is cut there.
  scan_text_ = text.substr(0, 255);
  std::vector<found_device> paths;
  int found = enumerate_found(scan_text_, paths, max_scan_paths);
  if (found < 0) found = 0;
  if (paths.size() > max_scan_paths) paths.resize(max_scan_paths);
  int n_gone = 0, n_new = 0;
  // Existing objects are marked before new ones are appended; otherwise a fresh object would turn
  // from new to present within the same scan. A gone object whose path shows up again becomes
  // present and keeps its address.
  for (auto& dev : devices_) {
    bool seen = std::any_of(paths.begin(), paths.end(),
                            [&](const found_device& f) { return f.path == dev->path(); });
    if (seen) {
      dev->set_state(device_present);
    } else {
      dev->set_state(device_gone);
      ++n_gone;
    }
  }
  for (const found_device& f : paths) {
    // The search covers objects appended by this loop too, so a path listed twice gets one object,
    // provided the object reports the path it was made from.
    bool known = std::any_of(devices_.begin(), devices_.end(),
                             [&](const std::unique_ptr<device_base>& d) { return d->path() == f.path; });
    if (known) continue;
    std::unique_ptr<device_base> dev = factory_(f.path, f.kind);
    if (!dev) continue;  // found again at the next scan
    dev->set_state(device_new);
    devices_.push_back(std::move(dev));
    ++n_new;
  }
  if (gone) *gone = n_gone;
  if (fresh) *fresh = n_new;
  return found;
}

int device_manager::refresh(const std::string& text) {
  // This is the number of paths found, not of objects: gone objects remain in the list, and a path
  // whose object could not be made still counts.
  count_ = rescan(nullptr, nullptr, text);
  return count_;
}

int device_manager::purge() {
  devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                [](const std::unique_ptr<device_base>& d) {
                                  return d->state() == device_gone;
                                }),
                 devices_.end());
  return 0;
}

// The object joins the scanned list, so later scans mark it and purge() can delete it like the
// others. The manager owns it; the caller gets a borrowed pointer.
device_base* device_manager::attach(const std::string& name, intptr_t handle) {
  std::unique_ptr<device_base> dev = create_device_for_handle(name, handle);
  if (!dev) return nullptr;
  device_base* raw = dev.get();
  devices_.push_back(std::move(dev));
  return raw;
}

int device_manager::remove(device_base* device) {
  // Only addresses are compared, so a pointer to an object already deleted is not dereferenced and
  // gives 1. Erasing moves later objects down one index.
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [device](const std::unique_ptr<device_base>& d) { return d.get() == device; });
  if (device == nullptr || it == devices_.end()) return 1;
  devices_.erase(it);
  return 0;
}

device_base* device_manager::device_at(size_t index) const {
  // Both limits matter: after a refresh that found 3 paths, a purge may leave 2 objects, and index
  // 2 is then refused by the list size. A negative count is clamped first because the cast would
  // make it huge.
  if (index >= static_cast<size_t>(std::max(count_, 0)) || index >= devices_.size()) return nullptr;
  return devices_[index].get();
}

device_base* device_manager::first(device_base** cursor) const {
  device_base* d = devices_.empty() ? nullptr : devices_.front().get();
  if (cursor) *cursor = d;
  return d;
}

device_base* device_manager::next(device_base** cursor) const {
  // A cursor holding null starts from the front.
  if (cursor == nullptr || *cursor == nullptr) return first(cursor);
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [cursor](const std::unique_ptr<device_base>& d) { return d.get() == *cursor; });
  // At the end the cursor stays on the last device, so another call returns null again instead of
  // starting over. A cursor whose device was removed also ends the walk, so fetch the next device
  // before removing the current one.
  if (it == devices_.end() || ++it == devices_.end()) return nullptr;
  *cursor = it->get();
  return it->get();
}

bool device_manager::contains(const device_base* device, uint64_t uid) const {
  return std::any_of(devices_.begin(), devices_.end(), [&](const std::unique_ptr<device_base>& d) {
    // The caller's pointer is only compared, and uid() is read from the list's own object. The uid
    // tells a new object from a deleted one whose address it reuses.
    return d.get() == device && d->uid() == uid;
  });
}

bool device_manager::contains(const device_base* device) const {
  return std::any_of(devices_.begin(), devices_.end(),
                     [&](const std::unique_ptr<device_base>& d) { return d.get() == device; });
}

device_manager& manager() {
  // Created on the first call and destroyed at process exit, together with the devices it still
  // owns.
  static device_manager m;
  return m;
}

}  // namespace skf
