// The token's application, PIN and container commands, sent as APDUs:
// login cryptograms used once, retry counters and lockout, the prepared-key
// PIN commands, open counts, deletion rights, continued lists and
// certificates, persistence and a store without PIN text.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>

#include "support/ossl_ptr.h"
#include "token_fixture.h"
#include "vt_helpers.h"
#include "vtoken/app_model.h"
#include "vtoken/token.h"

using namespace vt_test;
namespace apps = vtoken::apps;

namespace {

const std::string admin_pin = "AdminPin-7788";
const std::string user_pin = "user-1234";

bytes key_of(const std::string& pin) {
  bytes buf(std::max<size_t>(16, pin.size()), 0);
  memcpy(buf.data(), pin.data(), pin.size());
  uint8_t d[20];
  EVP_Digest(buf.data(), buf.size(), d, nullptr, EVP_sha1(), nullptr);
  return bytes(d, d + 16);
}

bytes sm4_encrypt(const bytes& key, const bytes& in) {
  ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EVP_EncryptUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// 08 00, the challenge, 80, zeros: one block under the PIN key.
bytes cryptogram(const std::string& pin, const bytes& challenge) {
  bytes block(16, 0);
  block[0] = 0x08;
  memcpy(&block[2], challenge.data(), 8);
  block[10] = 0x80;
  return sm4_encrypt(key_of(pin), block);
}

bytes cat(bytes a, const bytes& b) {
  a.reserve(a.size() + b.size());
  for (uint8_t x : b) a.push_back(x);
  return a;
}

bytes record(const std::string& name, const std::string& admin, uint32_t admin_retries,
             const std::string& user, uint32_t user_retries, uint32_t rights) {
  bytes r(80, 0);
  memcpy(&r[0], name.data(), std::min<size_t>(32, name.size()));
  memcpy(&r[32], admin.data(), std::min<size_t>(16, admin.size()));
  r[51] = static_cast<uint8_t>(admin_retries);
  memcpy(&r[52], user.data(), std::min<size_t>(16, user.size()));
  r[71] = static_cast<uint8_t>(user_retries);
  r[72] = static_cast<uint8_t>(rights);
  return r;
}

bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

class AppCommands : public ::testing::Test {
 protected:
  void SetUp() override { t_ = open(); }
  std::unique_ptr<vtoken::token> open() {
    return open_standard_token(dir_, "APPCMD01");
  }
  bytes tx(const bytes& apdu) { return t_->transmit(apdu); }
  uint16_t create(const std::string& name, uint32_t retries = 3) {
    return sw_of(tx(apdu3e(0x80, 0x20, 0, 0, record(name, admin_pin, retries, user_pin, retries, 0xFF))));
  }
  // Opens by name; the application ID.
  uint16_t open_app(const std::string& name) {
    bytes r = tx(apdu4e(0x80, 0x26, 0, 0, bytes(name.begin(), name.end()), 10));
    EXPECT_EQ(sw_of(r), 0x9000) << name;
    bytes d = data_of(r);
    return d.size() == 10 ? static_cast<uint16_t>((d[8] << 8) | d[9]) : 0;
  }
  bytes challenge() { return data_of(tx(apdu2e(0x80, 0x50, 0, 0, 8))); }
  uint16_t verify(uint16_t id, uint8_t type, const bytes& crypt) {
    return sw_of(tx(apdu3e(0x80, 0x18, 0, type, cat(be16(id), crypt))));
  }
  uint16_t login(uint16_t id, uint8_t type, const std::string& pin) {
    return verify(id, type, cryptogram(pin, challenge()));
  }
  bytes pin_info(uint16_t id, uint8_t type) {
    return data_of(tx(apdu4e(0x80, 0x14, 0, type, be16(id), 3)));
  }
  uint32_t security(uint16_t id) {
    bytes d = data_of(tx(apdu4e(0xC0, 0x60, 0, 0, be16(id), 8)));
    return d.size() == 8 ? uint32_t{d[4]} | (uint32_t{d[5]} << 8) | (uint32_t{d[6]} << 16) |
                               (uint32_t{d[7]} << 24)
                         : 0xFFFFFFFF;
  }

  temp_dir dir_;
  std::unique_ptr<vtoken::token> t_;
};

TEST_F(AppCommands, LoginUsesEachChallengeOnce) {
  ASSERT_EQ(create("APP"), 0x9000);
  uint16_t id = open_app("APP");
  bytes c = challenge();
  bytes crypt = cryptogram(user_pin, c);
  EXPECT_EQ(security(id), 0u);
  EXPECT_EQ(verify(id, 1, crypt), 0x9000);
  EXPECT_EQ(security(id), 0x10u);
  // The same cryptogram again: its challenge is gone.
  EXPECT_EQ(verify(id, 1, crypt), 0x6985);
  // Replayed after a fresh challenge: a wrong PIN, counted.
  challenge();
  EXPECT_EQ(verify(id, 1, crypt), 0x63C2);
  EXPECT_EQ(pin_info(id, 1), bytes({3, 2, 1}));
  // The failed attempt ended the earlier login and used up its challenge.
  EXPECT_EQ(security(id), 0u);
  EXPECT_EQ(verify(id, 1, crypt), 0x6985);
  EXPECT_EQ(login(id, 0, admin_pin), 0x9000);
  EXPECT_EQ(security(id), 0x01u);
  EXPECT_EQ(login(id, 1, user_pin), 0x9000);
  EXPECT_EQ(security(id), 0x11u);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x1C, 0, 0, be16(id)))), 0x9000);  // logout
  EXPECT_EQ(security(id), 0u);
}

