// The token's file commands: creation rules, rights against the security
// state, reads and writes inside the file (plain and processed with a
// session key, against OpenSSL), continued name lists, space, and the files
// surviving a reopen (or a failed write leaving them as they were).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "support/openssl_ref.h"
#include "token_fixture.h"
#include "vt_helpers.h"
#include "vtoken/app_model.h"
#include "vtoken/sym.h"
#include "vtoken/token.h"

using namespace vt_test;
namespace apps = vtoken::apps;

namespace {

// Must stay below 256: delete_file() and enum_files put it into P2 alone and send 0 as P1.
constexpr uint16_t app_id = 5;

bytes be16b(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
void append(bytes& a, const bytes& b) { a.insert(a.end(), b.begin(), b.end()); }
bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// Builds the 44-byte record: the name padded with zeros to 32 bytes, then size, read rights and
// write rights of four bytes each. The name is copied without a length check, so it must not
// exceed 32 characters or it would run into the size.
bytes create(const std::string& name, uint32_t size, uint32_t rr, uint32_t wr, uint16_t app = app_id) {
  bytes rec(44, 0);
  std::copy(name.begin(), name.end(), rec.begin());
  for (int i = 0; i < 4; ++i) {
    // The size is big-endian and both rights are little-endian: size 300 (0x012C) becomes 00 00 01
    // 2C, rights 0x10 become 10 00 00 00.
    rec[32 + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
    rec[36 + i] = static_cast<uint8_t>(rr >> (8 * i));
    rec[40 + i] = static_cast<uint8_t>(wr >> (8 * i));
  }
  return apdu3e(0x80, 0x30, static_cast<uint8_t>(app >> 8), static_cast<uint8_t>(app), rec);
}
bytes info(const std::string& name, uint16_t app = app_id) {
  return apdu4e(0x80, 0x36, static_cast<uint8_t>(app >> 8), static_cast<uint8_t>(app), text(name), 12);
}
bytes delete_file(const std::string& name) { return apdu3e(0x80, 0x32, 0, app_id, text(name)); }
const bytes enum_files = apdu2e(0x80, 0x34, 0, app_id, 0);
// The length is sent twice, inside the data and as Le, so the reply is never asked to be shorter
// than the read itself.
bytes read_file(const std::string& name, uint16_t off, uint16_t len) {
  bytes d = be16b(app_id);
  append(d, be16b(off));
  append(d, be16b(len));
  append(d, be16b(static_cast<uint32_t>(name.size())));
  append(d, text(name));
  return apdu4e(0x80, 0x38, 0, 0, d, len);
}
// The data length stands after the name, in the two bytes right before the data. A test that
// falsifies it counts back from the end of the APDU.
bytes write_file(const std::string& name, uint16_t off, const bytes& data) {
  bytes d = be16b(app_id);
  append(d, be16b(off));
  append(d, be16b(static_cast<uint32_t>(name.size())));
  append(d, text(name));
  append(d, be16b(static_cast<uint32_t>(data.size())));
  append(d, data);
  return apdu3e(0x80, 0x3A, 0, 0, d);
}

// The step of 11 is odd, so values repeat after 256 bytes and not sooner. Two patterns with
// different seeds differ at every position, which shows old content left behind by a write.
bytes pattern(size_t n, uint8_t seed = 0) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 11);
  return b;
}

class FileCommands : public token_test {
 protected:
  FileCommands() : token_test("FILE0001") {}
  // The application is put straight into the token's state and then committed, so that it is still
  // there after a reopen. It starts open with nobody logged in.
  void SetUp() override {
    vtoken::application_record a;
    a.id = app_id;
    a.name = "APP";
    a.create_file_rights = 0x10;
    const uint8_t pin[] = "12345678";
    apps::set_pin(a.admin_pin, pin, 8);
    apps::set_pin(a.user_pin, pin, 8);
    apps::state(*t).apps.push_back(a);
    apps::commit(*t);
    login(false, false);
  }
  // Sets the security state directly, without sending a PIN. The reopen test calls it again for
  // the new token object.
  void login(bool user, bool admin) { apps::state(*t).security[app_id] = {true, user, admin, 1}; }
};

}  // namespace

