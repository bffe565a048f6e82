// The fingerprint sensor: enrolment, verification, test and query captures,
// per-finger descriptors and container bindings, retry counters, the locked
// and disabled states, and clean-up ("FING" section).
//
// Records: per application and PIN type (0 administrator, 1 user) up to 16
// fingers, each in a slot numbered 0 to 15 (the "value" of the commands),
// holding the finger that was enrolled there, a 16-byte descriptor, a
// container ID (0: none) and a byte the host sets with it. Each record set
// has a retry counter and an enabled flag; the application has the number
// of presses an enrolment takes. "CreateFingerPrintRecord" sets them:
// value1 the tries (1 to 15), value2 the presses (1 to 15); value3 and
// value4 are kept unused. Without it: 5 tries, 3 presses.
//
// Captures take a touch from the sensor (token::take_finger, driven from
// outside). A command that needs a capture answers 0x6F0D ("not ready")
// while no touch waits; start commands (P1 1) open an operation without one.
// Every command but "GetFingerPrintInfo"/"GetFingerDescriptor" needs the
// application open (0x6A88).
#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "vtoken/app_model.h"
#include "vtoken/dispatcher.h"
#include "vtoken/status.h"
#include "vtoken/store.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr const char* tag = "FING";
constexpr size_t slots = 16;
constexpr size_t descriptor_size = 16;
constexpr uint8_t default_tries = 5;
constexpr uint8_t default_presses = 3;
constexpr uint8_t max_count = 15;
constexpr uint8_t any_slot = 0xFF;
constexpr uint8_t no_match = 0xFF;

namespace fsw {
constexpr uint16_t not_ready = 0x6F0D;
constexpr uint16_t press_again = 0x6F01;    // not the finger of the earlier presses
constexpr uint16_t step_accepted = 0x6F08;  // | presses so far << 4
}  // namespace fsw

struct finger_record {
  uint8_t finger = 0;
  bytes descriptor = bytes(descriptor_size, 0);
  uint16_t container_id = 0;
  uint8_t value2 = 0;
};

struct record_set {
  std::map<uint8_t, finger_record> fingers;  // by slot
  uint8_t max_tries = default_tries;
  uint8_t tries_left = default_tries;
  bool enabled = true;
};

struct app_fingers {
  std::array<record_set, 2> by_type;
  uint8_t presses = default_presses;
};

enum class op_kind { none, enrol, verify };

struct finger_state : family_state {
  std::map<uint16_t, app_fingers> apps;
  // The running operation (memory only).
  op_kind op = op_kind::none;
  uint16_t op_app = 0;
  uint8_t op_type = 0;
  uint8_t op_slot = 0;
  uint8_t op_presses = 0;
  uint8_t op_finger = 0;

  void end_op() { op = op_kind::none; }

  uint16_t version() const override { return 1; }
  void save(store_writer& w) const override {
    w.u32(static_cast<uint32_t>(apps.size()));
    for (const auto& [id, a] : apps) {
      w.u16(id);
      w.u8(a.presses);
      for (const record_set& s : a.by_type) {
        w.u8(s.max_tries);
        w.u8(s.tries_left);
        w.u8(s.enabled ? 1 : 0);
        w.u32(static_cast<uint32_t>(s.fingers.size()));
        for (const auto& [slot, f] : s.fingers) {
          w.u8(slot);
          w.u8(f.finger);
          w.blob(f.descriptor);
          w.u16(f.container_id);
          w.u8(f.value2);
        }
      }
    }
  }
  void load(store_reader& r, uint16_t v) override {
    if (v != 1) r.fail("unknown version");
    uint32_t n = r.u32();
    if (n > 0x10000) r.fail("too many applications");
    for (uint32_t i = 0; i < n; ++i) {
      app_fingers& a = apps[r.u16()];
      a.presses = r.u8();
      for (record_set& s : a.by_type) {
        s.max_tries = r.u8();
        s.tries_left = r.u8();
        s.enabled = r.u8() != 0;
        if (s.max_tries == 0 || s.max_tries > max_count || s.tries_left > s.max_tries)
          r.fail("bad retry count");
        uint32_t m = r.u32();
        if (m > slots) r.fail("too many fingers");
        for (uint32_t k = 0; k < m; ++k) {
          uint8_t slot = r.u8();
          if (slot >= slots) r.fail("bad slot");
          finger_record& f = s.fingers[slot];
          f.finger = r.u8();
          f.descriptor = r.blob(descriptor_size);
          if (f.descriptor.size() != descriptor_size) r.fail("bad descriptor");
          f.container_id = r.u16();
          f.value2 = r.u8();
        }
      }
    }
  }
};

