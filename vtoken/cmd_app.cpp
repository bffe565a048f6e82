// Application and PIN commands: create, update, list, open, close and
// delete applications; PIN login, PIN information, logout and the PIN
// commands that take prepared PIN keys ("MS" forms).
//
// An application record (create, update) is 80 bytes: name (32, zero
// filled, no terminator when 32 long), administrator PIN (16, zero filled),
// its retry count (4, big-endian), user PIN (16), its retry count (4),
// create-file rights (4, least significant byte first), 4 zero bytes. The
// PIN texts are turned into their two keys at once and never kept.
#include <openssl/crypto.h>

#include <algorithm>

#include "vtoken/app_model.h"
#include "vtoken/dispatcher.h"
#include "vtoken/status.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr size_t record_size = 80;
constexpr size_t pin_field = 16;
constexpr size_t key_size = 16;
constexpr size_t challenge_size = 8;
constexpr uint8_t max_retry_count = 15;  // the 0x63Cx count has four bits
constexpr const char* list_key = "APPS.list";

struct app_record_fields {
  std::string name;
  std::string admin_pin, user_pin;  // wiped by the destructor
  uint32_t admin_retries = 0, user_retries = 0, rights = 0;
  ~app_record_fields() {
    OPENSSL_cleanse(admin_pin.data(), admin_pin.size());
    OPENSSL_cleanse(user_pin.data(), user_pin.size());
  }
};

std::string text_field(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Checks and splits an application record; 0x9000 or the status to answer.
uint16_t parse_record(const uint8_t* p, app_record_fields& f) {
  f.name = text_field(p, app_name_max);
  f.admin_pin = text_field(p + 32, pin_field);
  f.admin_retries = get_be32(p + 48);
  f.user_pin = text_field(p + 52, pin_field);
  f.user_retries = get_be32(p + 68);
  f.rights = uint32_t{p[72]} | (uint32_t{p[73]} << 8) | (uint32_t{p[74]} << 16) |
             (uint32_t{p[75]} << 24);
  if (f.name.empty() || f.admin_pin.empty() || f.user_pin.empty()) return sw::wrong_data;
  if (f.admin_retries == 0 || f.admin_retries > max_retry_count || f.user_retries == 0 ||
      f.user_retries > max_retry_count)
    return sw::wrong_data;
  if (!apps::valid_rights(f.rights)) return sw::wrong_data;
  return sw::ok;
}

void install_pins(application_record& a, const app_record_fields& f) {
  auto pin = [](pin_record& p, const std::string& text, uint32_t retries) {
    apps::set_pin(p, reinterpret_cast<const uint8_t*>(text.data()), text.size());
    p.max_retries = static_cast<uint8_t>(retries);
    p.retries_left = p.max_retries;
    p.is_default = true;
  };
  pin(a.admin_pin, f.admin_pin, f.admin_retries);
  pin(a.user_pin, f.user_pin, f.user_retries);
  a.create_file_rights = f.rights;
}

// The application an ID at the start of the data names, when it is open.
application_record* open_app_of(token& t, const command& c, response& r, size_t exact_length) {
  if (c.data.size() != exact_length) {
    r.fail(sw::wrong_length);
    return nullptr;
  }
  application_record* a = apps::find_open(t, get_be16(c.data.data()));
  if (a == nullptr) r.fail(app_sw::app_not_found);
  return a;
}

pin_record* pin_of(application_record& a, uint8_t type) {
  if (type == 0) return &a.admin_pin;
  if (type == 1) return &a.user_pin;
  return nullptr;
}

bool same_key(const bytes& want, const uint8_t* got) {
  return want.size() == key_size && CRYPTO_memcmp(want.data(), got, key_size) == 0;
}

void set_login(token& t, uint16_t app_id, uint8_t type, bool on) {
  app_security& s = apps::state(t).security[app_id];
  if (type == 0)
    s.admin = on;
  else
    s.user = on;
}

// --- applications ----------------------------------------------------------

void create_app(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.size() != record_size) return r.fail(sw::wrong_length);
  app_record_fields f;
  if (uint16_t s = parse_record(c.data.data(), f); s != sw::ok) return r.fail(s);
  app_state& st = apps::state(t);
  if (apps::find_by_name(t, f.name) != nullptr) return r.fail(app_sw::exists);
  if (st.apps.size() >= max_applications + 1) return r.fail(app_sw::no_room);
  uint16_t id = st.next_app_id;
  while (id == 0 || apps::find(t, id) != nullptr) ++id;
  application_record a;
  a.id = id;
  a.name = f.name;
  install_pins(a, f);
  st.apps.push_back(std::move(a));
  st.next_app_id = static_cast<uint16_t>(id + 1);
  st.security.erase(id);
  apps::commit(t);
}

