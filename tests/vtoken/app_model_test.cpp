// The application model: its section survives a reopen exactly, a damaged
// section is refused, the security state stays in memory, rights and PIN
// keys follow their rules.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "vt_helpers.h"
#include "vtoken/app_model.h"
#include "vtoken/token.h"

using namespace vt_test;
using vtoken::app_state;
using vtoken::application_record;
namespace apps = vtoken::apps;

namespace {

std::unique_ptr<vtoken::token> open_token(const temp_dir& d) {
  return vtoken::token::open(d / "t", "MODEL0001", {}, vtoken::dispatcher::standard(),
                             vtoken::store_options{false});
}

application_record sample_app() {
  application_record a;
  a.id = 7;
  a.name = std::string(32, 'N');
  const char* admin = "admin-pin";
  const char* user = "12345678901234567890";  // 20 characters: the two keys differ
  apps::set_pin(a.admin_pin, reinterpret_cast<const uint8_t*>(admin), strlen(admin));
  apps::set_pin(a.user_pin, reinterpret_cast<const uint8_t*>(user), strlen(user));
  a.user_pin.max_retries = 6;
  a.user_pin.retries_left = 2;
  a.user_pin.is_default = false;
  a.create_file_rights = 0x11;
  vtoken::file_record f;
  f.name = "file";
  f.data = bytes(300, 0x5A);
  f.read_rights = 0xFF;
  f.write_rights = 0x10;
  a.files.push_back(f);
  vtoken::container_record c;
  c.id = 9;
  c.name = "cont";
  c.type = 2;
  c.sign_key_bits = 256;
  c.objects["cert.sign"] = bytes(5000, 0x30);
  EXPECT_TRUE(apps::set_ext_info(c, 0x0102, {1, 2, 3}));
  a.containers.push_back(c);
  return a;
}

TEST(AppModel, SectionSurvivesReopenAndSecurityDoesNot) {
  temp_dir d;
  {
    auto t = open_token(d);
    app_state& s = apps::state(*t);
    s.apps.push_back(sample_app());
    s.next_app_id = 8;
    s.next_container_id = 10;
    s.settings.list_piece = 17;
    s.settings.allow_delete_without_auth = false;
    s.security[7] = {true, true, false, 1};
    apps::commit(*t);
    EXPECT_EQ(apps::security_word(*t, 7), 0x10u);
  }
  auto t = open_token(d);
  app_state& s = apps::state(*t);
  ASSERT_EQ(s.apps.size(), 2u);  // with the reserved application
  ASSERT_NE(apps::find(*t, 7), nullptr);
  const application_record& a = *apps::find(*t, 7);
  application_record want = sample_app();
  EXPECT_EQ(a.id, 7);
  EXPECT_EQ(a.name, want.name);
  EXPECT_EQ(a.admin_pin.verify_key, want.admin_pin.verify_key);
  EXPECT_EQ(a.user_pin.verify_key, want.user_pin.verify_key);
  EXPECT_EQ(a.user_pin.fixed16_key, want.user_pin.fixed16_key);
  EXPECT_EQ(a.user_pin.max_retries, 6);
  EXPECT_EQ(a.user_pin.retries_left, 2);
  EXPECT_FALSE(a.user_pin.is_default);
  EXPECT_TRUE(a.admin_pin.is_default);
  EXPECT_EQ(a.create_file_rights, 0x11u);
  ASSERT_EQ(a.files.size(), 1u);
  EXPECT_EQ(a.files[0].data, want.files[0].data);
  EXPECT_EQ(a.files[0].write_rights, 0x10u);
  ASSERT_EQ(a.containers.size(), 1u);
  EXPECT_EQ(a.containers[0].objects, want.containers[0].objects);
  EXPECT_EQ(a.containers[0].sign_key_bits, 256u);
  EXPECT_EQ(apps::ext_info_of(a.containers[0], 0x0102), bytes({1, 2, 3}));
  EXPECT_FALSE(apps::ext_info_of(a.containers[0], 0x0103).has_value());
  EXPECT_EQ(s.next_app_id, 8);
  EXPECT_EQ(s.next_container_id, 10);
  EXPECT_EQ(s.settings.list_piece, 17);
  EXPECT_FALSE(s.settings.allow_delete_without_auth);
  // Logins are never stored: after a reopen nobody is logged in, nothing open.
  EXPECT_EQ(apps::security_word(*t, 7), 0u);
  EXPECT_EQ(apps::find_open(*t, 7), nullptr);
  EXPECT_NE(apps::find(*t, 7), nullptr);
}

TEST(AppModel, FailedWriteKeepsLoginsButRollsBackData) {
  temp_dir d;
  auto t = open_token(d);
  apps::state(*t).apps.push_back(sample_app());
  apps::state(*t).security[7] = {true, false, true, 1};
  apps::commit(*t);
  apps::state(*t).apps.clear();
  t->fail_next_writes(1);
  EXPECT_THROW(apps::commit(*t), vtoken::store_error);
  EXPECT_NE(apps::find(*t, 7), nullptr);
  EXPECT_EQ(apps::security_word(*t, 7), 0x01u);
}

TEST(AppModel, RightsFollowTheSecurityState) {
  temp_dir d;
  auto t = open_token(d);
  apps::state(*t).apps.push_back(sample_app());
  struct row {
    vtoken::app_security s;
    uint32_t rights;
    bool want;
  } rows[] = {
      {{false, false, false, 0}, 0xFF, true},  {{true, false, false, 1}, 0x00, false},
      {{true, false, true, 1}, 0x00, false},   {{true, false, false, 1}, 0x01, false},
      {{true, false, true, 1}, 0x01, true},    {{true, true, false, 1}, 0x01, false},
      {{true, true, false, 1}, 0x10, true},    {{true, false, true, 1}, 0x10, false},
      {{true, false, true, 1}, 0x11, true},    {{true, true, false, 1}, 0x11, true},
      {{true, false, false, 1}, 0x11, false},  {{false, true, true, 0}, 0x11, false},
      {{true, true, true, 1}, 0x02, false},
  };
  for (const row& r : rows) {
    apps::state(*t).security[7] = r.s;
    EXPECT_EQ(apps::rights_satisfied(*t, 7, r.rights), r.want)
        << "rights " << r.rights << " user " << r.s.user << " admin " << r.s.admin;
  }
  EXPECT_FALSE(apps::rights_satisfied(*t, 8, 0xFF));  // no such application
  EXPECT_TRUE(apps::valid_rights(0x11));
  EXPECT_FALSE(apps::valid_rights(0x02));
}

TEST(AppModel, DamagedSectionIsRefused) {
  temp_dir d;
  {
    auto t = open_token(d);
    application_record a = sample_app();
    a.user_pin.retries_left = 9;  // more than max_retries 6
    apps::state(*t).apps.push_back(a);
    apps::commit(*t);
  }
  EXPECT_THROW(open_token(d), vtoken::store_error);
}

// SHA-1 of the PIN zero-filled to the hashed length, first 16 bytes.
bytes reference_key(const std::string& pin, size_t hashed) {
  bytes buf(hashed, 0);
  std::memcpy(buf.data(), pin.data(), std::min(pin.size(), hashed));
  uint8_t d[20];
  EVP_Digest(buf.data(), buf.size(), d, nullptr, EVP_sha1(), nullptr);
  return bytes(d, d + 16);
}

TEST(AppModel, PinKeysOfBothForms) {
  auto key = [](auto f, const std::string& p) {
    return f(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  };
  const std::string six = "123456", twenty = "abcdefghijklmnopqrst", forty(40, 'x');
  EXPECT_EQ(key(apps::pin_verify_key, six), reference_key(six, 16));
  EXPECT_EQ(key(apps::pin_fixed16_key, six), reference_key(six, 16));
  EXPECT_EQ(key(apps::pin_verify_key, twenty), reference_key(twenty, 20));
  EXPECT_EQ(key(apps::pin_fixed16_key, twenty), reference_key(twenty, 16));
  EXPECT_EQ(key(apps::pin_verify_key, forty), reference_key(forty, 32));
}

}  // namespace
