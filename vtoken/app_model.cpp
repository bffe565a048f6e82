// The application model: its persistent form, the security state and the
// helpers the command families share.
#include "vtoken/app_model.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "vtoken/crypto.h"
#include "vtoken/dispatcher.h"
#include "vtoken/status.h"
#include "vtoken/store.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr size_t max_files = 256;
constexpr size_t max_file_size = 0xFFFF;
constexpr size_t max_objects = 64;
constexpr size_t max_object_name = 64;
constexpr size_t max_object_size = 0x20000;
constexpr size_t max_ext_info = 0x10000;
constexpr const char* dev_auth_key = "dev.auth";

void save_pin(store_writer& w, const pin_record& p) {
  w.blob(p.verify_key);
  w.blob(p.fixed16_key);
  w.u8(p.max_retries);
  w.u8(p.retries_left);
  w.u8(p.is_default ? 1 : 0);
}

pin_record load_pin(store_reader& r) {
  pin_record p;
  p.verify_key = r.blob(16);
  p.fixed16_key = r.blob(16);
  if (p.verify_key.size() != 16 || p.fixed16_key.size() != 16) r.fail("bad PIN key length");
  p.max_retries = r.u8();
  p.retries_left = r.u8();
  if (p.max_retries == 0 || p.max_retries > 15 || p.retries_left > p.max_retries)
    r.fail("bad PIN retry counts");
  uint8_t d = r.u8();
  if (d > 1) r.fail("bad default-PIN flag");
  p.is_default = d == 1;
  return p;
}

// Scoped wipe of a stack buffer that held PIN bytes.
struct wiped_buffer {
  uint8_t b[64] = {};
  ~wiped_buffer() { OPENSSL_cleanse(b, sizeof b); }
};

bytes sha1_16(const uint8_t* p, size_t n) {
  uint8_t d[SHA_DIGEST_LENGTH];
  if (EVP_Digest(p, n, d, nullptr, EVP_sha1(), nullptr) != 1) throw crypto_error("SHA-1 failed");
  bytes k(d, d + 16);
  OPENSSL_cleanse(d, sizeof d);
  return k;
}

application_record make_reserved() {
  application_record a;
  a.id = reserved_app_id;
  a.name = reserved_name;
  for (pin_record* p : {&a.admin_pin, &a.user_pin}) {
    p->verify_key = random_bytes(16);
    p->fixed16_key = random_bytes(16);
  }
  a.create_file_rights = 0x00;
  container_record c;
  c.id = reserved_container_id;
  c.name = reserved_name;
  a.containers.push_back(std::move(c));
  return a;
}

bool has_reserved(const std::vector<application_record>& apps) {
  for (const application_record& a : apps)
    if (a.id == reserved_app_id && a.name == reserved_name) return true;
  return false;
}

}  // namespace

app_state::app_state() { apps.push_back(make_reserved()); }

// ---------------------------------------------------------------------------
// Persistent form, version 1 (big-endian):
//   settings: u8 allow_delete_without_auth, u16 list_piece, u16 cert_piece
//   u16 next_app_id, u16 next_container_id, u32 application count, then per
//   application: u16 id, str name, admin PIN, user PIN (blob verify key,
//   blob 16-byte key, u8 max retries, u8 retries left, u8 default flag),
//   u32 create-file rights, u32 file count, files (str name, blob data,
//   u32 read rights, u32 write rights), u32 container count, containers
//   (u16 id, str name, u8 type, u32 sign bits, u32 exchange bits, blob
//   ext info, u32 object count, objects (str name, blob data)).

void app_state::save(store_writer& w) const {
  w.u8(settings.allow_delete_without_auth ? 1 : 0);
  w.u16(settings.list_piece);
  w.u16(settings.cert_piece);
  w.u16(next_app_id);
  w.u16(next_container_id);
  w.u32(static_cast<uint32_t>(apps.size()));
  for (const application_record& a : apps) {
    w.u16(a.id);
    w.str(a.name);
    save_pin(w, a.admin_pin);
    save_pin(w, a.user_pin);
    w.u32(a.create_file_rights);
    w.u32(static_cast<uint32_t>(a.files.size()));
    for (const file_record& f : a.files) {
      w.str(f.name);
      w.blob(f.data);
      w.u32(f.read_rights);
      w.u32(f.write_rights);
    }
    w.u32(static_cast<uint32_t>(a.containers.size()));
    for (const container_record& c : a.containers) {
      w.u16(c.id);
      w.str(c.name);
      w.u8(c.type);
      w.u32(c.sign_key_bits);
      w.u32(c.exch_key_bits);
      w.blob(c.ext_info);
      w.u32(static_cast<uint32_t>(c.objects.size()));
      for (const auto& [name, data] : c.objects) {
        w.str(name);
        w.blob(data);
      }
    }
  }
}

