// File commands: the files of each application (application_record::files),
// with their sizes and read and write rights checked against the
// application's security state. Files are persisted with the "APPS" section.
//
// Choices of this token:
// - Creating and deleting a file need the application's create-file rights;
//   reading and hashing need the file's read right, writing its write right
//   (0x6982 when not satisfied).
// - A file has the size given at creation (zero-filled); a write beyond it is
//   refused with 0x6A84; a read from inside it that runs past its end gives
//   the bytes up to the end, from its end nothing, from beyond it 0x6A80.
// - Files share the device's total space with the other data of the
//   applications (apps::space_for, 0x6A84); the free space the device
//   reports is set again whenever a file comes or goes.
// - Name lists ("EnumFiles") go in pieces of the application family's list
//   piece setting, continued with 0x6A9E; the rest waits on the connection
//   for the next "EnumFiles" of the same application.
// - "CryptReadFile" and "CryptWriteFile" process the bytes with a session key
//   (of any open application) in SM4 counter mode addressed by the file
//   position: the byte at offset p is XORed with byte p mod 16 of
//   SM4(key, p / 16 as a 128-bit big-endian number). Reads give the file's
//   bytes so enciphered, writes decipher what they store. The processing
//   needs no state between pieces, so the last-piece flag (P1 0 or 1) ends
//   nothing; any SM4 session key serves, whatever mode it was made for.
#include <openssl/evp.h>

#include <algorithm>
#include <any>
#include <memory>
#include <optional>

#include "vtoken/app_model.h"
#include "vtoken/crypto.h"
#include "vtoken/dispatcher.h"
#include "vtoken/files.h"
#include "vtoken/status.h"
#include "vtoken/sym.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr size_t creation_record = 44;
constexpr const char* list_cursor_key = "file.list";

struct list_cursor {
  uint16_t app_id = 0;
  bytes rest;
};

uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// The free space "GetDevInfo" reports, after a file came or went.
void update_free_space(token& t) {
  device_info& d = t.model().dev;
  const size_t used = apps::space_used(t);
  d.free_space = used >= d.total_space ? 0 : static_cast<uint32_t>(d.total_space - used);
}

// The open application named by P1 P2, or null with the reply set.
application_record* app_of_p1p2(token& t, const command& c, response& r) {
  application_record* a = apps::find_open(t, c.p1p2());
  if (a == nullptr) r.fail(files::sw_application_not_found);
  return a;
}

bool valid_name(const std::string& name) {
  return !name.empty() && name.size() <= files::max_name &&
         name.find('\0') == std::string::npos;
}

// "CreateFile": P1 P2 application ID; data: the 44-byte creation record.
void create_file(token& t, const command& c, response& r) {
  if (c.data.size() != creation_record) return r.fail(sw::wrong_length);
  application_record* a = app_of_p1p2(t, c, r);
  if (a == nullptr) return;
  const uint8_t* d = c.data.data();
  std::string name(reinterpret_cast<const char*>(d), files::max_name);
  name.resize(name.find('\0') == std::string::npos ? files::max_name : name.find('\0'));
  const uint32_t size = get_be32(d + 32);
  const uint32_t read_rights = get_le32(d + 36);
  const uint32_t write_rights = get_le32(d + 40);
  if (name.empty() || size > files::max_size || !apps::valid_rights(read_rights) ||
      !apps::valid_rights(write_rights))
    return r.fail(sw::wrong_data);
  if (!apps::rights_satisfied(t, a->id, a->create_file_rights))
    return r.fail(sw::security_not_satisfied);
  if (files::find(*a, name) != nullptr) return r.fail(files::sw_file_exists);
  if (a->files.size() >= files::max_files_per_application || !apps::space_for(t, size))
    return r.fail(sw::not_enough_memory);
  a->files.push_back(file_record{name, bytes(size, 0), read_rights, write_rights});
  update_free_space(t);
  apps::commit(t);
}

// "DeleteFile": P1 P2 application ID; data: the name.
void delete_file(token& t, const command& c, response& r) {
  application_record* a = app_of_p1p2(t, c, r);
  if (a == nullptr) return;
  const std::string name(c.data.begin(), c.data.end());
  if (!valid_name(name)) return r.fail(sw::wrong_data);
  auto it = std::find_if(a->files.begin(), a->files.end(),
                         [&](const file_record& f) { return f.name == name; });
  if (it == a->files.end()) return r.fail(files::sw_file_not_found);
  if (!apps::rights_satisfied(t, a->id, a->create_file_rights))
    return r.fail(sw::security_not_satisfied);
  a->files.erase(it);
  update_free_space(t);
  apps::commit(t);
}