finger_state& fstate(token& t) { return t.state<finger_state>(tag); }

// The application ID at the start of the data when the application is open
// and the data has `length` bytes (0: at least 2).
application_record* app_of(token& t, const command& c, response& r, size_t length) {
  if (length != 0 ? c.data.size() != length : c.data.size() < 2) {
    r.fail(sw::wrong_length);
    return nullptr;
  }
  application_record* a = apps::find_open(t, get_be16(c.data.data()));
  if (a == nullptr) r.fail(app_sw::app_not_found);
  return a;
}

bool logged_in_as(token& t, uint16_t app, uint8_t type) {
  app_security s = apps::security(t, app);
  return type == 0 ? s.admin : s.user;
}

// Saves the records (an operation running ends if the write fails).
void save(token& t) { apps::commit(t); }

// Which enrolled fingers a verification accepts.
struct finger_filter {
  std::optional<std::vector<uint8_t>> slots;  // none: every slot
  std::optional<uint16_t> container;
};

std::optional<uint8_t> match(const record_set& s, int finger, const finger_filter& f) {
  if (finger < 0) return std::nullopt;
  for (const auto& [slot, rec] : s.fingers) {
    if (rec.finger != finger) continue;
    if (f.slots && std::find(f.slots->begin(), f.slots->end(), slot) == f.slots->end()) continue;
    if (f.container && rec.container_id != *f.container) continue;
    return slot;
  }
  return std::nullopt;
}

// --- commands ------------------------------------------------------------

void create_record(token& t, const command& c, response& r) {
  if (c.p1 > 1 || (c.p1 == 0 && c.p2 != 0) || c.p2 > 1) return r.fail(sw::wrong_p1p2);
  application_record* a = app_of(t, c, r, 6);
  if (a == nullptr) return;
  if (!logged_in_as(t, a->id, 0)) return r.fail(app_sw::not_logged_in);
  const uint8_t tries = c.data[2], presses = c.data[3];
  if (tries == 0 || tries > max_count || presses == 0 || presses > max_count)
    return r.fail(sw::wrong_data);
  finger_state& s = fstate(t);
  app_fingers& af = s.apps[a->id];
  af.presses = presses;
  for (uint8_t ty = 0; ty < 2; ++ty) {
    if (c.p1 == 1 && ty != c.p2) continue;
    af.by_type[ty] = record_set{};
    af.by_type[ty].max_tries = af.by_type[ty].tries_left = tries;
  }
  s.end_op();
  save(t);
}

void enroll(token& t, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 > 1) return r.fail(sw::wrong_p1p2);
  application_record* a = app_of(t, c, r, 3);
  if (a == nullptr) return;
  const uint8_t slot = c.data[2];
  if (slot >= slots) return r.fail(sw::wrong_data);
  finger_state& s = fstate(t);
  if (c.p1 == 1) {
    if (!logged_in_as(t, a->id, c.p2)) return r.fail(app_sw::not_logged_in);
    s.op = op_kind::enrol;
    s.op_app = a->id;
    s.op_type = c.p2;
    s.op_slot = slot;
    s.op_presses = 0;
    return;
  }
  if (s.op != op_kind::enrol || s.op_app != a->id || s.op_type != c.p2 || s.op_slot != slot)
    return r.fail(sw::conditions_not_satisfied);
  std::optional<int> f = t.take_finger();
  if (!f) return r.fail(fsw::not_ready);
  if (*f < 0 || (s.op_presses > 0 && *f != s.op_finger)) return r.fail(fsw::press_again);
  s.op_finger = static_cast<uint8_t>(*f);
  ++s.op_presses;
  app_fingers& af = s.apps[a->id];
  if (s.op_presses < af.presses)
    return r.fail(static_cast<uint16_t>(fsw::step_accepted | (s.op_presses << 4)));
  finger_record rec;
  rec.finger = s.op_finger;
  af.by_type[c.p2].fingers[slot] = rec;
  s.end_op();
  save(t);
  r.data = {slot};
}

