// The token's session-key, cipher and MAC commands: key slots and their
// limits, keys from files, the reserved application and container, SM4
// ciphertexts and CBC-MACs compared with OpenSSL computed here, padding and
// stream-state refusals, and slots that do not outlive the token process.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

#include "support/ossl_ptr.h"
#include "support/vt_app_seed.h"
#include "token_fixture.h"
#include "vt_helpers.h"
#include "vtoken/app_model.h"
#include "vtoken/asym.h"
#include "vtoken/key_store.h"
#include "vtoken/token.h"

using namespace vt_test;
namespace apps = vtoken::apps;

namespace {

// Sends raw command APDUs to a virtual token and checks the status words and replies against fixed
// values or results computed with OpenSSL. Small builders assemble the APDUs, and the fixture
// seeds one application with two containers and a file before each test. The usual path is a
// command that returns a two-byte key ID, an init for that ID, then updates and a final. Slots and
// streams live inside the token, so the order of commands within a test matters. Login and open
// state, and sometimes containers and key pairs, are set directly in the token's state instead of
// by commands.
constexpr uint16_t app_id = 5;
constexpr uint16_t cont_id = 9;
constexpr uint16_t other_cont = 10;

// The step of 13 is odd, so the values repeat only after 256 bytes and data taken from a wrong
// offset shows up as a mismatch. With seed 0x30, byte 48 is 48 + 624 = 672, cut to 0xA0.
bytes pattern(size_t n, uint8_t seed = 0) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

bytes ids(uint16_t cont = cont_id, uint16_t app = app_id) { return cat({be16b(app), be16b(cont)}); }
// The application is always app_id here; a command for another application has to build its own
// data.
bytes slot(uint16_t key, uint16_t cont = cont_id) { return cat({ids(cont), be16b(key)}); }

bytes generate(uint32_t alg, uint16_t cont = cont_id) { return apdu3e(0xC0, 0x10, 0, 0, cat({ids(cont), be32b(alg)})); }
bytes set_plain(uint32_t alg, const bytes& key, uint16_t cont = cont_id) {
  bytes field = key;
  // The plain key field has a fixed 32 bytes whatever the key length, so a 16-byte key is followed
  // by 16 zeros. Sending the 16 bytes alone is refused with 0x6700.
  field.resize(32, 0);
  return apdu3e(0xC0, 0x12, 0, 0, cat({ids(cont), be32b(alg), field}));
}
// P1 = 1 selects the file source, where set_plain sends 0. The name goes last, behind its own
// length.
bytes from_file(uint32_t alg, uint16_t offset, const std::string& name) {
  return apdu3e(0xC0, 0x12, 1, 0,
                cat({ids(), be32b(alg), be16b(offset), be16b(static_cast<uint32_t>(name.size())),
                     bytes(name.begin(), name.end())}));
}
// Takes the raw six bytes instead of a key ID, so that a test can also send the all-FF form that
// clears every slot.
bytes destroy(const bytes& s) { return apdu3e(0x80, 0xC4, 0, 0, s); }
// Serves both directions: ins 0xA4 starts encryption and 0xAC decryption. The IV is preceded by
// its length, so an empty IV still sends a zero length. The feedback width is in bits.
bytes init(uint8_t ins, uint16_t key, uint32_t padding, const bytes& iv, uint32_t feed = 0,
           uint16_t cont = cont_id) {
  return apdu3e(0x80, ins, 0, 0,
                cat({slot(key, cont), be16b(static_cast<uint32_t>(iv.size())), iv, be32b(padding), be32b(feed)}));
}
// Addresses cont_id only; a key in another container needs an APDU built by hand, as the
// unwrapping test does.
bytes piece(uint8_t ins, uint16_t key, const bytes& data) { return apdu4e(0x80, ins, 0, 0, cat({slot(key), data}), 0); }

// OpenSSL as the reference: SM4 in a mode, PKCS#7 padding added or removed
// here when asked for.
bytes reference(const EVP_CIPHER* c, bool encrypt, const bytes& key, const bytes& iv, bytes data, bool padded) {
  if (encrypt && padded) {
    // PKCS#7 adds 1 to 16 bytes, never none: 100 bytes get 12, while 64 bytes and empty data get a
    // full 16.
    size_t n = 16 - data.size() % 16;
    data.insert(data.end(), n, static_cast<uint8_t>(n));
  }
  ossl::cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  bytes out(data.size() + 32);
  int a = 0, b = 0;
  // OpenSSL pads by default, so its padding is switched off before any data goes in; otherwise the
  // block added above would be padded again. The key and a non-empty IV must hold 16 bytes, as
  // OpenSSL takes no lengths for them here.
  bool ok = EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), out.data(), &a, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx.get(), out.data() + a, &b) == 1;
  // Unpadded ECB or CBC data that is not whole blocks fails in the final call and ends here with
  // an empty result.
  if (!ok) return {};
  out.resize(static_cast<size_t>(a + b));
  if (!encrypt && padded && !out.empty()) out.resize(out.size() - out.back());
  return out;
}