TEST_F(AppCommands, RetryCounterLocksAndTheRightPinResetsIt) {
  ASSERT_EQ(create("APP", 3), 0x9000);
  uint16_t id = open_app("APP");
  EXPECT_EQ(login(id, 1, "wrong"), 0x63C2);
  EXPECT_EQ(login(id, 1, user_pin), 0x9000);
  EXPECT_EQ(pin_info(id, 1), bytes({3, 3, 1}));
  EXPECT_EQ(login(id, 1, "wrong"), 0x63C2);
  EXPECT_EQ(login(id, 1, "wrong"), 0x63C1);
  EXPECT_EQ(login(id, 1, "wrong"), 0x63C0);
  EXPECT_EQ(login(id, 1, user_pin), 0x6983);  // locked: even the right PIN
  EXPECT_EQ(pin_info(id, 1), bytes({3, 0, 1}));
  EXPECT_EQ(security(id), 0u);
  // The administrator's counter is separate.
  EXPECT_EQ(pin_info(id, 0), bytes({3, 3, 1}));
  // Unblock with the administrator's key and a new user PIN text.
  bytes unblock = cat(cat(be16(id), key_of(admin_pin)), bytes({'n', 'e', 'w', '1', '2', '3'}));
  EXPECT_EQ(sw_of(tx(apdu3e(0x84, 0x1A, 0x00, 0x01, unblock))), 0x9000);
  EXPECT_EQ(pin_info(id, 1), bytes({3, 3, 0}));
  EXPECT_EQ(login(id, 1, user_pin), 0x63C2);
  EXPECT_EQ(login(id, 1, "new123"), 0x9000);
}

TEST_F(AppCommands, PreparedKeyForms) {
  ASSERT_EQ(create("APP", 5), 0x9000);
  uint16_t id = open_app("APP");
  auto verify_ms = [&](uint8_t type, const bytes& key) {
    return sw_of(tx(apdu3e(0x80, 0x18, 0x01, type, cat(be16(id), key))));
  };
  EXPECT_EQ(verify_ms(1, key_of("nope")), 0x63C4);
  EXPECT_EQ(verify_ms(1, key_of(user_pin)), 0x9000);
  EXPECT_EQ(security(id), 0x10u);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x18, 0x01, 1, cat(be16(id), bytes(15, 0))))), 0x6700);
  // Change: old key, new key.
  bytes change = cat(cat(be16(id), key_of(user_pin)), key_of("changed"));
  EXPECT_EQ(sw_of(tx(apdu3e(0x84, 0x16, 0x01, 0x01, change))), 0x9000);
  EXPECT_EQ(pin_info(id, 1), bytes({5, 5, 0}));
  EXPECT_EQ(login(id, 1, "changed"), 0x9000);
  // A wrong old key counts against the PIN.
  EXPECT_EQ(sw_of(tx(apdu3e(0x84, 0x16, 0x01, 0x01, change))), 0x63C4);
  // Forms nobody has registered are refused.
  EXPECT_EQ(sw_of(tx(apdu3e(0x84, 0x16, 0x02, 0x01, change))), 0x6A86);
}