// A verification capture: a finger the filter accepts logs the PIN type in
// and resets the counter; any other touch counts down.
void verify_capture(token& t, const command& c, response& r, uint16_t app, const finger_filter& ff) {
  finger_state& s = fstate(t);
  if (s.op != op_kind::verify || s.op_app != app || s.op_type != c.p2)
    return r.fail(sw::conditions_not_satisfied);
  record_set& rs = s.apps[app].by_type[c.p2];
  if (rs.tries_left == 0) {
    s.end_op();
    return r.fail(app_sw::pin_blocked);
  }
  std::optional<int> f = t.take_finger();
  if (!f) return r.fail(fsw::not_ready);
  s.end_op();
  std::optional<uint8_t> slot = match(rs, *f, ff);
  app_security& sec = apps::state(t).security[app];
  if (!slot) {
    --rs.tries_left;
    const uint8_t left = rs.tries_left;
    if (c.p2 == 0) sec.admin = false; else sec.user = false;
    save(t);
    return r.fail(static_cast<uint16_t>(app_sw::pin_wrong_base | left));
  }
  if (c.p2 == 0) sec.admin = true; else sec.user = true;
  if (rs.tries_left != rs.max_tries) {
    rs.tries_left = rs.max_tries;
    save(t);
  }
  r.data = {*slot};
}

void verify_start(token& t, const command& c, response& r, uint16_t app) {
  finger_state& s = fstate(t);
  const record_set& rs = s.apps[app].by_type[c.p2];
  if (!rs.enabled) return r.fail(sw::conditions_not_satisfied);
  if (rs.tries_left == 0) return r.fail(app_sw::pin_blocked);
  s.op = op_kind::verify;
  s.op_app = app;
  s.op_type = c.p2;
}

// "VerifyFingerPrint": mode 0 verify (start and run), 1 test, 2 query.
void verify(token& t, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 > 1) return r.fail(sw::wrong_p1p2);
  application_record* a = app_of(t, c, r, 3);
  if (a == nullptr) return;
  const uint8_t mode = c.data[2];
  if (mode > 2) return r.fail(sw::wrong_data);
  if (mode == 0) {
    if (c.p1 == 1) return verify_start(t, c, r, a->id);
    return verify_capture(t, c, r, a->id, {});
  }
  if (c.p1 == 1) return r.fail(sw::wrong_p1p2);
  std::optional<int> f = t.take_finger();
  if (!f) return r.fail(fsw::not_ready);
  const record_set& rs = fstate(t).apps[a->id].by_type[c.p2];
  std::optional<uint8_t> slot = match(rs, *f, {});
  if (mode == 1) {
    r.data = {slot ? *slot : no_match};
    return;
  }
  if (!slot) return r.fail(sw::not_found);
  const finger_record& rec = rs.fingers.at(*slot);
  r.data.push_back(*slot);
  r.data.insert(r.data.end(), rec.descriptor.begin(), rec.descriptor.end());
  append_be16(r.data, rec.container_id);
  r.data.push_back(rec.value2);
}

// "VerifyFingerPrintEx1": app ID, then optionally a count and that many slots.
void verify_any_of(token& t, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 > 1) return r.fail(sw::wrong_p1p2);
  application_record* a = app_of(t, c, r, 0);
  if (a == nullptr) return;
  finger_filter ff;
  if (c.data.size() > 2) {
    if (c.data.size() != 3u + c.data[2]) return r.fail(sw::wrong_length);
    ff.slots = std::vector<uint8_t>(c.data.begin() + 3, c.data.end());
  }
  if (c.p1 == 1) return verify_start(t, c, r, a->id);
  verify_capture(t, c, r, a->id, ff);
}

// "VerifyFingerPrintEx2": app ID, container ID, slot (0xFF: any).
void verify_container(token& t, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 > 1) return r.fail(sw::wrong_p1p2);
  application_record* a = app_of(t, c, r, 5);
  if (a == nullptr) return;
  finger_filter ff;
  ff.container = get_be16(c.data.data() + 2);
  if (c.data[4] != any_slot) ff.slots = std::vector<uint8_t>{c.data[4]};
  if (c.p1 == 1) return verify_start(t, c, r, a->id);
  verify_capture(t, c, r, a->id, ff);
}

// P1 the slot, or 0xFF for every finger of the type (also allowed on a
// device-authenticated connection: an application being deleted).
void delete_finger(token& t, const command& c, response& r) {
  if ((c.p1 >= slots && c.p1 != any_slot) || c.p2 > 1) return r.fail(sw::wrong_p1p2);
  application_record* a = app_of(t, c, r, 2);
  if (a == nullptr) return;
  const bool all = c.p1 == any_slot;
  if (!logged_in_as(t, a->id, c.p2) && !(all && apps::device_authenticated(*c.sess)))
    return r.fail(app_sw::not_logged_in);
  record_set& rs = fstate(t).apps[a->id].by_type[c.p2];
  if (all)
    rs.fingers.clear();
  else if (rs.fingers.erase(c.p1) == 0)
    return r.fail(sw::not_found);
  save(t);
}