// "EnumFiles": P1 P2 application ID; the names, each ending in NUL, and one
// more NUL.
void enum_files(token& t, const command& c, response& r) {
  if (!c.data.empty()) return r.fail(sw::wrong_length);
  application_record* a = app_of_p1p2(t, c, r);
  if (a == nullptr) return;
  auto& slot = c.sess->family[list_cursor_key];
  list_cursor* cur = std::any_cast<list_cursor>(&slot);
  if (cur == nullptr || cur->app_id != a->id || cur->rest.empty()) {
    list_cursor fresh;
    fresh.app_id = a->id;
    for (const file_record& f : a->files) {
      fresh.rest.insert(fresh.rest.end(), f.name.begin(), f.name.end());
      fresh.rest.push_back(0);
    }
    fresh.rest.push_back(0);
    slot = std::move(fresh);
    cur = std::any_cast<list_cursor>(&slot);
  }
  size_t piece = std::max<size_t>(1, apps::state(t).settings.list_piece);
  if (c.has_le) piece = std::min<size_t>(piece, c.le);
  const size_t n = std::min(piece, cur->rest.size());
  r.data.assign(cur->rest.begin(), cur->rest.begin() + static_cast<long>(n));
  cur->rest.erase(cur->rest.begin(), cur->rest.begin() + static_cast<long>(n));
  if (!cur->rest.empty()) r.status(sw::more_follows);
}

// "GetFileInfo": P1 P2 application ID; data: the name. Reply: size (4,
// most significant byte first), read and write rights (4 each, least
// significant byte first).
void get_file_info(token& t, const command& c, response& r) {
  application_record* a = app_of_p1p2(t, c, r);
  if (a == nullptr) return;
  const std::string name(c.data.begin(), c.data.end());
  if (!valid_name(name)) return r.fail(sw::wrong_data);
  const file_record* f = files::find(*a, name);
  if (f == nullptr) return r.fail(files::sw_file_not_found);
  r.data.resize(12);
  put_be32(&r.data[0], static_cast<uint32_t>(f->data.size()));
  put_le32(&r.data[4], f->read_rights);
  put_le32(&r.data[8], f->write_rights);
}

// The application and file a "ReadFile"/"WriteFile" names in its data,
// which starts with the application ID and the offset; for reads a length
// follows. Null with the reply set when either is missing.
struct file_ref {
  uint16_t app_id = 0;
  size_t offset = 0;
  size_t length = 0;  // reads only
  size_t end = 0;     // where the name ends in the data
  file_record* file = nullptr;
};

bool locate(token& t, const bytes& d, bool with_length, file_ref* out, response& r) {
  const size_t fixed = with_length ? 8 : 6;
  if (d.size() < fixed) {
    r.fail(sw::wrong_length);
    return false;
  }
  out->app_id = get_be16(&d[0]);
  out->offset = get_be16(&d[2]);
  if (with_length) out->length = get_be16(&d[4]);
  const size_t name_length = get_be16(&d[fixed - 2]);
  if (d.size() < fixed + name_length) {
    r.fail(sw::wrong_length);
    return false;
  }
  out->end = fixed + name_length;
  application_record* a = apps::find_open(t, out->app_id);
  if (a == nullptr) {
    r.fail(files::sw_application_not_found);
    return false;
  }
  out->file = files::find(*a, std::string(d.begin() + static_cast<long>(fixed),
                                          d.begin() + static_cast<long>(out->end)));
  if (out->file == nullptr) {
    r.fail(files::sw_file_not_found);
    return false;
  }
  return true;
}

// How many bytes a read of the file returns, after the checks of both read
// commands: the read rights, a length the device buffer holds, an offset
// inside the file. nullopt after answering.
std::optional<size_t> read_count(token& t, const file_ref& f, response& r) {
  if (!apps::rights_satisfied(t, f.app_id, f.file->read_rights)) {
    r.fail(sw::security_not_satisfied);
    return std::nullopt;
  }
  if (f.length > t.model().dev.buffer_size) {
    r.fail(sw::wrong_length);
    return std::nullopt;
  }
  const bytes& data = f.file->data;
  if (f.offset > data.size()) {
    r.fail(sw::wrong_data);
    return std::nullopt;
  }
  return std::min(f.length, data.size() - f.offset);
}

// The checks of both write commands: the write rights, and room in the file
// for n bytes at the offset. False after answering.
bool writable(token& t, const file_ref& f, size_t n, response& r) {
  if (!apps::rights_satisfied(t, f.app_id, f.file->write_rights)) {
    r.fail(sw::security_not_satisfied);
    return false;
  }
  if (f.offset + n > f.file->data.size()) {
    r.fail(sw::not_enough_memory);
    return false;
  }
  return true;
}

// "ReadFile": application ID, offset, length, name length, name.
void read_file(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  file_ref f;
  if (!locate(t, c.data, true, &f, r)) return;
  if (f.end != c.data.size()) return r.fail(sw::wrong_length);
  std::optional<size_t> n = read_count(t, f, r);
  if (!n) return;
  const bytes& data = f.file->data;
  r.data.assign(data.begin() + static_cast<long>(f.offset),
                data.begin() + static_cast<long>(f.offset + *n));
}