TEST_F(AppCommands, RecordChecksAndNames) {
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x20, 0, 0, record("A", "p", 0, "q", 3, 0xFF)))), 0x6A80);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x20, 0, 0, record("A", "p", 16, "q", 3, 0xFF)))), 0x6A80);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x20, 0, 0, record("A", "p", 3, "q", 3, 0x02)))), 0x6A80);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x20, 0, 0, record("A", "", 3, "q", 3, 0xFF)))), 0x6A80);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x20, 0, 0, bytes(79, 'a')))), 0x6700);
  ASSERT_EQ(create(std::string(32, 'N')), 0x9000);
  EXPECT_EQ(create(std::string(32, 'N')), 0x6A89);
  EXPECT_NE(apps::find_by_name(*t_, std::string(32, 'N')), nullptr);
  EXPECT_EQ(sw_of(tx(apdu4e(0x80, 0x26, 0, 0, {'X'}, 10))), 0x6A88);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x28, 0, 0, be16(0x7777)))), 0x6A88);
}

TEST_F(AppCommands, OpenCountsAndApplicationIds) {
  ASSERT_EQ(create("ONE"), 0x9000);
  ASSERT_EQ(create("TWO"), 0x9000);
  uint16_t one = open_app("ONE");
  uint16_t two = open_app("TWO");
  EXPECT_NE(one, two);
  EXPECT_EQ(open_app("ONE"), one);
  EXPECT_EQ(login(one, 1, user_pin), 0x9000);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x28, 0, 0, be16(one)))), 0x9000);
  // Opened twice, closed once: still open, still logged in.
  EXPECT_EQ(security(one), 0x10u);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x28, 0, 0, be16(one)))), 0x9000);
  EXPECT_EQ(sw_of(tx(apdu4e(0xC0, 0x60, 0, 0, be16(one), 8))), 0x6A88);
  EXPECT_EQ(open_app("ONE"), one);
  EXPECT_EQ(security(one), 0u);
}

TEST_F(AppCommands, DeleteNeedsDeviceAuthenticationUnlessAllowed) {
  ASSERT_EQ(create("APP"), 0x9000);
  vtoken::app_settings s;
  EXPECT_FALSE(s.allow_delete_without_auth);
  bytes del = apdu3e(0x80, 0x24, 0, 0, {'A', 'P', 'P'});
  EXPECT_EQ(sw_of(tx(del)), 0x6982);
  EXPECT_NE(apps::find_by_name(*t_, "APP"), nullptr);
  // Authentication is per connection.
  vtoken::session other;
  apps::set_device_authenticated(other, true);
  EXPECT_EQ(sw_of(t_->exchange(other, del.data(), del.size()).reply), 0x9000);
  EXPECT_EQ(apps::find_by_name(*t_, "APP"), nullptr);
  EXPECT_EQ(sw_of(t_->exchange(other, del.data(), del.size()).reply), 0x6A88);
  // With the setting on (kept for old stores) anyone may delete.
  ASSERT_EQ(create("APP"), 0x9000);
  s.allow_delete_without_auth = true;
  apps::configure(*t_, s);
  EXPECT_EQ(sw_of(tx(del)), 0x9000);
}

TEST_F(AppCommands, LongListsContinue) {
  vtoken::app_settings s;
  s.list_piece = 10;
  apps::configure(*t_, s);
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back("application-" + std::to_string(i));
    ASSERT_EQ(create(names.back()), 0x9000);
  }
  bytes want = apps::name_list(names);
  auto collect = [&](const bytes& apdu, size_t* replies) {
    bytes got;
    *replies = 0;
    for (;;) {
      bytes r = tx(apdu);
      ++*replies;
      bytes d = data_of(r);
      EXPECT_LE(d.size(), 10u);
      got.insert(got.end(), d.begin(), d.end());
      if (sw_of(r) != 0x6A9E) {
        EXPECT_EQ(sw_of(r), 0x9000);
        return got;
      }
      if (*replies > 100) return got;
    }
  };
  size_t replies = 0;
  EXPECT_EQ(collect(apdu2e(0x80, 0x22, 0, 0, 0), &replies), want);
  EXPECT_EQ(replies, (want.size() + 9) / 10);
  // The next listing starts over.
  EXPECT_EQ(collect(apdu2e(0x80, 0x22, 0, 0, 0), &replies), want);

  uint16_t id = open_app(names[0]);
  ASSERT_EQ(login(id, 1, user_pin), 0x9000);
  std::vector<std::string> cnames;
  for (int i = 0; i < 5; ++i) {
    cnames.push_back("container-" + std::to_string(i));
    bytes r = tx(apdu4e(0x80, 0x40, 0, 0, cat(be16(id), bytes(cnames.back().begin(), cnames.back().end())), 2));
    ASSERT_EQ(sw_of(r), 0x9000);
  }
  EXPECT_EQ(collect(apdu3e(0x80, 0x46, 0, 0, be16(id)), &replies), apps::name_list(cnames));
  EXPECT_GT(replies, 1u);
}