// CBC-MAC: the last block of SM4-CBC over the (padded) data.
bytes reference_mac(const bytes& key, const bytes& iv, bytes data, bool padded) {
  // An empty IV stands for sixteen zero bytes. 100 padded bytes make 112 bytes of ciphertext, and
  // the MAC is bytes 96 to 111 of it.
  bytes ct = reference(EVP_sm4_cbc(), true, key, iv.empty() ? bytes(16, 0) : iv, std::move(data), padded);
  if (ct.size() < 16) return {};
  return bytes(ct.end() - 16, ct.end());
}

// The base class opens the token while the fixture is constructed, so t is ready when SetUp runs.
class SessionKeyCommands : public token_test {
 protected:
  SessionKeyCommands() : token_test("SKEY0001") {}
  void SetUp() override {
    vtoken::application_record a = seed_app(app_id, {cont_id, other_cont});
    vtoken::file_record f;
    f.name = "keys";
    f.data = pattern(64, 0x30);
    // With this value the file can be read only after the user has logged in, which the
    // key-from-file test relies on.
    f.read_rights = 0x10;
    a.files.push_back(f);
    install_app(*t, std::move(a), 6, 11);
    // The application starts open with no user logged in. This state belongs to the running token
    // and is lost when it is opened again.
    apps::state(*t).security[app_id] = {true, false, false, 1};
  }
  // Returns 0 for a reply of any other length. The IDs expected in these tests start at 1, so a
  // failed command cannot pass for a key.
  uint16_t key_id(const bytes& reply) { return reply.size() == 2 ? static_cast<uint16_t>((reply[0] << 8) | reply[1]) : 0; }

  // Encrypts through the token in pieces of `piece_len` bytes (whole blocks)
  // and a final command with the rest.
  bytes token_cipher(bool encrypt, uint16_t key, const bytes& data, size_t piece_len = 64) {
    bytes out;
    size_t whole = data.size() / 16 * 16;
    // When decrypting with padding, the last block must reach the final command, which removes the
    // padding. 112 bytes go as updates of 64 and 32 and a final of 16. Encrypting 100 bytes goes
    // as 64, 32 and a final of 4, and encrypting 16 bytes ends with an empty final.
    if (!encrypt && whole == data.size() && whole > 0) whole -= 16;  // the final gets the last block
    size_t at = 0;
    while (at < whole) {
      // piece_len must be a multiple of 16, because the token refuses other updates, and not zero,
      // because the loop would then never advance.
      size_t n = std::min(piece_len, whole - at);
      bytes r = ok(piece(encrypt ? 0xA8 : 0xB0, key, bytes(data.begin() + static_cast<long>(at),
                                                           data.begin() + static_cast<long>(at + n))));
      out.insert(out.end(), r.begin(), r.end());
      at += n;
    }
    // The final is sent without ok, so a refusal gives an empty result and the caller's comparison
    // reports it.
    bytes r = t->transmit(piece(encrypt ? 0xAA : 0xB2, key, bytes(data.begin() + static_cast<long>(at), data.end())));
    if (sw_of(r) != 0x9000) return {};
    bytes d = data_of(r);
    out.insert(out.end(), d.begin(), d.end());
    return out;
  }
};

}  // namespace