TEST_F(FileCommands, CreationRules) {
  EXPECT_EQ(sw(create("f", 10, 0xFF, 0xFF)), 0x6982);  // create-file rights: the user
  login(true, false);
  // The user is logged in by now, so a row fails for the rule it breaks and not for missing
  // rights.
  const struct {
    const char* what;
    bytes apdu;
    uint16_t sw;
  } rows[] = {
      {"size beyond 16 bits", create("f", 0x10000, 0xFF, 0xFF), 0x6A80},
      {"read rights", create("f", 10, 0x02, 0xFF), 0x6A80},
      {"write rights", create("f", 10, 0xFF, 0x12), 0x6A80},
      {"empty name", create("", 10, 0xFF, 0xFF), 0x6A80},
      {"short record", apdu3e(0x80, 0x30, 0, app_id, bytes(43, 'a')), 0x6700},
      {"unknown application", create("f", 10, 0xFF, 0xFF, 9), 0x6A88},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(sw(row.apdu), row.sw);
  }
  ok(create("f", 300, 0xFF, 0x10));
  // The name alone decides about a duplicate; the different size and rights do not help.
  EXPECT_EQ(sw(create("f", 1, 0xFF, 0xFF)), 0x6A92);
  // The reply is size, read rights, write rights, in the byte orders of the creation record: 300
  // reads 00 00 01 2C.
  EXPECT_EQ(ok(info("f")), bytes({0, 0, 1, 0x2C, 0xFF, 0, 0, 0, 0x10, 0, 0, 0}));
  // A 32-byte name fills the field.
  const std::string name32(32, 'n');
  ok(create(name32, 0, 0x01, 0x11));
  EXPECT_EQ(ok(info(name32)), bytes({0, 0, 0, 0, 0x01, 0, 0, 0, 0x11, 0, 0, 0}));
  EXPECT_EQ(sw(info("g")), 0x6A93);
  // A closed application has no files to offer.
  apps::state(*t).security[app_id].open = false;
  EXPECT_EQ(sw(info("f")), 0x6A88);
}

// A file takes up its declared size from the moment it is created, although nothing has been
// written to it.
TEST_F(FileCommands, SpaceIsSharedByAllFiles) {
  login(true, false);
  auto free_space = [&] {
    bytes r = ok(apdu2e(0x80, 0x04, 0, 0, 0));
    return (uint32_t{r[220]} << 24) | (uint32_t{r[221]} << 16) | (uint32_t{r[222]} << 8) | r[223];
  };
  const uint32_t total = t->info().total_space;
  ok(create("a", 0xFFFF, 0xFF, 0xFF));
  EXPECT_EQ(free_space(), total - 0xFFFF);
  // Leaves exactly 10 bytes free. A single file may not exceed 0xFFFF, so this step needs a total
  // space of at most 2 * 0xFFFF + 10 = 131080 bytes.
  ok(create("b", total - 0xFFFF - 10, 0xFF, 0xFF));
  // One byte more than is left. The same name works right after, so the refused creation left no
  // file behind.
  EXPECT_EQ(sw(create("c", 11, 0xFF, 0xFF)), 0x6A84);
  ok(create("c", 10, 0xFF, 0xFF));
  EXPECT_EQ(free_space(), 0u);
  ok(delete_file("a"));
  EXPECT_EQ(free_space(), 0xFFFFu);
  EXPECT_EQ(sw(delete_file("a")), 0x6A93);
  EXPECT_EQ(sw(info("a")), 0x6A93);
  login(false, false);
  EXPECT_EQ(sw(delete_file("b")), 0x6982);
}

TEST_F(FileCommands, ReadsAndWritesFollowTheRights) {
  login(true, false);
  // The two rights are separate: the user may write but not read here, and the administrator may
  // read but not write.
  ok(create("f", 100, 0x01, 0x10));  // read: administrator, write: user
  const bytes data = pattern(100, 3);
  ok(write_file("f", 0, data));
  EXPECT_EQ(sw(read_file("f", 0, 100)), 0x6982);
  login(false, true);
  EXPECT_EQ(ok(read_file("f", 0, 100)), data);
  EXPECT_EQ(sw(write_file("f", 0, {1})), 0x6982);
  login(true, true);
  // Inside the file: exact; running past its end: up to the end; from the
  // end: nothing; beyond it: refused.
  ok(write_file("f", 98, {0xAB, 0xCD}));
  // Covers bytes 97 to 99: one old byte, then the two just written at 98 and 99.
  EXPECT_EQ(ok(read_file("f", 97, 3)), bytes({data[97], 0xAB, 0xCD}));
  EXPECT_EQ(ok(read_file("f", 90, 50)).size(), 10u);
  EXPECT_TRUE(ok(read_file("f", 100, 5)).empty());
  EXPECT_EQ(sw(read_file("f", 101, 1)), 0x6A80);
  // Unlike a read, a write is not shortened at the end of the file: 99 + 2 is 101, past the size
  // of 100.
  EXPECT_EQ(sw(write_file("f", 99, {1, 2})), 0x6A84);
  EXPECT_EQ(sw(read_file("g", 0, 1)), 0x6A93);
  // The lengths inside the data must agree with it.
  bytes bad = write_file("f", 0, {1, 2, 3});
  // The fourth byte from the end is the low byte of the data length. Lc stays correct, so the APDU
  // itself is well formed and the refusal comes from the inner length.
  bad[bad.size() - 4] = 4;  // data length 4 with 3 bytes
  EXPECT_EQ(sw(bad), 0x6700);
  // Rights 0x00: nobody.
  ok(create("never", 4, 0x00, 0x00));
  // User and administrator are both logged in at this point, and rights of 0x00 still shut them
  // out.
  EXPECT_EQ(sw(read_file("never", 0, 4)), 0x6982);
  EXPECT_EQ(sw(write_file("never", 0, {1})), 0x6982);
}

