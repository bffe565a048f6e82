// Container and certificate commands: create, open, close, list and delete
// containers, their information, extension data and name; certificate
// import (chained) and export (continued with 0x6A9E).
//
// Containers belong to an open application. Creating, deleting, changing
// extension data and importing certificates need the user logged in.
#include <algorithm>

#include "vtoken/app_model.h"
#include "vtoken/dispatcher.h"
#include "vtoken/status.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr const char* list_key = "APPS.containers";
constexpr const char* cursor_key = "APPS.vfs";
constexpr size_t import_header = 9;

const char* cert_object(uint8_t sign_flag) { return sign_flag ? "cert.sign" : "cert.exch"; }

// The open application of the first two data bytes; answers for it when
// there is none.
application_record* app_of(token& t, const command& c, response& r) {
  if (c.data.size() < 2) {
    r.fail(sw::wrong_length);
    return nullptr;
  }
  application_record* a = apps::find_open(t, get_be16(c.data.data()));
  if (a == nullptr) r.fail(app_sw::app_not_found);
  return a;
}

// The container named by app ID + container ID (exactly `length` bytes of
// data with whatever follows them).
container_record* container_of(token& t, const command& c, response& r, size_t min_length) {
  if (c.data.size() < min_length || c.data.size() < 4) {
    r.fail(sw::wrong_length);
    return nullptr;
  }
  if (apps::find_open(t, get_be16(c.data.data())) == nullptr) {
    r.fail(app_sw::app_not_found);
    return nullptr;
  }
  container_record* k = apps::find_container(t, get_be16(c.data.data()), get_be16(&c.data[2]));
  if (k == nullptr) r.fail(app_sw::object_not_found);
  return k;
}

// The name after the app ID: 1 to container_name_max bytes.
bool name_of(const command& c, response& r, std::string& name) {
  if (c.data.size() < 3 || c.data.size() > 2 + container_name_max) {
    r.fail(sw::wrong_length);
    return false;
  }
  name.assign(c.data.begin() + 2, c.data.end());
  if (name.find('\0') != std::string::npos) {
    r.fail(sw::wrong_data);
    return false;
  }
  return true;
}

container_record* by_name(application_record& a, const std::string& name) {
  for (container_record& k : a.containers)
    if (k.name == name) return &k;
  return nullptr;
}

bool user_in(token& t, const application_record& a) { return apps::security(t, a.id).user; }

void create_container(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  application_record* a = app_of(t, c, r);
  std::string name;
  if (a == nullptr || !name_of(c, r, name)) return;
  if (!user_in(t, *a)) return r.fail(app_sw::not_logged_in);
  if (by_name(*a, name) != nullptr) return r.fail(app_sw::exists);
  if (a->containers.size() >= max_containers) return r.fail(app_sw::no_room);
  container_record k;
  k.id = apps::new_container_id(t);
  k.name = name;
  a->containers.push_back(k);
  apps::commit(t);
  r.data.resize(2);
  put_be16(r.data.data(), k.id);
}

void open_container(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  application_record* a = app_of(t, c, r);
  std::string name;
  if (a == nullptr || !name_of(c, r, name)) return;
  container_record* k = by_name(*a, name);
  if (k == nullptr && name == reserved_name) k = &apps::reserved_container(t, *a);
  if (k == nullptr) return r.fail(app_sw::object_not_found);
  r.data.resize(2);
  put_be16(r.data.data(), k->id);
}

void close_container(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.size() != 4) return r.fail(sw::wrong_length);
  container_of(t, c, r, 4);
}

void enum_containers(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.size() != 2) return r.fail(sw::wrong_length);
  application_record* a = app_of(t, c, r);
  if (a == nullptr) return;
  std::vector<std::string> names;
  for (const container_record& k : a->containers) names.push_back(k.name);
  apps::list_reply(*c.sess, list_key, a->id, apps::name_list(names),
                   apps::state(t).settings.list_piece, r);
}

void delete_container(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  application_record* a = app_of(t, c, r);
  std::string name;
  if (a == nullptr || !name_of(c, r, name)) return;
  if (!user_in(t, *a)) return r.fail(app_sw::not_logged_in);
  auto it = std::find_if(a->containers.begin(), a->containers.end(),
                         [&](const container_record& k) { return k.name == name; });
  if (it == a->containers.end()) return r.fail(app_sw::object_not_found);
  if (apps::is_reserved(*a) && it->id == reserved_container_id)
    return r.fail(sw::conditions_not_satisfied);
  a->containers.erase(it);
  apps::commit(t);
}