TEST_F(SessionKeyCommands, SlotsPerContainerAndForTheToken) {
  // Eight slots per container, the lowest free ID first.
  for (uint16_t k = 1; k <= 8; ++k) EXPECT_EQ(key_id(ok(generate(0x401))), k);
  // Eight slots are taken, so a ninth key is refused although the token as a whole has room.
  EXPECT_EQ(sw(generate(0x401)), 0x6A84);
  ok(destroy(slot(8)));
  EXPECT_EQ(sw(destroy(slot(8))), 0x6A8C);
  EXPECT_EQ(key_id(ok(generate(0x402))), 8);
  // Slot 3 is freed while 4 to 8 stay in use, so the next ID shows that gaps are filled first.
  // Generated and imported keys share one numbering.
  ok(destroy(slot(3)));
  EXPECT_EQ(key_id(ok(set_plain(0x408, pattern(16)))), 3);
  // The other container has its own slots.
  EXPECT_EQ(key_id(ok(generate(0x401, other_cont))), 1);
  // Everything at once.
  ok(destroy(bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(sw(init(0xA4, 1, 0, {})), 0x6A8C);
  EXPECT_EQ(key_id(ok(generate(0x401))), 1);

  // The token's key memory holds 32 slots, whatever the containers.
  ok(destroy(bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
  // The containers are added straight to the token's model, since only the slot limits are of
  // interest here.
  auto& a = *apps::find(*t, app_id);
  for (uint16_t id = 20; id < 24; ++id) {
    vtoken::container_record c;
    c.id = id;
    c.name = "X" + std::to_string(id);
    a.containers.push_back(c);
  }
  // Four containers of eight keys make 32. cont_id holds no key at this point, so the refusal that
  // follows comes from the token's limit and not from the container's.
  for (uint16_t id = 20; id < 24; ++id)
    for (int k = 0; k < 8; ++k) ok(generate(0x401, id));
  EXPECT_EQ(sw(generate(0x401)), 0x6A84);
  // Deleting a container frees its slots; they are never found again.
  ok(init(0xA4, 1, 0, {}, 0, 20));
  // The container is removed from the model without any command, so nothing tells the slots about
  // it. The token must still refuse the key, and must have room for a new one although all 32
  // slots were in use.
  a.containers.erase(std::find_if(a.containers.begin(), a.containers.end(),
                                  [](const vtoken::container_record& c) { return c.id == 20; }));
  EXPECT_EQ(sw(init(0xA4, 1, 0, {}, 0, 20)), 0x6A8C);
  EXPECT_EQ(key_id(ok(generate(0x401))), 1);
}

TEST_F(SessionKeyCommands, KeysNeedAnOpenApplicationAnExistingContainerAndSm4) {
  // Seven bytes are one short of the IDs and the algorithm, and the cut key field has 16 bytes
  // instead of 32; both give 0x6700. The P1 = 2 row has the right length, so only P1 can be the
  // cause of its 0x6A86.
  const struct {
    const char* what;
    bytes apdu;
    uint16_t sw;
  } rows[] = {
      {"SM1 is not kept", generate(0x101), 0x6A80},
      {"a maker identifier is not kept", set_plain(0x80000241, pattern(24)), 0x6A80},
      {"no such container", generate(0x401, 77), 0x6A8B},
      {"short data", apdu3e(0xC0, 0x10, 0, 0, bytes(7, 0)), 0x6700},
      {"plain key field cut", apdu3e(0xC0, 0x12, 0, 0, cat({ids(), be32b(0x401), bytes(16, 1)})), 0x6700},
      {"wrong P1", apdu3e(0xC0, 0x12, 2, 0, cat({ids(), be32b(0x401), bytes(32, 1)})), 0x6A86},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(sw(row.apdu), row.sw);
  }
  // Closed last, because the rows above need the application open to reach their own refusals.
  apps::state(*t).security[app_id].open = false;
  EXPECT_EQ(sw(generate(0x401)), 0x6A88);
}

TEST_F(SessionKeyCommands, KeyFromAFileAtAnOffsetWithTheReadRight) {
  EXPECT_EQ(sw(from_file(0x401, 0, "keys")), 0x6982);  // the file is the user's to read
  // Stands in for a login; the refusals after this line are about the name and the offset, not the
  // right.
  apps::state(*t).security[app_id].user = true;
  EXPECT_EQ(sw(from_file(0x401, 0, "none")), 0x6A93);
  EXPECT_EQ(sw(from_file(0x401, 49, "keys")), 0x6A80);  // 16 bytes from 49 leave the file
  // 48 is the last offset that fits, as 48 + 16 = 64 is the file's length.
  uint16_t k = key_id(ok(from_file(0x401, 48, "keys")));
  ASSERT_NE(k, 0);
  // The key is the file's bytes 48..63.
  const bytes file = pattern(64, 0x30);
  bytes key(file.begin() + 48, file.end());
  ok(init(0xA4, k, 0, {}));
  bytes data = pattern(32, 1);
  // The imported key is checked by what it enciphers: equal ciphertexts mean the token took the
  // right 16 bytes.
  EXPECT_EQ(token_cipher(true, k, data), reference(EVP_sm4_ecb(), true, key, {}, data, false));
}

TEST_F(SessionKeyCommands, CiphertextsAreSm4AsOpenSslComputesIt) {
  const bytes key = pattern(16, 0x55);
  const bytes iv = pattern(16, 0x77);
  // The algorithm given with the key fixes its mode, so the same key bytes go into four slots, one
  // for each mode.
  uint16_t k_ecb = key_id(ok(set_plain(0x401, key)));
  uint16_t k_cbc = key_id(ok(set_plain(0x402, key)));
  uint16_t k_cfb = key_id(ok(set_plain(0x404, key)));
  uint16_t k_ofb = key_id(ok(set_plain(0x408, key)));
  const struct {
    const char* what;
    uint16_t key;
    const EVP_CIPHER* c;
    bool uses_iv;
  } modes[] = {{"ECB", k_ecb, EVP_sm4_ecb(), false},
               {"CBC", k_cbc, EVP_sm4_cbc(), true},
               {"CFB", k_cfb, EVP_sm4_cfb128(), true},
               {"OFB", k_ofb, EVP_sm4_ofb(), true}};
  for (const auto& m : modes) {
    for (uint32_t padding : {0u, 1u}) {
      // CFB and OFB accept any length without padding. When padding is asked for they pad like the
      // block modes, so 100 bytes also become 112.
      bool stream_mode = m.c == EVP_sm4_cfb128() || m.c == EVP_sm4_ofb();
      for (size_t n : {size_t{0}, size_t{16}, size_t{100}, size_t{256}}) {
        if (padding == 0 && !stream_mode && n % 16 != 0) continue;
        // Unpadded empty data gives an empty result, which token_cipher also returns for a
        // refusal, so the comparison would prove nothing.
        if (padding == 0 && n == 0) continue;
        SCOPED_TRACE(std::string(m.what) + " padding " + std::to_string(padding) + " n " + std::to_string(n));
        bytes data = pattern(n, 3);
        bytes civ = m.uses_iv ? iv : bytes{};
        // Each run needs its own init, because the final command ends the stream.
        ok(init(0xA4, m.key, padding, civ));
        bytes ct = token_cipher(true, m.key, data);
        EXPECT_EQ(ct, reference(m.c, true, key, civ, data, padding == 1));
        // Padded lengths go up to the next whole block, and aligned data gains one: 0 becomes 16,
        // 100 becomes 112 and 256 becomes 272.
        EXPECT_EQ(ct.size(), padding == 1 ? (n / 16 + 1) * 16 : n);
        ok(init(0xAC, m.key, padding, civ));
        EXPECT_EQ(token_cipher(false, m.key, ct), data);
      }
    }
  }
}

TEST_F(SessionKeyCommands, InitAndStreamRefusals) {
  uint16_t k = key_id(ok(set_plain(0x402, pattern(16))));
  uint16_t mac_only = key_id(ok(set_plain(0x410, pattern(16))));
  // None of these rows starts a stream, which is why the update in the last one finds none. Key 7
  // was never made; only two keys exist here.
  const struct {
    const char* what;
    bytes apdu;
    uint16_t sw;
  } rows[] = {
      {"CBC without an IV", init(0xA4, k, 0, {}), 0x6A80},
      {"padding type 2", init(0xA4, k, 2, pattern(16)), 0x6A80},
      {"IV longer than 32", init(0xA4, k, 0, pattern(33)), 0x6700},
      {"a MAC-mode key does not encipher", init(0xA4, mac_only, 0, pattern(16)), 0x6A80},
      {"no such key", init(0xAC, 7, 0, pattern(16)), 0x6A8C},
      {"update without init", piece(0xA8, k, pattern(16)), 0x6985},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(sw(row.apdu), row.sw);
  }
  uint16_t cfb = key_id(ok(set_plain(0x404, pattern(16))));
  EXPECT_EQ(sw(init(0xA4, cfb, 0, pattern(16), 8)), 0x6A80);  // only 128-bit feedback
  ok(init(0xA4, cfb, 0, pattern(16), 128));

  ok(init(0xA4, k, 0, pattern(16)));
  // This refusal and the two after it leave the stream open, or the final with 16 bytes further
  // down could not succeed.
  EXPECT_EQ(sw(piece(0xB0, k, pattern(16))), 0x6985);  // encrypting, not decrypting
  EXPECT_EQ(sw(piece(0xA8, k, pattern(20))), 0x6700);  // updates take whole blocks
  EXPECT_EQ(sw(piece(0xAA, k, pattern(20))), 0x6700);  // CBC without padding: whole blocks
  ok(piece(0xAA, k, pattern(16)));
  EXPECT_EQ(sw(piece(0xAA, k, pattern(16))), 0x6985);  // the final ended the stream

  // A padding that does not check out ends the stream with 0x6984.
  ok(init(0xAC, k, 1, pattern(16)));
  // Enciphered without padding on purpose. The plaintext ends in 9 + 15 * 13 = 204, which is no
  // valid PKCS#7 count.
  bytes ct = reference(EVP_sm4_cbc(), true, pattern(16), pattern(16), pattern(16, 9), false);
  EXPECT_EQ(sw(piece(0xB2, k, ct)), 0x6984);
  EXPECT_EQ(sw(piece(0xB2, k, ct)), 0x6985);
  ok(init(0xAC, k, 1, pattern(16)));
  EXPECT_EQ(sw(piece(0xB2, k, {})), 0x6700);  // padded ciphertext has at least one block
}

TEST_F(SessionKeyCommands, MacIsCbcMacAsOpenSslComputesIt) {
  const bytes key = pattern(16, 0x21);
  uint16_t k = key_id(ok(set_plain(0x401, key)));
  // Unlike cipher updates, MAC updates may have any length: 100 bytes go as fourteen pieces of 7
  // and one of 2, and 48 bytes as 20, 20 and 8. With no data the final follows the init directly,
  // and the MAC covers one block of padding.
  const struct {
    const char* what;
    bytes iv;
    uint32_t padding;
    size_t n;
    size_t piece;
  } rows[] = {{"padded, IV, 100 bytes in pieces of 7", pattern(16, 0x99), 1, 100, 7},
              {"padded, aligned data gets a whole block", pattern(16, 0x98), 1, 64, 64},
              {"no padding, zero IV", {}, 0, 48, 20},
              {"padded, no data", pattern(16, 1), 1, 0, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ok(apdu3e(0x80, 0xBC, 0, 0,
              cat({slot(k), be16b(static_cast<uint32_t>(row.iv.size())), row.iv, be32b(row.padding), be32b(0)})));
    bytes data = pattern(row.n, 5);
    for (size_t at = 0; at < data.size(); at += row.piece) {
      size_t len = std::min(row.piece, data.size() - at);
      ok(apdu3e(0x80, 0xC0, 0, 0, cat({slot(k), bytes(data.begin() + static_cast<long>(at),
                                                       data.begin() + static_cast<long>(at + len))})));
    }
    bytes mac = ok(apdu4e(0x80, 0xC2, 0, 0, slot(k), 16));
    EXPECT_EQ(mac, reference_mac(key, row.iv, data, row.padding == 1));
    EXPECT_EQ(mac.size(), 16u);
    // The final ended the MAC.
    EXPECT_EQ(sw(apdu4e(0x80, 0xC2, 0, 0, slot(k), 16)), 0x6985);
  }
  // Unpadded data that is not whole blocks has no MAC.
  ok(apdu3e(0x80, 0xBC, 0, 0, cat({slot(k), be16b(0), be32b(0), be32b(0)})));
  // The update accepts 20 bytes because more could follow; only the final can tell that the total
  // is not whole blocks.
  ok(apdu3e(0x80, 0xC0, 0, 0, cat({slot(k), pattern(20)})));
  EXPECT_EQ(sw(apdu4e(0x80, 0xC2, 0, 0, slot(k), 16)), 0x6700);
  // An IV is one block or none.
  EXPECT_EQ(sw(apdu3e(0x80, 0xBC, 0, 0, cat({slot(k), be16b(8), pattern(8), be32b(1), be32b(0)}))), 0x6A80);
}

TEST_F(SessionKeyCommands, KeysInTheReservedContainers) {
  bytes name(vtoken::reserved_name.begin(), vtoken::reserved_name.end());
  // The reserved application's container takes keys once the application is
  // open, as any container does.
  bytes reply = ok(apdu4e(0x80, 0x26, 0, 0, name, 10));
  ASSERT_EQ(reply.size(), 10u);
  // The application's ID is in the last two of the ten reply bytes, high byte first.
  uint16_t rid = static_cast<uint16_t>((reply[8] << 8) | reply[9]);
  bytes c1 = ok(apdu4e(0x80, 0x42, 0, 0, cat({be16b(rid), name}), 2));
  ASSERT_EQ(c1.size(), 2u);
  uint16_t rc = static_cast<uint16_t>((c1[0] << 8) | c1[1]);
  // Built by hand because set_plain always names app_id.
  EXPECT_EQ(key_id(ok(apdu3e(0xC0, 0x12, 0, 0, cat({be16b(rid), be16b(rc), be32b(0x401), bytes(32, 7)})))), 1);

  // Every other application has a reserved container too, made on its first
  // open and the same one afterwards.
  bytes c2 = ok(apdu4e(0x80, 0x42, 0, 0, cat({be16b(app_id), name}), 2));
  ASSERT_EQ(c2.size(), 2u);
  EXPECT_NE(c2, c1);
  EXPECT_EQ(ok(apdu4e(0x80, 0x42, 0, 0, cat({be16b(app_id), name}), 2)), c2);
  uint16_t uc = static_cast<uint16_t>((c2[0] << 8) | c2[1]);
  // The container made on demand must not take the ID of a seeded one.
  EXPECT_NE(uc, cont_id);
  EXPECT_NE(uc, other_cont);
  // Other unknown names stay unknown.
  EXPECT_EQ(sw(apdu4e(0x80, 0x42, 0, 0, cat({be16b(app_id), bytes{'N', 'O'}}), 2)), 0x6A8B);
}

TEST_F(SessionKeyCommands, KeysUnwrappedWithTheContainersKeyPairs) {
  namespace ks = vtoken::key_store;
  namespace asym = vtoken::asym;
  ks::stored_key rsa;
  rsa.kind = ks::kind_rsa;
  rsa.rsa = asym::rsa_generate(1024);
  // The false here makes an exchange pair, which P1 = 0 selects in the import, and true makes a
  // signature pair, selected by P1 = 1. Each container gets only one of the two, so the other
  // usage can be refused.
  ASSERT_TRUE(ks::put(*apps::find_container(*t, app_id, cont_id), false, rsa));
  ks::stored_key sm2;
  sm2.kind = ks::kind_sm2;
  sm2.sm2 = asym::sm2_generate();
  ASSERT_TRUE(ks::put(*apps::find_container(*t, app_id, other_cont), true, sm2));

  const bytes key = pattern(16, 0x66);
  bytes rsa_wrapped = *asym::rsa_encrypt(rsa.rsa.pub(), key.data(), key.size());
  asym::sm2_cipher c = *asym::sm2_encrypt(sm2.sm2.pub(), key.data(), key.size());
  // The parts of the SM2 ciphertext are joined in the order the token reads them; the 16 is the
  // length of the enciphered key behind it.
  bytes sm2_wrapped = cat({be32b(256), {0x04}, c.x, c.y, c.hash, be32b(16), c.c});
  auto import = [&](uint8_t p1, uint16_t cont, const bytes& w, uint32_t alg = 0x401) {
    return apdu4e(0x80, 0xA0, p1, 0, cat({ids(cont), be32b(alg), be32b(static_cast<uint32_t>(w.size())), w}), 0);
  };

  EXPECT_EQ(sw(import(0, cont_id, rsa_wrapped)), 0x6982);  // a private key: the user logs in first
  apps::state(*t).security[app_id].user = true;
  // The user is logged in by now, so each refusal has the cause its row names. The 128 pattern
  // bytes have the length of a 1024-bit RSA ciphertext and fail on their content, while the stated
  // length of 200 fails before that.
  const struct {
    const char* what;
    bytes apdu;
    uint16_t sw;
  } rows[] = {
      {"no signature key pair here", import(1, cont_id, rsa_wrapped), 0x6A95},
      {"no exchange key pair there", import(0, other_cont, sm2_wrapped), 0x6A95},
      {"usage byte 2", import(2, cont_id, rsa_wrapped), 0x6A86},
      {"length disagrees", apdu4e(0x80, 0xA0, 0, 0, cat({ids(), be32b(0x401), be32b(200), rsa_wrapped}), 0), 0x6700},
      {"not a ciphertext of this key", import(0, cont_id, pattern(128)), 0x6A80},
      {"SM2 encoding cut", import(1, other_cont, bytes(sm2_wrapped.begin(), sm2_wrapped.end() - 1)), 0x6A80},
      {"an algorithm the token does not keep", import(0, cont_id, rsa_wrapped, 0x101), 0x6A80},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(sw(row.apdu), row.sw);
  }
  // An unwrapped key that is not 16 bytes long is no SM4 key.
  bytes short_key = *asym::rsa_encrypt(rsa.rsa.pub(), key.data(), 8);
  EXPECT_EQ(sw(import(0, cont_id, short_key)), 0x6A80);

  uint16_t k1 = key_id(ok(import(0, cont_id, rsa_wrapped)));
  uint16_t k2 = static_cast<uint16_t>(key_id(ok(import(1, other_cont, sm2_wrapped))));
  bytes data = pattern(32, 4);
  ok(init(0xA4, k1, 0, {}));
  EXPECT_EQ(token_cipher(true, k1, data), reference(EVP_sm4_ecb(), true, key, {}, data, false));
  ok(init(0xA4, k2, 0, {}, 0, other_cont));
  // token_cipher works on cont_id only, so this key's 32 bytes go in a single final built by hand.
  bytes out = data_of(t->transmit(apdu4e(0x80, 0xAA, 0, 0, cat({slot(k2, other_cont), data}), 0)));
  EXPECT_EQ(out, reference(EVP_sm4_ecb(), true, key, {}, data, false));
}

TEST_F(SessionKeyCommands, SlotsDoNotOutliveTheTokenProcess) {
  uint16_t k = key_id(ok(set_plain(0x401, pattern(16))));
  ASSERT_EQ(k, 1);
  ok(init(0xA4, k, 0, {}));
  // The old token must be gone before the new one opens, because an open token locks its folder.
  t.reset();
  t = open();
  // Opened again so that the refusal below is about the missing key and not about a closed
  // application, which gives 0x6A88.
  apps::state(*t).security[app_id] = {true, false, false, 1};
  EXPECT_EQ(sw(init(0xA4, k, 0, {})), 0x6A8C);
  EXPECT_EQ(key_id(ok(generate(0x401))), 1);
}