void app_state::load(store_reader& r, uint16_t v) {
  if (v != 1) r.fail("unknown section version " + std::to_string(v));
  app_state s;
  s.apps.clear();  // the reserved application comes from the image
  uint8_t allow = r.u8();
  if (allow > 1) r.fail("bad setting");
  s.settings.allow_delete_without_auth = allow == 1;
  s.settings.list_piece = r.u16();
  s.settings.cert_piece = r.u16();
  if (s.settings.list_piece == 0 || s.settings.cert_piece == 0) r.fail("bad piece size");
  s.next_app_id = r.u16();
  s.next_container_id = r.u16();
  uint32_t n = r.u32();
  if (n > max_applications + 1) r.fail("too many applications");
  for (uint32_t i = 0; i < n; ++i) {
    application_record a;
    a.id = r.u16();
    a.name = r.str(app_name_max);
    if (a.name.empty()) r.fail("empty application name");
    for (const application_record& o : s.apps)
      if (o.id == a.id || o.name == a.name) r.fail("repeated application");
    a.admin_pin = load_pin(r);
    a.user_pin = load_pin(r);
    a.create_file_rights = r.u32();
    uint32_t nf = r.u32();
    if (nf > max_files) r.fail("too many files");
    for (uint32_t j = 0; j < nf; ++j) {
      file_record f;
      f.name = r.str(app_name_max);
      f.data = r.blob(max_file_size);
      f.read_rights = r.u32();
      f.write_rights = r.u32();
      a.files.push_back(std::move(f));
    }
    uint32_t nc = r.u32();
    if (nc > max_containers) r.fail("too many containers");
    for (uint32_t j = 0; j < nc; ++j) {
      container_record c;
      c.id = r.u16();
      c.name = r.str(container_name_max);
      c.type = r.u8();
      if (c.type > 2) r.fail("bad container type");
      c.sign_key_bits = r.u32();
      c.exch_key_bits = r.u32();
      c.ext_info = r.blob(max_ext_info);
      uint32_t no = r.u32();
      if (no > max_objects) r.fail("too many container objects");
      for (uint32_t k = 0; k < no; ++k) {
        std::string name = r.str(max_object_name);
        bytes data = r.blob(max_object_size);
        if (!c.objects.emplace(std::move(name), std::move(data)).second)
          r.fail("repeated container object");
      }
      a.containers.push_back(std::move(c));
    }
    s.apps.push_back(std::move(a));
  }
  // Older images, or one whose reserved application was lost, get it back.
  if (!has_reserved(s.apps)) {
    for (const application_record& a : s.apps)
      if (a.id == reserved_app_id || a.name == reserved_name) r.fail("reserved application taken");
    s.apps.insert(s.apps.begin(), make_reserved());
  }
  apps = std::move(s.apps);
  settings = s.settings;
  next_app_id = s.next_app_id;
  next_container_id = s.next_container_id;
  security.clear();
}

// ---------------------------------------------------------------------------