// "WriteFile": application ID, offset, name length, name, data length, data.
void write_file(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  file_ref f;
  if (!locate(t, c.data, false, &f, r)) return;
  const bytes& d = c.data;
  if (d.size() < f.end + 2) return r.fail(sw::wrong_length);
  const size_t n = get_be16(&d[f.end]);
  if (d.size() != f.end + 2 + n) return r.fail(sw::wrong_length);
  if (!writable(t, f, n, r)) return;
  if (n == 0) return;
  std::copy(d.begin() + static_cast<long>(f.end + 2), d.end(),
            f.file->data.begin() + static_cast<long>(f.offset));
  apps::commit(t);
}

// The position-addressed SM4 counter-mode keystream applied to n bytes that
// lie at `offset` in the file (the same operation both ways).
bytes sm4_at_position(const bytes& key, size_t offset, const uint8_t* p, size_t n) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  uint8_t counter[16] = {};
  uint64_t block = offset / 16;
  for (int i = 15; i >= 8; --i, block >>= 8) counter[i] = static_cast<uint8_t>(block);
  const size_t skip = offset % 16;
  bytes out(skip + n + 16);
  const bytes in = [&] {
    bytes v(skip, 0);
    v.insert(v.end(), p, p + n);
    return v;
  }();
  int len = 0;
  if (!ctx || key.size() != sym::sm4_key_length ||
      EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ctr(), nullptr, key.data(), counter) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())) != 1)
    throw crypto_error("SM4-CTR failed");
  return bytes(out.begin() + static_cast<long>(skip), out.begin() + static_cast<long>(skip + n));
}

// The session key named by six bytes at `at` of the data (application,
// container and key ID). It may belong to another open application than the
// file (a device-level key lives in the reserved application).
sym::key_slot* file_key(token& t, const bytes& d, size_t at, response& r) {
  command key_ids;
  key_ids.data.assign(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(at + 6));
  sym::key_slot* k = sym::slot_of(t, key_ids, r);
  if (k == nullptr) return nullptr;
  if (!sym::supported_algorithm(k->alg)) {
    r.fail(sw::wrong_data);
    return nullptr;
  }
  return k;
}

// "CryptReadFile": P1 last-piece flag; application ID, offset, length, name
// length, name, then the key's application, container and key ID.
void crypt_read_file(token& t, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 != 0) return r.fail(sw::wrong_p1p2);
  file_ref f;
  if (!locate(t, c.data, true, &f, r)) return;
  if (c.data.size() != f.end + 6) return r.fail(sw::wrong_length);
  sym::key_slot* k = file_key(t, c.data, f.end, r);
  if (k == nullptr) return;
  std::optional<size_t> n = read_count(t, f, r);
  if (!n) return;
  r.data = sm4_at_position(k->key, f.offset, f.file->data.data() + f.offset, *n);
}

// "CryptWriteFile": P1 last-piece flag; application ID, offset, name length,
// name, data length, the key's application, container and key ID, data.
void crypt_write_file(token& t, const command& c, response& r) {
  if (c.p1 > 1 || c.p2 != 0) return r.fail(sw::wrong_p1p2);
  file_ref f;
  if (!locate(t, c.data, false, &f, r)) return;
  const bytes& d = c.data;
  if (d.size() < f.end + 8) return r.fail(sw::wrong_length);
  const size_t n = get_be16(&d[f.end]);
  if (d.size() != f.end + 8 + n) return r.fail(sw::wrong_length);
  sym::key_slot* k = file_key(t, d, f.end + 2, r);
  if (k == nullptr) return;
  if (!writable(t, f, n, r)) return;
  if (n == 0) return;
  const bytes plain = sm4_at_position(k->key, f.offset, d.data() + f.end + 8, n);
  std::copy(plain.begin(), plain.end(), f.file->data.begin() + static_cast<long>(f.offset));
  apps::commit(t);
}

}  // namespace

void register_file_commands(dispatcher& d) {
  d.add(0x80, 0x30, create_file);    // "CreateFile"
  d.add(0x80, 0x32, delete_file);    // "DeleteFile"
  d.add(0x80, 0x34, enum_files);     // "EnumFiles"
  d.add(0x80, 0x36, get_file_info);  // "GetFileInfo"
  d.add(0x80, 0x38, read_file);      // "ReadFile"
  d.add(0x80, 0x3A, write_file);     // "WriteFile"
  d.add(0xC0, 0x54, crypt_read_file);   // "CryptReadFile"
  d.add(0xC0, 0x56, crypt_write_file);  // "CryptWriteFile"
}

}  // namespace vtoken
