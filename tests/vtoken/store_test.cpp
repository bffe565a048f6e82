// The token's store: round trips, family sections, refusal of damaged or
// unknown files, atomic replacement and the directory lock (a process killed
// while it writes: store_kill_test.cpp).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "vt_helpers.h"
#include "vtoken/store.h"
#include "vtoken/token.h"

using namespace vt_test;

namespace {

// A family with some state, as later command families will have.
struct counter_state : vtoken::family_state {
  // The section stores no field names, so save and load must handle count and note in the same
  // order.
  uint32_t count = 0;
  std::string note;
  // Written with the section and handed back to load as v, which accepts only this number.
  uint16_t version() const override { return 3; }
  void save(vtoken::store_writer& w) const override {
    w.u32(count);
    w.str(note);
  }
  void load(vtoken::store_reader& r, uint16_t v) override {
    if (v != 3) r.fail("unknown version");
    count = r.u32();
    note = r.str(64);
  }
};

// Binary mode keeps every byte as stored. A file that cannot be opened reads as empty.
bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), {});
}
// The old content is dropped first, so a shorter image leaves no tail of the longer one behind.
void write_file(const std::filesystem::path& p, const bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Recomputes the trailing SHA-256 after a deliberate edit of the header.
void reseal(bytes& img) {
  unsigned int len = 0;
  // The hash covers everything but the last 32 bytes and overwrites those, so the image must be at
  // least that long. Without it, an edited header would be refused for its checksum and the later
  // checks would never run.
  EVP_Digest(img.data(), img.size() - 32, img.data() + img.size() - 32, &len, EVP_sha256(), nullptr);
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    // Only this dispatcher knows the CNTR section; without_family_ plays the build that does not.
    with_family_.add_state("CNTR", [] { return std::make_unique<counter_state>(); });
  }
  // Every call uses the same folder and serial, so a second open sees what the first stored. The
  // earlier token must be closed by then, which is why the tests keep it in an inner block.
  std::unique_ptr<vtoken::token> open(const vtoken::dispatcher& d) {
    return vtoken::token::open(dir_ / "t", "STORE0001", {}, d);
  }
  std::filesystem::path file() const { return dir_ / "t" / "token.bin"; }

  temp_dir dir_;
  vtoken::dispatcher with_family_;
  vtoken::dispatcher without_family_;
};

}  // namespace

TEST_F(StoreTest, ModelRoundTrip) {
  vtoken::token_model m = vtoken::make_new_model("RT0001");
  m.dev.label = "round trip";
  m.dev.buffer_size = 1500;
  m.dev.cap_word = 0x0102;
  m.dev.cap_word2 = 0x0304;
  m.oem[0] = 0x11;
  m.oem[0x7FFF] = 0x22;
  m.set_family("fam");
  // The round trip is made in memory, with no file or token involved.
  vtoken::bytes img = vtoken::serialize_model(m);
  vtoken::token_model back = vtoken::deserialize_model(img, {});
  EXPECT_EQ(back.dev.label, "round trip");
  EXPECT_EQ(back.dev.serial, "RT0001");
  EXPECT_EQ(back.dev.buffer_size, 1500);
  EXPECT_EQ(back.dev.cap_word, 0x0102);
  EXPECT_EQ(back.dev.cap_word2, 0x0304);
  EXPECT_EQ(back.name, m.name);
  EXPECT_EQ(back.hw_serial, m.hw_serial);
  EXPECT_EQ(back.oem, m.oem);
  EXPECT_EQ(back.family(), "fam");
}

TEST_F(StoreTest, FamilySectionsPersist) {
  {
    auto t = open(with_family_);
    auto& c = t->state<counter_state>("CNTR");
    c.count = 41;
    c.note = "kept";
    // The fields are changed in memory only; the commit puts them in the file that the next open
    // reads.
    t->commit();
  }
  auto t = open(with_family_);
  EXPECT_EQ(t->state<counter_state>("CNTR").count, 41u);
  EXPECT_EQ(t->state<counter_state>("CNTR").note, "kept");
}