namespace apps {

app_state& state(token& t) { return t.state<app_state>(tag); }

bool is_reserved(const application_record& a) {
  return a.id == reserved_app_id && a.name == reserved_name;
}

size_t space_used(token& t) {
  size_t n = 0;
  for (const application_record& a : state(t).apps) {
    for (const file_record& f : a.files) n += f.data.size();
    for (const container_record& c : a.containers) {
      n += c.ext_info.size();
      for (const auto& [name, data] : c.objects) n += data.size();
    }
  }
  return n;
}

bool space_for(token& t, size_t more) {
  size_t total = t.model().dev.total_space;
  size_t used = space_used(t);
  return used <= total && more <= total - used;
}

uint16_t new_container_id(token& t) {
  app_state& st = state(t);
  auto used = [&](uint16_t id) {
    if (id == 0) return true;
    for (const application_record& a : st.apps)
      for (const container_record& c : a.containers)
        if (c.id == id) return true;
    return false;
  };
  uint16_t id = st.next_container_id;
  while (used(id)) ++id;
  st.next_container_id = static_cast<uint16_t>(id + 1);
  return id;
}

void commit(token& t) {
  std::map<uint16_t, app_security> keep = state(t).security;
  try {
    t.commit();
  } catch (const store_error&) {
    // The roll-back made a fresh state object from the last image.
    state(t).security = std::move(keep);
    throw;
  }
}

application_record* find(token& t, uint16_t app_id) {
  for (application_record& a : state(t).apps)
    if (a.id == app_id) return &a;
  return nullptr;
}

application_record* find_by_name(token& t, const std::string& name) {
  for (application_record& a : state(t).apps)
    if (a.name == name) return &a;
  return nullptr;
}

application_record* find_open(token& t, uint16_t app_id) {
  application_record* a = find(t, app_id);
  if (a == nullptr) return nullptr;
  auto& sec = state(t).security;
  auto it = sec.find(app_id);
  return it != sec.end() && it->second.open ? a : nullptr;
}

container_record* find_container(token& t, uint16_t app_id, uint16_t container_id) {
  application_record* a = find_open(t, app_id);
  if (a == nullptr) return nullptr;
  for (container_record& c : a->containers)
    if (c.id == container_id) return &c;
  return nullptr;
}

app_security security(token& t, uint16_t app_id) {
  if (find(t, app_id) == nullptr) return {};
  auto& sec = state(t).security;
  auto it = sec.find(app_id);
  return it == sec.end() ? app_security{} : it->second;
}

uint32_t security_word(token& t, uint16_t app_id) {
  app_security s = security(t, app_id);
  if (!s.open) return 0;
  return (s.user ? 0x10u : 0u) | (s.admin ? 0x01u : 0u);
}

bool valid_rights(uint32_t rights) {
  return rights == 0x00 || rights == 0x01 || rights == 0x10 || rights == 0x11 || rights == 0xFF;
}

bool rights_satisfied(token& t, uint16_t app_id, uint32_t rights) {
  if (rights == 0xFF) return find(t, app_id) != nullptr;
  app_security s = security(t, app_id);
  if (!s.open) return false;
  switch (rights) {
    case 0x01: return s.admin;
    case 0x10: return s.user;
    case 0x11: return s.admin || s.user;
    default: return false;
  }
}

void logout(token& t, uint16_t app_id) {
  auto& sec = state(t).security;
  auto it = sec.find(app_id);
  if (it == sec.end()) return;
  it->second.user = false;
  it->second.admin = false;
}

bytes pin_verify_key(const uint8_t* pin, size_t n) {
  wiped_buffer b;
  size_t k = std::min<size_t>(n, 32);
  std::copy(pin, pin + k, b.b);
  return sha1_16(b.b, std::max<size_t>(16, k));
}

bytes pin_fixed16_key(const uint8_t* pin, size_t n) {
  wiped_buffer b;
  std::copy(pin, pin + std::min<size_t>(n, 16), b.b);
  return sha1_16(b.b, 16);
}

void set_pin(pin_record& p, const uint8_t* pin, size_t n) {
  p.verify_key = pin_verify_key(pin, n);
  p.fixed16_key = pin_fixed16_key(pin, n);
}

bytes sm4_ecb(const bytes& key, const bytes& data, bool encrypt) {
  if (key.size() != 16 || data.size() % 16 != 0) throw crypto_error("SM4: bad key or data length");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  if (!ctx) throw crypto_error("SM4: no context");
  bytes out(data.size() + 16);
  int n1 = 0, n2 = 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n1, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
    throw crypto_error("SM4 failed");
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

bytes verify_cryptogram(const bytes& key, const uint8_t* challenge, size_t n) {
  // length (2), data, 0x80, zero fill to a whole number of blocks
  bytes block(((n + 2) / 16 + 1) * 16, 0);
  put_le16(block.data(), static_cast<uint16_t>(n));
  std::copy(challenge, challenge + n, block.begin() + 2);
  block[n + 2] = 0x80;
  return sm4_ecb(key, block, true);
}

container_record& reserved_container(token& t, application_record& a) {
  for (container_record& k : a.containers)
    if (k.name == reserved_name) return k;
  container_record k;
  k.id = new_container_id(t);
  k.name = reserved_name;
  a.containers.push_back(std::move(k));
  commit(t);  // a failed write rolls the state back and throws
  return a.containers.back();
}

std::optional<bytes> ext_info_of(const container_record& c, uint16_t tag_value) {
  const bytes& e = c.ext_info;
  size_t i = 0;
  while (i + 4 <= e.size()) {
    uint16_t tg = get_be16(&e[i]);
    size_t len = get_be16(&e[i + 2]);
    if (i + 4 + len > e.size()) break;
    if (tg == tag_value) return bytes(e.begin() + static_cast<long>(i + 4),
                                      e.begin() + static_cast<long>(i + 4 + len));
    i += 4 + len;
  }
  return std::nullopt;
}

bool set_ext_info(container_record& c, uint16_t tag_value, const bytes& data) {
  if (data.size() > 0xFFFF) return false;
  std::map<uint16_t, bytes> entries;
  const bytes& e = c.ext_info;
  size_t i = 0;
  while (i + 4 <= e.size()) {
    uint16_t tg = get_be16(&e[i]);
    size_t len = get_be16(&e[i + 2]);
    if (i + 4 + len > e.size()) break;
    entries[tg] = bytes(e.begin() + static_cast<long>(i + 4),
                        e.begin() + static_cast<long>(i + 4 + len));
    i += 4 + len;
  }
  if (data.empty())
    entries.erase(tag_value);
  else
    entries[tag_value] = data;
  bytes out;
  for (const auto& [tg, d] : entries) {
    append_be16(out, tg);
    append_be16(out, static_cast<uint16_t>(d.size()));
    out.insert(out.end(), d.begin(), d.end());
  }
  if (out.size() > max_ext_info) return false;
  c.ext_info = std::move(out);
  return true;
}

bool device_authenticated(const session& s) {
  auto it = s.family.find(dev_auth_key);
  if (it == s.family.end()) return false;
  const bool* b = std::any_cast<bool>(&it->second);
  return b != nullptr && *b;
}

void set_device_authenticated(session& s, bool on) { s.family[dev_auth_key] = on; }

void configure(token& t, const app_settings& s) {
  app_settings v = s;
  if (v.list_piece == 0) v.list_piece = 1;
  if (v.cert_piece == 0) v.cert_piece = 1;
  state(t).settings = v;
  commit(t);
}

namespace {

struct list_cursor {
  uint32_t owner = 0;
  bytes rest;
};

std::map<uint32_t, pin_form>& pin_forms() {
  static std::map<uint32_t, pin_form> forms;
  return forms;
}

uint32_t pin_form_key(uint8_t ins, uint8_t p1, uint8_t p2) {
  return (uint32_t{ins} << 16) | (uint32_t{p1} << 8) | p2;
}

}  // namespace

bytes name_list(const std::vector<std::string>& names) {
  bytes out;
  for (const std::string& n : names) {
    out.insert(out.end(), n.begin(), n.end());
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

void list_reply(session& s, const std::string& key, uint32_t owner, const bytes& list,
                size_t piece, response& r) {
  if (piece == 0) piece = 1;
  auto it = s.family.find(key);
  list_cursor* cur = it == s.family.end() ? nullptr : std::any_cast<list_cursor>(&it->second);
  bytes rest;
  if (cur != nullptr && cur->owner == owner && !cur->rest.empty())
    rest = std::move(cur->rest);
  else
    rest = list;
  s.family.erase(key);
  if (rest.size() <= piece) {
    r.data = std::move(rest);
    return;
  }
  r.data.assign(rest.begin(), rest.begin() + static_cast<long>(piece));
  list_cursor next;
  next.owner = owner;
  next.rest.assign(rest.begin() + static_cast<long>(piece), rest.end());
  s.family[key] = std::move(next);
  r.status(sw::more_follows);
}

void add_pin_form(uint8_t ins, uint8_t p1, uint8_t p2, pin_form f) {
  pin_forms()[pin_form_key(ins, p1, p2)] = std::move(f);
}

void run_pin_form(token& t, const command& c, response& r) {
  auto it = pin_forms().find(pin_form_key(c.ins, c.p1, c.p2));
  if (it == pin_forms().end()) return r.fail(sw::wrong_p1p2);
  it->second(t, c, r);
}

uint16_t check_pin(token& t, pin_record& p, bool matches) {
  if (p.retries_left == 0) return app_sw::pin_blocked;
  if (matches) {
    if (p.retries_left != p.max_retries) {
      p.retries_left = p.max_retries;
      commit(t);
    }
    return sw::ok;
  }
  --p.retries_left;
  uint8_t left = p.retries_left;
  commit(t);
  return static_cast<uint16_t>(app_sw::pin_wrong_base | left);
}

}  // namespace apps
}  // namespace vtoken
