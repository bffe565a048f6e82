#include "vtoken/store.h"

#include <cstring>
#include <set>

#include "vtoken/crypto.h"

namespace vtoken {

namespace {

constexpr char magic[8] = {'V', 'T', 'O', 'K', 'S', 'T', 'O', 'R'};
constexpr size_t header_size = 16;
constexpr size_t digest_size = 32;

constexpr uint16_t devi_version = 1;
constexpr uint16_t oema_version = 1;

bool printable_tag(const std::string& tag) {
  if (tag.size() != 4) return false;
  for (char c : tag)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

void put_section(bytes& body, const std::string& tag, uint16_t version, const bytes& payload) {
  body.insert(body.end(), tag.begin(), tag.end());
  append_be16(body, version);
  append_be32(body, static_cast<uint32_t>(payload.size()));
  body.insert(body.end(), payload.begin(), payload.end());
}

bytes save_devi(const token_model& m) {
  store_writer w;
  const device_info& d = m.dev;
  w.u8(d.version_major);
  w.u8(d.version_minor);
  w.str(d.manufacturer);
  w.str(d.issuer);
  w.str(d.label);
  w.str(d.serial);
  w.u8(d.hw_major);
  w.u8(d.hw_minor);
  w.u8(d.fw_major);
  w.u8(d.fw_minor);
  w.u32(d.alg_sym_cap);
  w.u32(d.alg_asym_cap);
  w.u32(d.alg_hash_cap);
  w.u32(d.dev_auth_alg);
  w.u32(d.total_space);
  w.u32(d.free_space);
  w.u16(d.buffer_size);
  w.u16(d.cap_word);
  w.u16(d.cap_word2);
  w.str(m.name);
  w.blob(m.hw_serial);
  return std::move(w.data());
}

void load_devi(token_model& m, store_reader& r, uint16_t version) {
  if (version != devi_version) r.fail("unknown section version " + std::to_string(version));
  device_info& d = m.dev;
  d.version_major = r.u8();
  d.version_minor = r.u8();
  d.manufacturer = r.str(64);
  d.issuer = r.str(64);
  d.label = r.str(max_label_length);
  d.serial = r.str(max_serial_length);
  d.hw_major = r.u8();
  d.hw_minor = r.u8();
  d.fw_major = r.u8();
  d.fw_minor = r.u8();
  d.alg_sym_cap = r.u32();
  d.alg_asym_cap = r.u32();
  d.alg_hash_cap = r.u32();
  d.dev_auth_alg = r.u32();
  d.total_space = r.u32();
  d.free_space = r.u32();
  d.buffer_size = r.u16();
  d.cap_word = r.u16();
  d.cap_word2 = r.u16();
  m.name = r.str(max_name_length);
  m.hw_serial = r.blob(max_hw_serial_length);
  r.done();
  if (!valid_serial(d.serial)) r.fail("invalid serial");
}

bytes save_oema(const token_model& m) {
  // Erased bytes (0xFF) at the end of the area are not stored.
  size_t n = m.oem.size();
  while (n > 0 && m.oem[n - 1] == 0xFF) --n;
  store_writer w;
  w.blob(m.oem.data(), n);
  return std::move(w.data());
}

void load_oema(token_model& m, store_reader& r, uint16_t version) {
  if (version != oema_version) r.fail("unknown section version " + std::to_string(version));
  bytes b = r.blob(oem_area_size);
  r.done();
  m.oem.assign(oem_area_size, 0xFF);
  std::copy(b.begin(), b.end(), m.oem.begin());
}

}  // namespace

// ---------------------------------------------------------------------------
// Section fields

void store_writer::blob(const uint8_t* p, size_t n) {
  u32(static_cast<uint32_t>(n));
  out_.insert(out_.end(), p, p + n);
}

const uint8_t* store_reader::need(size_t k) {
  if (n_ - pos_ < k) fail("truncated");
  const uint8_t* p = p_ + pos_;
  pos_ += k;
  return p;
}

uint8_t store_reader::u8() { return *need(1); }
uint16_t store_reader::u16() { return get_be16(need(2)); }
uint32_t store_reader::u32() { return get_be32(need(4)); }

bytes store_reader::blob(size_t max) {
  uint32_t n = u32();
  if (n > max) fail("field of " + std::to_string(n) + " bytes, at most " + std::to_string(max));
  const uint8_t* p = need(n);
  return bytes(p, p + n);
}

std::string store_reader::str(size_t max) {
  bytes b = blob(max);
  return std::string(b.begin(), b.end());
}

void store_reader::done() const {
  if (pos_ != n_) fail(std::to_string(n_ - pos_) + " unread bytes");
}

void store_reader::fail(const std::string& why) const {
  throw store_error("section " + section_ + ": " + why);
}

// ---------------------------------------------------------------------------
// Images

bytes serialize_model(const token_model& m) {
  bytes body;
  put_section(body, "DEVI", devi_version, save_devi(m));
  put_section(body, "OEMA", oema_version, save_oema(m));
  for (const auto& [tag, state] : m.families) {
    if (!state) continue;
    if (!printable_tag(tag)) throw store_error("bad family section tag");
    store_writer w;
    state->save(w);
    put_section(body, tag, state->version(), w.data());
  }
  bytes image(magic, magic + 8);
  append_be16(image, store_format_version);
  append_be16(image, 0);
  append_be32(image, static_cast<uint32_t>(body.size()));
  image.insert(image.end(), body.begin(), body.end());
  bytes digest = sha256(image.data(), image.size());
  image.insert(image.end(), digest.begin(), digest.end());
  return image;
}

token_model deserialize_model(const bytes& image, const state_factories& factories) {
  if (image.size() < header_size + digest_size) throw store_error("file too short");
  if (std::memcmp(image.data(), magic, 8) != 0) throw store_error("not a token store (bad magic)");
  uint16_t version = get_be16(image.data() + 8);
  if (version != store_format_version)
    throw store_error("unsupported store format version " + std::to_string(version));
  uint32_t body_len = get_be32(image.data() + 12);
  if (image.size() != header_size + size_t{body_len} + digest_size)
    throw store_error("file length does not match its header");
  bytes digest = sha256(image.data(), header_size + body_len);
  if (std::memcmp(digest.data(), image.data() + header_size + body_len, digest_size) != 0)
    throw store_error("checksum mismatch (corrupt file)");

  token_model m;
  std::set<std::string> seen;
  const uint8_t* p = image.data() + header_size;
  size_t left = body_len;
  while (left > 0) {
    if (left < 10) throw store_error("truncated section header");
    std::string tag(reinterpret_cast<const char*>(p), 4);
    uint16_t sv = get_be16(p + 4);
    uint32_t len = get_be32(p + 6);
    p += 10;
    left -= 10;
    if (len > left) throw store_error("section " + tag + " runs past the end");
    if (!printable_tag(tag)) throw store_error("bad section tag");
    if (!seen.insert(tag).second) throw store_error("section " + tag + " repeated");
    store_reader r(p, len, tag);
    if (tag == "DEVI") {
      load_devi(m, r, sv);
    } else if (tag == "OEMA") {
      load_oema(m, r, sv);
    } else {
      auto f = factories.find(tag);
      if (f == factories.end()) throw store_error("unknown section " + tag);
      auto state = f->second();
      state->load(r, sv);
      r.done();
      m.families[tag] = std::move(state);
    }
    p += len;
    left -= len;
  }
  if (!seen.count("DEVI") || !seen.count("OEMA")) throw store_error("required section missing");
  return m;
}

// ---------------------------------------------------------------------------
// Files (the OS side: store_posix.cpp, store_win32.cpp)

void token_store::write(const bytes& image) {
  if (fail_writes_ > 0) {
    --fail_writes_;
    throw store_error("cannot write " + file().string() + ": injected failure");
  }
  write_image(image);
}

}  // namespace vtoken