TEST_F(AppCommands, ContainersAndCertificates) {
  ASSERT_EQ(create("APP"), 0x9000);
  uint16_t id = open_app("APP");
  bytes name = {'C', 'O', 'N'};
  EXPECT_EQ(sw_of(tx(apdu4e(0x80, 0x40, 0, 0, cat(be16(id), name), 2))), 0x6982);
  ASSERT_EQ(login(id, 1, user_pin), 0x9000);
  bytes r = tx(apdu4e(0x80, 0x40, 0, 0, cat(be16(id), name), 2));
  ASSERT_EQ(sw_of(r), 0x9000);
  ASSERT_EQ(data_of(r).size(), 2u);
  uint16_t cid = static_cast<uint16_t>((data_of(r)[0] << 8) | data_of(r)[1]);
  EXPECT_EQ(sw_of(tx(apdu4e(0x80, 0x40, 0, 0, cat(be16(id), name), 2))), 0x6A89);
  EXPECT_EQ(data_of(tx(apdu4e(0x80, 0x42, 0, 0, cat(be16(id), name), 2))), be16(cid));
  EXPECT_EQ(data_of(tx(apdu4e(0xC0, 0x74, 0, 0, cat(be16(id), be16(cid)), 0))), name);
  bytes ids = cat(be16(id), be16(cid));

  // Certificate: chained import of header and pieces, continued export.
  bytes cert(3000);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i * 7 + 1);
  bytes header = cat(ids, {0x01, 0x00, 0x00, 0x0B, 0xB8});
  EXPECT_EQ(sw_of(tx(apdu3e(0x90, 0x4C, 0, 0, header))), 0x9000);
  EXPECT_EQ(sw_of(tx(apdu3e(0x90, 0x4C, 0, 0, bytes(cert.begin(), cert.begin() + 1000)))), 0x9000);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x4C, 0, 0, bytes(cert.begin() + 1000, cert.end())))), 0x9000);
  EXPECT_EQ(apps::find(*t_, id)->containers[0].objects.at("cert.sign"), cert);
  // A header whose length disagrees with the data.
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x4C, 0, 0, cat(cat(ids, {0x00, 0, 0, 0, 5}), {1, 2, 3})))), 0x6700);
  EXPECT_EQ(data_of(tx(apdu4e(0x80, 0x4A, 0, 0, cat(be16(id), name), 11))),
            bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));

  EXPECT_EQ(sw_of(tx(apdu1(0xC0, 0x52))), 0x9000);
  bytes first = tx(apdu4e(0x80, 0x4E, 0x01, 0, ids, 0));
  ASSERT_EQ(sw_of(first), 0x6A9E);
  bytes got = data_of(first);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(bytes(got.begin(), got.begin() + 4), bytes({0, 0, 0x0B, 0xB8}));
  got.erase(got.begin(), got.begin() + 4);
  for (int i = 0; i < 10; ++i) {
    bytes more = tx(apdu4e(0x80, 0x4E, 0x01, 0, ids, 0));
    bytes d = data_of(more);
    got.insert(got.end(), d.begin(), d.end());
    if (sw_of(more) != 0x6A9E) {
      EXPECT_EQ(sw_of(more), 0x9000);
      break;
    }
  }
  EXPECT_EQ(got, cert);
  EXPECT_EQ(sw_of(tx(apdu4e(0x80, 0x4E, 0x00, 0, ids, 0))), 0x6A96);

  // Extension data by tag.
  EXPECT_EQ(sw_of(tx(apdu3e(0xC0, 0x70, 0x01, 0x02, cat(ids, {7, 7})))), 0x9000);
  EXPECT_EQ(apps::ext_info_of(apps::find(*t_, id)->containers[0], 0x0102), bytes({7, 7}));

  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x44, 0, 0, ids))), 0x9000);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x48, 0, 0, cat(be16(id), name)))), 0x9000);
  EXPECT_EQ(sw_of(tx(apdu4e(0x80, 0x42, 0, 0, cat(be16(id), name), 2))), 0x6A8B);
}