// Needs the administrator logged in: it replaces both PINs.
void update_app(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.size() != 2 + record_size) return r.fail(sw::wrong_length);
  uint16_t id = get_be16(c.data.data());
  application_record* a = apps::find_open(t, id);
  if (a == nullptr) return r.fail(app_sw::app_not_found);
  app_record_fields f;
  if (uint16_t s = parse_record(c.data.data() + 2, f); s != sw::ok) return r.fail(s);
  if (f.name != a->name || apps::is_reserved(*a)) return r.fail(sw::wrong_data);
  if (!apps::security(t, id).admin) return r.fail(app_sw::not_logged_in);
  install_pins(*a, f);
  apps::commit(t);
}

void enum_apps(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (!c.data.empty()) return r.fail(sw::wrong_length);
  std::vector<std::string> names;
  for (const application_record& a : apps::state(t).apps)
    if (!apps::is_reserved(a)) names.push_back(a.name);
  apps::list_reply(*c.sess, list_key, 0, apps::name_list(names),
                   apps::state(t).settings.list_piece, r);
}

void delete_app(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.empty() || c.data.size() > app_name_max) return r.fail(sw::wrong_length);
  app_state& st = apps::state(t);
  if (!st.settings.allow_delete_without_auth && !apps::device_authenticated(*c.sess))
    return r.fail(app_sw::not_logged_in);
  std::string name(c.data.begin(), c.data.end());
  auto it = std::find_if(st.apps.begin(), st.apps.end(),
                         [&](const application_record& a) { return a.name == name; });
  if (it == st.apps.end()) return r.fail(app_sw::app_not_found);
  if (apps::is_reserved(*it)) return r.fail(sw::conditions_not_satisfied);
  uint16_t id = it->id;
  st.apps.erase(it);
  st.security.erase(id);
  apps::commit(t);
}

// Reply: admin max and remaining tries, user max and remaining tries,
// create-file rights (4, least significant byte first), application ID.
void open_app(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.empty() || c.data.size() > app_name_max) return r.fail(sw::wrong_length);
  application_record* a = apps::find_by_name(t, std::string(c.data.begin(), c.data.end()));
  if (a == nullptr) return r.fail(app_sw::app_not_found);
  app_security& s = apps::state(t).security[a->id];
  s.open = true;
  ++s.opens;
  r.data.resize(10);
  r.data[0] = a->admin_pin.max_retries;
  r.data[1] = a->admin_pin.retries_left;
  r.data[2] = a->user_pin.max_retries;
  r.data[3] = a->user_pin.retries_left;
  put_le32(&r.data[4], a->create_file_rights);
  put_be16(&r.data[8], a->id);
}

// The application stays open while any open of it is not closed; the last
// close ends its logins.
void close_app(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  application_record* a = open_app_of(t, c, r, 2);
  if (a == nullptr) return;
  app_security& s = apps::state(t).security[a->id];
  if (s.opens > 0) --s.opens;
  if (s.opens == 0) s = app_security{};
}

// Reply: user max and remaining tries, admin max and remaining tries,
// security state (4 bytes, least significant first).
void app_ext_info(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  application_record* a = open_app_of(t, c, r, 2);
  if (a == nullptr) return;
  r.data.resize(8);
  r.data[0] = a->user_pin.max_retries;
  r.data[1] = a->user_pin.retries_left;
  r.data[2] = a->admin_pin.max_retries;
  r.data[3] = a->admin_pin.retries_left;
  put_le32(&r.data[4], apps::security_word(t, a->id));
}

// --- PINs ----------------------------------------------------------------------

// P1 0: app ID, SM4 cryptogram of the last challenge under the PIN's verify
// key. P1 1: app ID, the verify key itself. Either way 18 bytes.
void verify_pin(token& t, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 > 1) return r.fail(sw::wrong_p1p2);
  // Every login attempt uses up the challenge, whatever its outcome.
  bytes challenge = c.p1 == 0 ? t.take_challenge() : bytes{};
  application_record* a = open_app_of(t, c, r, 2 + key_size);
  if (a == nullptr) return;
  uint16_t id = a->id;
  pin_record& p = *pin_of(*a, c.p2);
  bool matches = false;
  if (c.p1 == 0) {
    if (challenge.size() < challenge_size) {
      if (p.retries_left == 0) return r.fail(app_sw::pin_blocked);
      return r.fail(sw::conditions_not_satisfied);
    }
    bytes want = apps::verify_cryptogram(p.verify_key, challenge.data(), challenge_size);
    matches = same_key(want, c.data.data() + 2);
  } else {
    matches = same_key(p.verify_key, c.data.data() + 2);
  }
  uint16_t s = apps::check_pin(t, p, matches);
  // A failed attempt also ends an earlier login with this PIN.
  set_login(t, id, c.p2, s == sw::ok);
  if (s != sw::ok) return r.fail(s);
}