TEST_F(FileCommands, FilesSurviveReopenAndFailedWritesChangeNothing) {
  login(true, false);
  ok(create("keep", 5000, 0xFF, 0xFF));
  const bytes data = pattern(5000, 9);
  for (size_t off = 0; off < data.size(); off += 1000)
    ok(write_file("keep", static_cast<uint16_t>(off),
             bytes(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + 1000))));
  // One armed failure serves one write, so it is armed again before the creation below.
  t->fail_next_writes(1);
  EXPECT_EQ(sw(write_file("keep", 0, {0, 0, 0})), 0x6581);
  t->fail_next_writes(1);
  EXPECT_EQ(sw(create("lost", 1, 0xFF, 0xFF)), 0x6581);
  t.reset();
  t = open();
  login(false, false);
  bytes back;
  for (uint16_t off = 0; off < 5000; off += 1000) append(back, ok(read_file("keep", off, 1000)));
  // The pattern starts with 9, 20, 31, so the three zero bytes of the failed write would be seen
  // here.
  EXPECT_EQ(back, data);
  EXPECT_EQ(sw(info("lost")), 0x6A93);
}

TEST_F(FileCommands, NameListsContinue) {
  login(true, false);
  EXPECT_EQ(ok(enum_files), bytes({0}));
  for (const char* n : {"alpha", "beta", "gamma"}) ok(create(n, 1, 0xFF, 0xFF));
  // The length is given because the literal contains zeros: 6 + 5 + 6 bytes for the ended names
  // and one more zero to close the list, 18 in all. An empty list is that closing zero alone.
  const std::string want("alpha\0beta\0gamma\0\0", 18);
  EXPECT_EQ(ok(enum_files), text(want));
  apps::state(*t).settings.list_piece = 7;
  bytes all;
  std::vector<uint16_t> words;
  // With pieces of 7 the 18 bytes come as 7, 7 and 4. 0x6A9E says that more follows, 0x9000 ends
  // the list. The bound of 10 keeps the test from looping forever if the end never comes.
  for (int i = 0; i < 10; ++i) {
    bytes r = t->transmit(enum_files);
    words.push_back(sw_of(r));
    append(all, data_of(r));
    if (sw_of(r) != 0x6A9E) break;
  }
  EXPECT_EQ(words, (std::vector<uint16_t>{0x6A9E, 0x6A9E, 0x9000}));
  EXPECT_EQ(all, text(want));
  // Each connection keeps its own place in a list.
  vtoken::session other;
  // The finished list starts over here. The other session then also gets bytes 0 to 6, and this
  // connection goes on at byte 7 as if nothing had come between.
  bytes first = t->transmit(enum_files);
  auto r = t->exchange(other, enum_files.data(), enum_files.size());
  EXPECT_EQ(data_of(r.reply), text(want.substr(0, 7)));
  EXPECT_EQ(data_of(t->transmit(enum_files)), text(want.substr(7, 7)));
}

namespace {

// SM4-CTR with a zero counter over the whole file, from OpenSSL: the
// reference for the position-addressed processing.
using ref::sm4_ctr;

bytes slice(const bytes& b, size_t off, size_t n) {
  return bytes(b.begin() + static_cast<long>(off), b.begin() + static_cast<long>(off + n));
}

bytes key_ids(uint16_t app, uint16_t cont, uint16_t key) {
  bytes d = be16b(app);
  append(d, be16b(cont));
  append(d, be16b(key));
  return d;
}

// Takes the layout of read_file() and appends the six key ID bytes; the last flag goes into P1.
bytes crypt_read(const std::string& name, uint16_t off, uint16_t len, const bytes& key,
                 uint8_t last = 0) {
  bytes d = be16b(app_id);
  append(d, be16b(off));
  append(d, be16b(len));
  append(d, be16b(static_cast<uint32_t>(name.size())));
  append(d, text(name));
  append(d, key);
  return apdu4e(0xC0, 0x54, last, 0, d, len);
}

// The key IDs stand between the data length and the data, not at the end as in crypt_read().
bytes crypt_write(const std::string& name, uint16_t off, const bytes& data, const bytes& key,
                  uint8_t last = 0) {
  bytes d = be16b(app_id);
  append(d, be16b(off));
  append(d, be16b(static_cast<uint32_t>(name.size())));
  append(d, text(name));
  append(d, be16b(static_cast<uint32_t>(data.size())));
  append(d, key);
  append(d, data);
  return apdu3e(0xC0, 0x56, last, 0, d);
}

}  // namespace

