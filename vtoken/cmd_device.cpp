// Device management commands: device information, label, random numbers,
// file-system capacity, hardware serial, OEM information area.
#include "vtoken/crypto.h"
#include "vtoken/dispatcher.h"
#include "vtoken/status.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

constexpr size_t dev_info_size = 288;
constexpr size_t short_dev_info_size = 68;

bytes dev_info_reply(const token_model& m) {
  const device_info& d = m.dev;
  bytes r(dev_info_size, 0);
  r[0] = d.version_major;
  r[1] = d.version_minor;
  put_text(&r[4], 64, d.manufacturer);
  put_text(&r[68], 64, d.issuer);
  put_text(&r[132], 32, d.label);
  put_text(&r[164], 32, d.serial);
  r[196] = d.hw_major;
  r[197] = d.hw_minor;
  r[198] = d.fw_major;
  r[199] = d.fw_minor;
  // The algorithm words travel in the host's byte order; the hosts of this
  // token family are little-endian.
  put_le32(&r[200], d.alg_sym_cap);
  put_le32(&r[204], d.alg_asym_cap);
  put_le32(&r[208], d.alg_hash_cap);
  put_le32(&r[212], d.dev_auth_alg);
  put_be32(&r[216], d.total_space);
  put_be32(&r[220], d.free_space);
  put_be16(&r[224], d.buffer_size);
  put_be16(&r[226], d.cap_word);
  put_be16(&r[228], d.cap_word2);
  return r;
}

// Short form: serial (0-31), name (32-63), buffer size and capability word
// (64-67, big-endian).
bytes short_dev_info_reply(const token_model& m) {
  bytes r(short_dev_info_size, 0);
  put_text(&r[0], 32, m.dev.serial);
  put_text(&r[32], 32, m.name);
  put_be16(&r[64], m.dev.buffer_size);
  put_be16(&r[66], m.dev.cap_word);
  return r;
}

void get_dev_info(token& t, const command& c, response& r) {
  if (c.p2 != 0 || c.p1 > 1) return r.fail(sw::wrong_p1p2);
  if (!c.data.empty()) return r.fail(sw::wrong_length);
  r.data = c.p1 == 0 ? dev_info_reply(t.model()) : short_dev_info_reply(t.model());
}

void set_label(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (c.data.size() > max_label_length) return r.fail(sw::wrong_length);
  t.model().dev.label.assign(c.data.begin(), c.data.end());
  t.commit();
}

// P1 0: random bytes; P1 1: a challenge for remote unblocking. Both come
// from the same generator and both become the token's last challenge.
void gen_random(token& t, const command& c, response& r) {
  if (c.p2 != 0 || c.p1 > 1) return r.fail(sw::wrong_p1p2);
  if (!c.data.empty() || !c.has_le || c.le == 0 || c.le > t.model().dev.buffer_size)
    return r.fail(sw::wrong_length);
  r.data = random_bytes(c.le);
  t.set_challenge(bytes(r.data.begin(),
                        r.data.begin() + std::min<size_t>(r.data.size(), token::max_challenge)));
}

void get_fs_max_cap(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (!c.data.empty()) return r.fail(sw::wrong_length);
  r.data.resize(4);
  put_be32(r.data.data(), t.model().dev.total_space);
}

void get_raw_hw_sn(token& t, const command& c, response& r) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  if (!c.data.empty()) return r.fail(sw::wrong_length);
  r.data = t.model().hw_serial;
}

void read_oem_info(token& t, const command& c, response& r) {
  const size_t offset = c.p1p2();
  if (!c.data.empty() || !c.has_le || c.le > t.model().dev.buffer_size)
    return r.fail(sw::wrong_length);
  if (offset + c.le > oem_area_size) return r.fail(sw::wrong_p1p2);
  const bytes& oem = t.model().oem;
  r.data.assign(oem.begin() + static_cast<long>(offset),
                oem.begin() + static_cast<long>(offset + c.le));
}

void write_oem_info(token& t, const command& c, response& r) {
  const size_t offset = c.p1p2();
  if (c.data.empty()) return r.fail(sw::wrong_length);
  if (c.data.size() > oem_area_size - offset) return r.fail(sw::wrong_p1p2);
  std::copy(c.data.begin(), c.data.end(), t.model().oem.begin() + static_cast<long>(offset));
  t.commit();
}

}  // namespace

void register_device_commands(dispatcher& d) {
  d.add(0x80, 0x04, get_dev_info);  // "GetDevInfo" (P1 0), "GetShortDevInfo" (P1 1)
  d.add(0x80, 0x02, set_label);     // "SetLabel"
  d.add(0x80, 0x50, gen_random);    // "GenRandom"
  d.add(0xC0, 0x02, get_fs_max_cap);  // "GetFSMaxCap"
  d.add(0xC0, 0x04, get_raw_hw_sn);   // "GetRawHWSN"
  d.add(0xC0, 0x0A, read_oem_info);   // "ReadOemInfo"
  d.add(0xC0, 0x0C, write_oem_info);  // "WriteOemInfo"
}

}  // namespace vtoken