TEST_F(StoreTest, UnknownSectionIsRefused) {
  {
    auto t = open(with_family_);
    t->state<counter_state>("CNTR").count = 1;
    t->commit();
  }
  bytes before = read_file(file());
  try {
    open(without_family_);
    // FAIL leaves the test at once, so the byte comparison at the end runs only after a refusal.
    FAIL() << "a file with a section this build does not know must be refused";
  } catch (const vtoken::store_error& e) {
    EXPECT_NE(std::string(e.what()).find("unknown section CNTR"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(file()), before) << "a refused file is left as it is";
}

TEST_F(StoreTest, DamagedFilesAreRefused) {
  { open(without_family_)->set_label("good"); }
  const bytes good = read_file(file());

  // The reason is a piece of the expected error text, so a file refused for some other cause does
  // not pass.
  struct row {
    const char* what;
    std::function<void(bytes&)> damage;
    const char* reason;
  };
  const std::vector<row> rows = {
      {"one bit flipped in the body", [](bytes& b) { b[40] ^= 0x01; }, "checksum"},
      {"last byte of the checksum", [](bytes& b) { b.back() ^= 0x80; }, "checksum"},
      {"cut short", [](bytes& b) { b.resize(b.size() - 5); }, "length"},
      {"empty", [](bytes& b) { b.clear(); }, "too short"},
      {"bad magic", [](bytes& b) { b[0] = 'X'; }, "magic"},
      {"newer format version",
       [](bytes& b) {
         // The checksum is made good again, so that the version is what gets refused.
         b[9] = 2;
         reseal(b);
       },
       "version 2"},
      {"section length beyond the body",
       [](bytes& b) {
         // The first section starts at offset 16: four bytes of name, the version in bytes 20 and
         // 21, and the length from byte 22 on. A large value there points far behind the end of
         // the body.
         b[16 + 6] = 0x7F;  // DEVI payload length
         reseal(b);
       },
       "past the end"},
      {"unknown DEVI version",
       [](bytes& b) {
         b[16 + 5] = 9;
         reseal(b);
       },
       "section DEVI"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row damages a fresh copy, so the damage does not add up.
    bytes img = good;
    r.damage(img);
    write_file(file(), img);
    try {
      open(without_family_);
      ADD_FAILURE() << "opened a damaged file";
    } catch (const vtoken::store_error& e) {
      EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("token.bin"), std::string::npos) << "names the file";
    }
  }
  // The undamaged image opens again, which shows that the refused attempts left neither a lock nor
  // a changed state behind.
  write_file(file(), good);
  EXPECT_EQ(open(without_family_)->info().label, "good");
}

TEST_F(StoreTest, LeftoverTemporaryFileIsNotTheState) {
  { open(without_family_)->set_label("old"); }
  const std::filesystem::path tmp = dir_ / "t" / "token.bin.tmp";

  // A write that died half way.
  bytes partial = read_file(file());
  // Half an image could never be read as a state, so opening must depend on token.bin alone.
  partial.resize(partial.size() / 2);
  write_file(tmp, partial);
  EXPECT_EQ(open(without_family_)->info().label, "old");
  EXPECT_FALSE(std::filesystem::exists(tmp)) << "the leftover is cleaned up";

  // A complete new image that was never renamed: the rename is the commit.
  vtoken::token_model m = vtoken::deserialize_model(read_file(file()), {});
  // This image is complete and would load, so only the missing rename keeps it from being the
  // state.
  m.dev.label = "new";
  write_file(tmp, vtoken::serialize_model(m));
  EXPECT_EQ(open(without_family_)->info().label, "old");
}

TEST_F(StoreTest, DirectoryIsLockedWhileOpen) {
  auto t = open(without_family_);
  EXPECT_THROW(open(without_family_), vtoken::store_error);
  // Closing the token gives up the lock, so the next open succeeds.
  t.reset();
  EXPECT_NO_THROW(open(without_family_));
}