TEST_F(FileCommands, KeyProcessedReadsAndWrites) {
  login(true, false);
  vtoken::container_record c;
  c.id = 2;
  c.name = "keys";
  // The container ID 2 has to agree with the one given to add_slot() and key_ids(), since the key
  // is found by application, container and key ID together.
  apps::find(*t, app_id)->containers.push_back(c);
  const bytes key = pattern(16, 0x31);
  vtoken::sym::key_slot* slot = vtoken::sym::add_slot(*t, app_id, 2, 0x401, key);
  ASSERT_NE(slot, nullptr);
  // The key ID is assigned by add_slot(), so it is read back from the slot.
  const bytes k = key_ids(app_id, 2, slot->key_id);

  ok(create("f", 3000, 0x10, 0x10));
  const bytes plain = pattern(3000, 5);
  for (uint16_t off = 0; off < 3000; off += 1000) ok(write_file("f", off, slice(plain, off, 1000)));
  // Enciphered once as a whole, so a piece matches its slice when the keystream follows the file
  // position. Offset 17, for example, needs the second 16-byte block, from its second byte on.
  const bytes cipher = sm4_ctr(key, plain);
  // Any piece at any position, either flag.
  const struct {
    uint16_t off, len;
  } pieces[] = {{0, 16}, {3, 100}, {17, 1}, {1000, 496}, {2990, 10}, {2995, 10}};
  for (const auto& p : pieces) {
    SCOPED_TRACE(p.off);
    // A read past the end is shortened: offset 2995 with length 10 yields 5 bytes.
    const size_t n = std::min<size_t>(p.len, 3000 - p.off);
    EXPECT_EQ(ok(crypt_read("f", p.off, p.len, k)), slice(cipher, p.off, n));
    EXPECT_EQ(ok(crypt_read("f", p.off, p.len, k, 1)), slice(cipher, p.off, n));
  }
  EXPECT_TRUE(ok(crypt_read("f", 3000, 0, k, 1)).empty());

  // Writes decipher: the enciphered new content lands in clear.
  const bytes fresh = pattern(3000, 77);
  const bytes fresh_cipher = sm4_ctr(key, fresh);
  // The first write ends at 496, which is 31 blocks of 16 bytes, and the second adds 2504 to reach
  // 3000. The plain read_file() below must then return the clear text.
  ok(crypt_write("f", 0, slice(fresh_cipher, 0, 496), k));
  ok(crypt_write("f", 496, slice(fresh_cipher, 496, 2504), k, 1));
  bytes back;
  for (uint16_t off = 0; off < 3000; off += 1000) append(back, ok(read_file("f", off, 1000)));
  EXPECT_EQ(back, fresh);
  ok(crypt_write("f", 0, {}, k, 1));  // an empty closing piece

  // Refusals.
  EXPECT_EQ(sw(crypt_read("f", 0, 16, key_ids(app_id, 2, 7))), 0x6A8C);
  EXPECT_EQ(sw(crypt_read("f", 0, 16, key_ids(app_id, 9, slot->key_id))), 0x6A8C);
  EXPECT_EQ(sw(crypt_read("f", 3001, 1, k)), 0x6A80);
  EXPECT_EQ(sw(crypt_write("f", 2999, {1, 2}, k)), 0x6A84);
  EXPECT_EQ(sw(crypt_read("g", 0, 1, k)), 0x6A93);
  bytes cut = crypt_read("f", 0, 16, k);
  // The APDU ends with two bytes of Le, so the third byte from the end is the last one of the key
  // ID. Lc falls with it from 15 to 14, which keeps the APDU well formed and leaves the inner
  // layout to be refused.
  cut.erase(cut.end() - 3);  // one key-ID byte less
  cut[6] = static_cast<uint8_t>(cut[6] - 1);
  EXPECT_EQ(sw(cut), 0x6700);
  EXPECT_EQ(sw(apdu4e(0xC0, 0x54, 2, 0, bytes(14, 0), 1)), 0x6A86);
  login(false, false);
  // The key is still valid, but it does not replace the file's rights: without the user both
  // commands are refused.
  EXPECT_EQ(sw(crypt_read("f", 0, 16, k)), 0x6982);
  EXPECT_EQ(sw(crypt_write("f", 0, {1}, k)), 0x6982);
}