TEST_F(AppCommands, CertificatesTakeTheTokensSpace) {
  t_->model().dev.total_space = 10000;
  ASSERT_EQ(create("APP"), 0x9000);
  uint16_t id = open_app("APP");
  ASSERT_EQ(login(id, 1, user_pin), 0x9000);
  bytes r = tx(apdu4e(0x80, 0x40, 0, 0, cat(be16(id), {'K'}), 2));
  ASSERT_EQ(sw_of(r), 0x9000);
  bytes ids = cat(be16(id), data_of(r));
  auto import = [&](uint8_t flag, size_t n) {
    bytes d = cat(ids, {flag, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    return sw_of(tx(apdu3e(0x80, 0x4C, 0, 0, cat(d, bytes(n, 0x42)))));
  };
  EXPECT_EQ(import(1, 6000), 0x9000);
  EXPECT_EQ(import(0, 6000), 0x6A84);  // 12000 bytes would exceed 10000
  EXPECT_EQ(import(1, 9000), 0x9000);  // replacing the 6000 bytes
  EXPECT_EQ(apps::space_used(*t_), 9000u);
  EXPECT_EQ(import(0, 1001), 0x6A84);
  EXPECT_EQ(import(0, 1000), 0x9000);
}

TEST_F(AppCommands, ReservedApplicationAndContainerExist) {
  const std::string& rn = vtoken::reserved_name;
  bytes name(rn.begin(), rn.end());
  ASSERT_EQ(name.size(), 8u);
  EXPECT_EQ(name[0], 0xD8);
  uint16_t id = open_app(rn);
  EXPECT_EQ(id, vtoken::reserved_app_id);
  bytes r = tx(apdu4e(0x80, 0x42, 0, 0, cat(be16(id), name), 2));
  EXPECT_EQ(data_of(r), be16(vtoken::reserved_container_id));
  // Not listed, not deletable, no login.
  EXPECT_EQ(tx(apdu2e(0x80, 0x22, 0, 0, 0)), bytes({0x00, 0x90, 0x00}));
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x24, 0, 0, name))), 0x6982);
  const bytes factory_key = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x10, 0, 0, sm4_encrypt(factory_key, data_of(tx(apdu2e(0x80, 0x50, 0, 0, 16))))))),
            0x9000);
  EXPECT_EQ(sw_of(tx(apdu3e(0x80, 0x24, 0, 0, name))), 0x6985);
  EXPECT_EQ(login(id, 1, ""), 0x63C9);
  t_.reset();
  t_ = open();
  EXPECT_EQ(open_app(rn), vtoken::reserved_app_id);
}

TEST_F(AppCommands, StatePersistsWithoutPinText) {
  const std::string admin_long = "administrator-PIN";  // cut to 16 by the record
  ASSERT_EQ(sw_of(tx(apdu3e(0x80, 0x20, 0, 0, record("KEEP", admin_long, 4, user_pin, 4, 0x11)))),
            0x9000);
  uint16_t id = open_app("KEEP");
  EXPECT_EQ(login(id, 1, "bad"), 0x63C3);
  EXPECT_EQ(login(id, 1, user_pin), 0x9000);
  EXPECT_EQ(login(id, 1, "bad"), 0x63C3);
  t_.reset();
  t_ = open();
  // Counters and records are kept; logins and opens are not.
  EXPECT_EQ(sw_of(tx(apdu4e(0x80, 0x14, 0, 1, be16(id), 3))), 0x6A88);
  EXPECT_EQ(open_app("KEEP"), id);
  EXPECT_EQ(pin_info(id, 1), bytes({4, 3, 1}));
  EXPECT_EQ(security(id), 0u);
  EXPECT_EQ(apps::find(*t_, id)->create_file_rights, 0x11u);
  EXPECT_EQ(login(id, 0, admin_long.substr(0, 16)), 0x9000);

  std::ifstream f(dir_ / "t" / "token.bin", std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(f)), {});
  ASSERT_FALSE(image.empty());
  EXPECT_NE(image.find("KEEP"), std::string::npos);  // the search itself works
  for (const std::string& pin : {user_pin, admin_long.substr(0, 16), std::string("user-12")})
    EXPECT_EQ(image.find(pin), std::string::npos) << "PIN text in the store";
  bytes k = key_of(user_pin);
  EXPECT_NE(image.find(std::string(k.begin(), k.end())), std::string::npos);
}

}  // namespace