// P1 0: record information (count, enabled, tries, tries left, one byte
// per slot: 1 enrolled). P1 1 or 2 (PIN type + 1), P2 slot: its descriptor,
// container ID and byte.
void get_info(token& t, const command& c, response& r) {
  if (c.p1 > 2 || (c.p1 == 0 && c.p2 > 1)) return r.fail(sw::wrong_p1p2);
  if (c.data.size() != 2) return r.fail(sw::wrong_length);
  const uint16_t id = get_be16(c.data.data());
  if (apps::find(t, id) == nullptr) return r.fail(app_sw::app_not_found);
  finger_state& s = fstate(t);
  if (c.p1 == 0) {
    const record_set& rs = s.apps[id].by_type[c.p2];
    r.data = {static_cast<uint8_t>(rs.fingers.size()), static_cast<uint8_t>(rs.enabled ? 1 : 0),
              rs.max_tries, rs.tries_left};
    for (uint8_t k = 0; k < slots; ++k) r.data.push_back(rs.fingers.count(k) ? 1 : 0);
    return;
  }
  const record_set& rs = s.apps[id].by_type[c.p1 - 1];
  auto it = rs.fingers.find(c.p2);
  if (it == rs.fingers.end()) return r.fail(sw::not_found);
  r.data = it->second.descriptor;
  append_be16(r.data, it->second.container_id);
  r.data.push_back(it->second.value2);
}

// C0 B5: P1 0 clean every record (device authentication), 1 unblock
// (administrator), 2 enable / 3 disable (that PIN or the administrator),
// 4 descriptor (that PIN).
void manage(token& t, const command& c, response& r) {
  finger_state& s = fstate(t);
  if (c.p1 == 0) {
    if (c.p2 != 0) return r.fail(sw::wrong_p1p2);
    if (!c.data.empty()) return r.fail(sw::wrong_length);
    if (!apps::device_authenticated(*c.sess)) return r.fail(sw::security_not_satisfied);
    s.apps.clear();
    s.end_op();
    return save(t);
  }
  if (c.p1 > 4 || c.p2 > 1) return r.fail(sw::wrong_p1p2);
  application_record* a = app_of(t, c, r, c.p1 == 4 ? 22 : 2);
  if (a == nullptr) return;
  record_set& rs = s.apps[a->id].by_type[c.p2];
  switch (c.p1) {
    case 1:
      if (!logged_in_as(t, a->id, 0)) return r.fail(app_sw::not_logged_in);
      rs.tries_left = rs.max_tries;
      break;
    case 2:
    case 3:
      if (!logged_in_as(t, a->id, 0) && !logged_in_as(t, a->id, c.p2))
        return r.fail(app_sw::not_logged_in);
      rs.enabled = c.p1 == 2;
      break;
    default: {
      if (!logged_in_as(t, a->id, c.p2)) return r.fail(app_sw::not_logged_in);
      auto it = rs.fingers.find(c.data[2]);
      if (it == rs.fingers.end()) return r.fail(sw::not_found);
      const uint16_t cid = get_be16(c.data.data() + 19);
      if (cid != 0 && apps::find_container(t, a->id, cid) == nullptr)
        return r.fail(app_sw::object_not_found);
      it->second.descriptor.assign(c.data.begin() + 3, c.data.begin() + 19);
      it->second.container_id = cid;
      it->second.value2 = c.data[21];
    }
  }
  save(t);
}

void cancel(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (!c.data.empty()) return r.fail(sw::wrong_length);
  fstate(t).end_op();
}

}  // namespace

void register_finger_commands(dispatcher& d) {
  d.add_state(tag, [] { return std::make_unique<finger_state>(); });
  d.add(0xC0, 0xB0, create_record);     // "CreateFingerPrintRecord"
  d.add(0xC0, 0xB1, enroll);            // "EnrollFingerPrint"
  d.add(0xC0, 0xB2, verify);            // "VerifyFingerPrint"
  d.add(0xC0, 0xB3, delete_finger);     // "DeleteFingerPrint"
  d.add(0xC0, 0xB4, get_info);          // "GetFingerPrintInfo", "GetFingerDescriptor"
  d.add(0xC0, 0xB5, manage);            // "CleanFingerPrint", "UnblockFingerPrint", ...
  d.add(0xC0, 0xBC, cancel);            // "EnrollVerifyCancel"
  d.add(0xC0, 0xBE, verify_any_of);     // "VerifyFingerPrintEx1"
  d.add(0xC0, 0xBF, verify_container);  // "VerifyFingerPrintEx2"
}

}  // namespace vtoken