// 11 bytes: type, bit length of the signing key pair, of the exchange key
// pair (4 bytes each, big-endian), signing and exchange certificate
// present (1 byte each).
void container_info(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  application_record* a = app_of(t, c, r);
  std::string name;
  if (a == nullptr || !name_of(c, r, name)) return;
  container_record* k = by_name(*a, name);
  if (k == nullptr) return r.fail(app_sw::object_not_found);
  r.data.resize(11);
  r.data[0] = k->type;
  put_be32(&r.data[1], k->sign_key_bits);
  put_be32(&r.data[5], k->exch_key_bits);
  r.data[9] = k->objects.count(cert_object(1)) ? 1 : 0;
  r.data[10] = k->objects.count(cert_object(0)) ? 1 : 0;
}

void set_ext_info(token& t, const command& c, response& r) {
  container_record* k = container_of(t, c, r, 4);
  if (k == nullptr) return;
  if (!user_in(t, *apps::find(t, get_be16(c.data.data())))) return r.fail(app_sw::not_logged_in);
  if (!apps::space_for(t, c.data.size() - 4 + 4) ||
      !apps::set_ext_info(*k, c.p1p2(), bytes(c.data.begin() + 4, c.data.end())))
    return r.fail(app_sw::no_room);
  apps::commit(t);
}

void container_name(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.size() != 4) return r.fail(sw::wrong_length);
  container_record* k = container_of(t, c, r, 4);
  if (k == nullptr) return;
  r.data.assign(k->name.begin(), k->name.end());
}

// The whole chain: app ID, container ID, sign flag, certificate length (4,
// big-endian), the certificate.
void import_cert(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.size() < import_header) return r.fail(sw::wrong_length);
  container_record* k = container_of(t, c, r, import_header);
  if (k == nullptr) return;
  if (!user_in(t, *apps::find(t, get_be16(c.data.data())))) return r.fail(app_sw::not_logged_in);
  uint8_t flag = c.data[4];
  uint32_t n = get_be32(&c.data[5]);
  if (flag > 1) return r.fail(sw::wrong_data);
  if (n == 0 || n != c.data.size() - import_header) return r.fail(sw::wrong_length);
  if (n > max_certificate) return r.fail(app_sw::no_room);
  auto old = k->objects.find(cert_object(flag));
  size_t replaced = old == k->objects.end() ? 0 : old->second.size();
  if (n > replaced && !apps::space_for(t, n - replaced)) return r.fail(app_sw::no_room);
  k->objects[cert_object(flag)] = bytes(c.data.begin() + import_header, c.data.end());
  apps::commit(t);
}

// Sets the connection's certificate read position.
void set_vfs_cursor(token&, const command& c, response& r) {
  if (!c.data.empty() || c.has_le) return r.fail(sw::wrong_length);
  c.sess->family[cursor_key] = size_t{c.p1p2()};
}

// From position 0: the certificate length (4, big-endian) and the first
// piece; later pieces from the read position on; 0x6A9E while more
// follows. After the last piece the position is 0 again.
void export_cert(token& t, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.size() != 4) return r.fail(sw::wrong_length);
  container_record* k = container_of(t, c, r, 4);
  if (k == nullptr) return;
  auto obj = k->objects.find(cert_object(c.p1));
  if (obj == k->objects.end()) return r.fail(app_sw::cert_not_found);
  const bytes& cert = obj->second;
  size_t pos = 0;
  auto it = c.sess->family.find(cursor_key);
  if (it != c.sess->family.end())
    if (const size_t* p = std::any_cast<size_t>(&it->second)) pos = *p;
  if (pos >= cert.size()) pos = 0;
  size_t piece = apps::state(t).settings.cert_piece;
  if (pos == 0) {
    r.data.resize(4);
    put_be32(r.data.data(), static_cast<uint32_t>(cert.size()));
    piece = piece > 4 ? piece - 4 : 1;
  }
  size_t n = std::min(piece, cert.size() - pos);
  r.data.insert(r.data.end(), cert.begin() + static_cast<long>(pos),
                cert.begin() + static_cast<long>(pos + n));
  pos += n;
  if (pos < cert.size()) {
    c.sess->family[cursor_key] = pos;
    r.status(sw::more_follows);
  } else {
    c.sess->family[cursor_key] = size_t{0};
  }
}

}  // namespace

void register_container_commands(dispatcher& d) {
  d.add(0x80, 0x40, create_container);  // "CreateContainer"
  d.add(0x80, 0x42, open_container);    // "OpenContainer"
  d.add(0x80, 0x44, close_container);   // "CloseContainer"
  d.add(0x80, 0x46, enum_containers);   // "EnumContainers"
  d.add(0x80, 0x48, delete_container);  // "DeleteContainer"
  d.add(0x80, 0x4A, container_info);    // "GetContainerInfo"
  d.add(0x80, 0x4C, import_cert);       // "ImportCertificate"
  d.add(0x80, 0x4E, export_cert);       // "ExportCertificate"
  d.add(0xC0, 0x52, set_vfs_cursor);    // "SetvFSCursor"
  d.add(0xC0, 0x70, set_ext_info);      // "SetContainerExtInfo"
  d.add(0xC0, 0x74, container_name);    // "GetContainerName"
}

}  // namespace vtoken