void pin_info(token& t, const command& c, response& r) {
  if (c.p1 != 0 || c.p2 > 1) return r.fail(sw::wrong_p1p2);
  application_record* a = open_app_of(t, c, r, 2);
  if (a == nullptr) return;
  const pin_record& p = *pin_of(*a, c.p2);
  r.data = {p.max_retries, p.retries_left, static_cast<uint8_t>(p.is_default ? 1 : 0)};
}

void clear_secure_state(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  application_record* a = open_app_of(t, c, r, 2);
  if (a == nullptr) return;
  apps::logout(t, a->id);
}

// "ChangePin_ms" (P1 1, P2 PIN type): app ID, the old PIN's verify key, the
// new PIN's key (16 bytes each). The new key serves as both forms, which is
// right for every PIN of up to 16 characters.
void change_pin_ms(token& t, const command& c, response& r) {
  if (c.p2 > 1) return r.fail(sw::wrong_p1p2);
  application_record* a = open_app_of(t, c, r, 2 + 2 * key_size);
  if (a == nullptr) return;
  pin_record& p = *pin_of(*a, c.p2);
  uint16_t s = apps::check_pin(t, p, same_key(p.verify_key, c.data.data() + 2));
  if (s != sw::ok) return r.fail(s);
  // check_pin may have committed: take the record afresh.
  application_record* again = apps::find(t, get_be16(c.data.data()));
  pin_record& q = *pin_of(*again, c.p2);
  const uint8_t* nk = c.data.data() + 2 + key_size;
  q.verify_key.assign(nk, nk + key_size);
  q.fixed16_key.assign(nk, nk + key_size);
  q.is_default = false;
  apps::commit(t);
}

// "UnblockPin_MS" (P1 0, P2 1): app ID, the administrator PIN's verify key
// (16 bytes), the new user PIN text (1 to 16 characters). The user PIN gets
// its full retry count back.
void unblock_pin_ms(token& t, const command& c, response& r) {
  if (c.data.size() < 2 + key_size + 1 || c.data.size() > 2 + key_size + pin_field)
    return r.fail(sw::wrong_length);
  application_record* a = apps::find_open(t, get_be16(c.data.data()));
  if (a == nullptr) return r.fail(app_sw::app_not_found);
  uint16_t id = a->id;
  uint16_t s = apps::check_pin(t, a->admin_pin, same_key(a->admin_pin.verify_key, c.data.data() + 2));
  if (s != sw::ok) return r.fail(s);
  application_record* again = apps::find(t, id);
  const uint8_t* pin = c.data.data() + 2 + key_size;
  size_t n = c.data.size() - 2 - key_size;
  if (std::find(pin, pin + n, 0) != pin + n) return r.fail(sw::wrong_data);
  apps::set_pin(again->user_pin, pin, n);
  again->user_pin.retries_left = again->user_pin.max_retries;
  again->user_pin.is_default = false;
  apps::commit(t);
}

}  // namespace

void register_app_commands(dispatcher& d) {
  d.add_state(apps::tag, [] { return std::make_unique<app_state>(); });
  d.add(0x80, 0x20, create_app);          // "CreateApplication"
  d.add(0xC0, 0x62, update_app);          // "UpdateApplication"
  d.add(0x80, 0x22, enum_apps);           // "EnumApplication"
  d.add(0x80, 0x24, delete_app);          // "DeleteApplication"
  d.add(0x80, 0x26, open_app);            // "OpenApplication"
  d.add(0x80, 0x28, close_app);           // "CloseApplication"
  d.add(0xC0, 0x60, app_ext_info);        // "GetAppExtenedInfo"
  d.add(0x80, 0x18, verify_pin);          // "VerifyPin", "VerifyPin_MS"
  d.add(0x80, 0x14, pin_info);            // "GetPinInfo"
  d.add(0x80, 0x1C, clear_secure_state);  // "ClearSecureState"
  d.add(0x84, 0x16, apps::run_pin_form);  // "ChangePin", "ChangePin_ms"
  d.add(0x84, 0x1A, apps::run_pin_form);  // "UnblockPin", "UnblockPin_MS", "RemoteUnblockPin"
  apps::add_pin_form(0x16, 0x01, 0x00, change_pin_ms);
  apps::add_pin_form(0x16, 0x01, 0x01, change_pin_ms);
  apps::add_pin_form(0x1A, 0x00, 0x01, unblock_pin_ms);
}

}  // namespace vtoken
