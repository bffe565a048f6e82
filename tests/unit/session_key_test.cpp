// Session keys against a scripted token: the commands sent, the key handles
// made, the full-token recovery and eviction, the reserved application and
// container, imports of wrapped keys and clearing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <cstring>
#include <vector>

#include "api/alg_ids.h"
#include "api/session_key.h"
#include "core/state.h"
#include "support/api_rig.h"
#include "support/echo_cipher.h"

using namespace skf;
using namespace skf::test;

namespace {

using bytes = std::vector<uint8_t>;

// The name under which both the reserved application and the reserved container are expected to be
// opened.
const bytes reserved = {0xD8, 0xE4, 0xE3, 0xB5, 0xA8, 0xA9, 0xB2, 0xD8};

// Joins the parts of an expected command, so that each field can be written on its own.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every test starts with application 0x0102 and its container 0x0304 open, which is why so many
// expected commands begin with 01 02 03 04. Replies are queued before a call in the order its
// commands will use them up.
struct Keys : ::testing::Test {
  void SetUp() override {
    // The status word is kept outside the fixture, so a refusal in an earlier test would otherwise
    // still be there.
    state().last_status_word = 0x9000;
    app = rig.app(0x0102);
    cont = rig.container(app, 0x0304);
  }
  // Looks the container up anew from its handle, giving the tests its key and MAC lists.
  gm_sc_cont* container_of(HCONTAINER h) { return registry().find_container(h).cont; }
  // The header and data of the n-th command sent.
  bytes header(size_t n) const { return bytes(rig.dev->sent[n].begin(), rig.dev->sent[n].begin() + 4); }
  // The data field without the header, for comparison with the joined parts.
  bytes data(size_t n) const { return apdu_data(rig.dev->sent[n]); }

  api_rig rig;
  HAPPLICATION app = nullptr;
  HCONTAINER cont = nullptr;
};

TEST_F(Keys, GenerateMapsTheAlgorithmAndRecordsTheKeyId) {
  // Two caller identifiers lead to the same token algorithm, 0x80000241, and the key records that
  // mapped value and not the one passed in.
  for (ULONG alg : {ULONG{0x00002001}, ULONG{0x00000001}}) {
    rig.dev->sent.clear();
    // The reply is the key ID, high byte first: 00 07 is key 7.
    rig.reply({0x00, 0x07});
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_GenerateSessionKey(cont, alg, &key), SAR_OK);
    key_path k = registry().find_key(key);
    ASSERT_TRUE(k);
    EXPECT_EQ(k.key->key_id, 7);
    EXPECT_EQ(k.key->alg_id, 0x80000241u);
    // The lengths follow from the mapped algorithm: 24 bytes of key, blocks of 8.
    EXPECT_EQ(k.key->key_length(), 24);
    EXPECT_EQ(k.key->block_length(), 8);
    EXPECT_EQ(k.cont, container_of(cont));
    ASSERT_EQ(rig.dev->sent.size(), 1u);
    EXPECT_EQ(header(0), (bytes{0xC0, 0x10, 0x00, 0x00}));
    // The command carries the application ID, the container ID and the mapped algorithm, all high
    // byte first.
    EXPECT_EQ(data(0), (bytes{0x01, 0x02, 0x03, 0x04, 0x80, 0x00, 0x02, 0x41}));
  }
  // SKF_GenerateKey is the same function.
  rig.reply({0x00, 0x09});
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_GenerateKey(cont, SGD_SM4_CFB, &key), SAR_OK);
  EXPECT_EQ(registry().find_key(key).key->alg_id, uint32_t{SGD_SM4_CFB});
}

TEST_F(Keys, UnacceptedAlgorithmsAndBadArgumentsSendNothing) {
  HANDLE key = nullptr;
  BYTE k[32] = {};
  EXPECT_EQ(SKF_GenerateSessionKey(cont, 0x00000400, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenerateSessionKey(cont, 0x00000403, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSessionKey(cont, k, 0x00000400, &key), SAR_INVALIDPARAMERR);
  // An algorithm refused here must be caught before the reserved application is opened, or the
  // final check would find that command.
  EXPECT_EQ(SKF_SetSymmKey(rig.h, k, 0x00000400, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSessionKey(cont, nullptr, SGD_SM4_ECB, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
  // A live handle of the wrong kind is refused like an unknown one: this is an application where a
  // container is wanted, and the next call passes it as a device.
  EXPECT_EQ(SKF_GenerateSessionKey(app, SGD_SM4_ECB, &key), SAR_INVALIDHANDLEERR);
  EXPECT_EQ(SKF_SetSymmKey(app, k, SGD_SM4_ECB, &key), SAR_INVALIDHANDLEERR);
  EXPECT_TRUE(rig.dev->sent.empty());
}

// The key field is 32 bytes whatever the algorithm. The key's own length is taken from the
// caller's buffer and the rest is zero: for the 8-byte row A0 to A7 are sent, then 24 zeros,
// although the caller's buffer holds more.
TEST_F(Keys, PlainKeyFillsTheThirtyTwoByteField) {
  bytes key_bytes(32);
  for (size_t i = 0; i < 32; ++i) key_bytes[i] = static_cast<uint8_t>(0xA0 + i);
  struct row {
    ULONG alg;
    uint32_t token_alg;
    size_t key_length;
  } rows[] = {{SGD_SM4_ECB, SGD_SM4_ECB, 16}, {0x00000001, 0x80000241, 24}, {0x00010002, 0x80000142, 32},
              {0x00000801, 0x80000211, 8}};
  for (const row& r : rows) {
    rig.dev->sent.clear();
    rig.reply({0x00, 0x03});
    HANDLE key = nullptr;
    ASSERT_EQ(SKF_SetSessionKey(cont, key_bytes.data(), r.alg, &key), SAR_OK);
    bytes field(32, 0);
    std::copy(key_bytes.begin(), key_bytes.begin() + static_cast<long>(r.key_length), field.begin());
    // The four bytes of the mapped algorithm, high byte first, as the token receives them.
    bytes alg = {static_cast<uint8_t>(r.token_alg >> 24), static_cast<uint8_t>(r.token_alg >> 16),
                 static_cast<uint8_t>(r.token_alg >> 8), static_cast<uint8_t>(r.token_alg)};
    EXPECT_EQ(header(0), (bytes{0xC0, 0x12, 0x00, 0x00}));
    EXPECT_EQ(data(0), cat({{0x01, 0x02, 0x03, 0x04}, alg, field}));
  }
}

TEST_F(Keys, ShortOrFailedReplyMakesNoHandle) {
  gm_sc_cont* c = container_of(cont);
  HANDLE key = nullptr;
  // The status is good but an ID takes two bytes. Without a full ID there is nothing to name the
  // key by, so the call fails instead of making a handle.
  rig.reply({0x07});  // one byte: no key ID
  EXPECT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, &key), SAR_FAIL);
  rig.reply({}, 0x6982);
  EXPECT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, &key), SAR_USER_NOT_LOGGED_IN);
  // Here no status word arrives at all; the transport failure has its own code.
  rig.dev->replies.push_back(scripted_reply::receive_failure());
  EXPECT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, &key), 0x00008004u);
  EXPECT_TRUE(c->keys.empty());
}

// On a full token SKF_SetSessionKey destroys slot 8 of the caller's container and tries once more,
// giving three commands. That is allowed just when no live handle names that very slot in that
// very container.
TEST_F(Keys, FullTokenRecoveryFreesSlotEightOnlyWhenNoHandleNamesIt) {
  // Slot 8 of another container, and another slot of this one, do not
  // hold the recovery back.
  HCONTAINER other = rig.container(app, 0x0999);
  gm_sc_key* k5 = container_of(cont)->add_key(5, SGD_SM4_ECB);
  gm_sc_key* k8_other = container_of(other)->add_key(8, SGD_SM4_ECB);
  // The handle values are saved, not the pointers, so the lookups below stay valid even if a key
  // had been freed.
  uintptr_t h5 = k5->handle_value, h8_other = k8_other->handle_value;
  rig.reply({}, 0x6A84);      // no room
  rig.reply();                // slot 8 destroyed
  rig.reply({0x00, 0x08});    // the key takes slot 8
  HANDLE key = nullptr;
  bytes k(16, 0x11);
  ASSERT_EQ(SKF_SetSessionKey(cont, k.data(), SGD_SM4_ECB, &key), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 3u);
  EXPECT_EQ(header(1), (bytes{0x80, 0xC4, 0x00, 0x00}));
  // The destroy names the container as well as the slot, which is why key 8 of container 0x0999 is
  // not at risk.
  EXPECT_EQ(data(1), (bytes{0x01, 0x02, 0x03, 0x04, 0x00, 0x08}));
  // The retry sends the same key and algorithm as the refused command.
  EXPECT_EQ(data(2), data(0));
  EXPECT_TRUE(registry().find_key(handle_from_value(h5)));
  EXPECT_TRUE(registry().find_key(handle_from_value(h8_other)));
  key_path fresh = registry().find_key(key);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh.key->key_id, 8);
}

TEST_F(Keys, FullTokenRecoveryNeverDestroysAKeyALiveHandleNames) {
  // Whoever names slot 8 of this container: a key here, a MAC here, a key
  // in a second open of the container, a key of another connection to the
  // same token. Each keeps its key; the caller gets the token's "no room".
  HCONTAINER again = rig.container(app, 0x0304);
  // A second connection that shares the first one's device. The check for live handles has to look
  // at every connection to the token and not just the caller's.
  auto second = std::make_unique<gm_sc_dev>("second-connection");
  second->device = rig.gdev->device;
  second->connected = 1;
  gm_sc_dev* other_dev = registry().add_device(std::move(second));
  // The ten bytes have the form of the token's reply to opening an application, with its ID in the
  // last two: 01 02 makes it the same application 0x0102.
  gm_sc_app* other_app = other_dev->add_application(bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02}.data(), "APP");
  gm_sc_cont* other_cont = other_app->add_container(0x0304, "CON");
  // The holders are made by functions so that each comes into being inside its own row; made
  // together, any one of them would hide a missed check for the others.
  struct row {
    const char* who;
    std::function<uintptr_t()> make;
  } rows[] = {
      {"a key", [&] { return container_of(cont)->add_key(8, SGD_SM4_ECB)->handle_value; }},
      {"a MAC", [&] { return container_of(cont)->add_mac(8, SGD_SM4_ECB)->handle_value; }},
      {"a second open", [&] { return container_of(again)->add_key(8, SGD_SM4_ECB)->handle_value; }},
      {"another connection", [&] { return other_cont->add_key(8, SGD_SM4_ECB)->handle_value; }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.who);
    const uintptr_t live = r.make();
    rig.dev->sent.clear();
    // One refusal for each of the two calls below. If either tried to recover, it would send a
    // further command and break the count of two.
    rig.reply({}, 0x6A84);
    rig.reply({}, 0x6A84);
    HANDLE key = nullptr;
    bytes k(16, 0x11);
    EXPECT_EQ(SKF_SetSessionKey(cont, k.data(), SGD_SM4_ECB, &key), SAR_NO_ROOM);
    EXPECT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, &key), SAR_NO_ROOM);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(rig.dev->sent.size(), 2u) << "a destroy was sent";
    // The holder may be a key or a MAC, so both lookups are tried.
    EXPECT_TRUE(registry().find_key(handle_from_value(live)) ||
                registry().find_mac(handle_from_value(live)));
    // Closing the holder sends a destroy of its own. The queue is emptied first so that this
    // command meets the good reply, and the close frees slot 8 for the next row.
    rig.dev->replies.clear();
    rig.reply();  // the handle's own destroy at closing
    SKF_CloseHandle(handle_from_value(live));
    rig.dev->replies.clear();
  }
  // The registry outlasts this test, so the connection added by hand is taken out by hand.
  registry().disconnect(other_dev);
}

TEST_F(Keys, FullTokenRecoveryFailures) {
  HANDLE key = nullptr;
  // The slot cannot be destroyed: its status, nothing retried.
  rig.reply({}, 0x6A84);
  // This answers the destroy. Its status becomes the result of the call in place of the first "no
  // room".
  rig.reply({}, 0x6A8C);
  EXPECT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, &key), SAR_KEYNOTFOUNTERR);
  EXPECT_EQ(rig.dev->sent.size(), 2u);
  // Still no room after the recovery: SAR_NO_ROOM and no handle.
  rig.dev->sent.clear();
  // Refused, slot destroyed, refused again: recovery is tried a single time, so a token that stays
  // full can't cause a loop.
  rig.reply({}, 0x6A84);
  rig.reply();
  rig.reply({}, 0x6A84);
  EXPECT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, &key), SAR_NO_ROOM);
  EXPECT_EQ(rig.dev->sent.size(), 3u);
  // Another refusal goes back at once.
  rig.dev->sent.clear();
  // Recovery belongs to status 0x6A84 alone; here a destroy would cost a key for nothing.
  rig.reply({}, 0x6A80);
  EXPECT_EQ(SKF_GenerateSessionKey(cont, SGD_SM4_ECB, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(rig.dev->sent.size(), 1u);
  EXPECT_TRUE(container_of(cont)->keys.empty());
}

// A key set on the device has no container from the caller, so the first call opens a reserved
// application and container and later calls reuse them.
TEST_F(Keys, SymmKeyOpensTheReservedObjectsOnceAndReusesThem) {
  bytes open_reply(10, 0);
  // The application ID is in the last two of the ten bytes, giving 0x0A0B; the container's reply
  // is just its ID, 0x0C0D.
  open_reply[8] = 0x0A;
  open_reply[9] = 0x0B;
  rig.reply(open_reply);
  rig.reply({0x0C, 0x0D});
  rig.reply({0x00, 0x01});
  bytes k(16, 0x22);
  HANDLE key1 = nullptr, key2 = nullptr;
  ASSERT_EQ(SKF_SetSymmKey(rig.h, k.data(), SGD_SM4_ECB, &key1), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 3u);
  EXPECT_EQ(header(0), (bytes{0x80, 0x26, 0x00, 0x00}));
  EXPECT_EQ(data(0), reserved);
  EXPECT_EQ(header(1), (bytes{0x80, 0x42, 0x00, 0x00}));
  // Opening the container takes the application ID just received, so the two opens can't change
  // places.
  EXPECT_EQ(data(1), cat({{0x0A, 0x0B}, reserved}));
  // IDs, algorithm, then the 16-byte key with 16 zeros to fill the 32-byte field.
  EXPECT_EQ(data(2), cat({{0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x04, 0x01}, k, bytes(16, 0)}));

  // A single reply is queued: had the reserved objects been opened again, this ID would have gone
  // to the wrong command.
  rig.reply({0x00, 0x02});
  ASSERT_EQ(SKF_SetSymmKey(rig.h, k.data(), SGD_SM4_ECB, &key2), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 4u);
  EXPECT_EQ(header(3), (bytes{0xC0, 0x12, 0x00, 0x00}));

  key_path a = registry().find_key(key1), b = registry().find_key(key2);
  ASSERT_TRUE(a && b);
  // Both keys live in one container object, not in two that happen to share a name.
  EXPECT_EQ(a.cont, b.cont);
  EXPECT_EQ(a.cont->name, reserved_object_name());
  EXPECT_EQ(a.app->name, reserved_object_name());
  EXPECT_EQ(a.app->app_id, 0x0A0B);
  EXPECT_EQ(a.cont->container_id, 0x0C0D);

  // A failure to open the reserved application is returned as it is.
  api_rig other("other-token");
  other.reply({}, 0x6A88);
  HANDLE none = nullptr;
  EXPECT_EQ(SKF_SetSymmKey(other.h, k.data(), SGD_SM4_ECB, &none), SAR_APPLICATION_NOT_EXISTS);
  // The refused application open ends the call; neither the container open nor the key follows.
  EXPECT_EQ(other.dev->sent.size(), 1u);
}

TEST_F(Keys, SymmKeyOnAFullTokenDestroysNoLiveKey) {
  // The device's first container holds keys (and a MAC on one) that live
  // handles name: a full token gives SAR_NO_ROOM, and every one stays.
  gm_sc_key* first = container_of(cont)->add_key(0x21, SGD_SM4_ECB);
  gm_sc_key* second = container_of(cont)->add_key(0x22, SGD_SM4_ECB);
  // The MAC names the same slot, 0x21, as the first key, so destroying that slot would break two
  // handles.
  gm_sc_mac* mac = container_of(cont)->add_mac(0x21, SGD_SM4_ECB);
  uintptr_t hf = first->handle_value, hs = second->handle_value, hm = mac->handle_value;

  bytes open_reply(10, 0);
  open_reply[9] = 0x05;
  rig.reply(open_reply);
  rig.reply({0x00, 0x06});
  // The two opens succeed and the key itself meets the full token.
  rig.reply({}, 0x6A84);
  bytes k(16, 0x33);
  HANDLE key = nullptr;
  EXPECT_EQ(SKF_SetSymmKey(rig.h, k.data(), SGD_SM4_ECB, &key), SAR_NO_ROOM);
  EXPECT_EQ(key, nullptr);
  // Two opens and the refused key. Unlike SKF_SetSessionKey, this call does not try to free a
  // slot, even though no handle names slot 8 here.
  ASSERT_EQ(rig.dev->sent.size(), 3u) << "a destroy was sent";
  EXPECT_TRUE(registry().find_key(handle_from_value(hf)));
  EXPECT_TRUE(registry().find_mac(handle_from_value(hm)));
  EXPECT_TRUE(registry().find_key(handle_from_value(hs)));
  // With room again the key is set.
  rig.reply({0x00, 0x01});
  // One reply is enough, because the reserved objects opened by the failed call are still in
  // place.
  ASSERT_EQ(SKF_SetSymmKey(rig.h, k.data(), SGD_SM4_ECB, &key), SAR_OK);
  EXPECT_TRUE(registry().find_key(key));
}

TEST_F(Keys, KeyFromFileUsesTheApplicationsReservedContainer) {
  // The application is already open, so just its reserved container has to be.
  rig.reply({0x00, 0x44});  // OpenContainer
  rig.reply({0x00, 0x0E});
  HANDLE key = nullptr;
  char name[] = "keyfile";
  ASSERT_EQ(SKF_SetSessionKeyFromFile(app, name, 0x12345678, 99, SGD_SM4_CBC, &key), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 2u);
  EXPECT_EQ(header(0), (bytes{0x80, 0x42, 0x00, 0x00}));
  EXPECT_EQ(data(0), cat({{0x01, 0x02}, reserved}));
  // The same instruction as a plain key, but with P1 set to 1, which marks the data as naming a
  // file.
  EXPECT_EQ(header(1), (bytes{0xC0, 0x12, 0x01, 0x00}));
  // After the IDs and the algorithm come the low 16 bits of the fourth argument, 0x12345678 as 56
  // 78, then the length of the name, 00 07, and the name without its terminator. The 99 does not
  // appear in the command.
  EXPECT_EQ(data(1), cat({{0x01, 0x02, 0x00, 0x44, 0x00, 0x00, 0x04, 0x02, 0x56, 0x78, 0x00, 0x07},
                          bytes(name, name + 7)}));
  key_path k = registry().find_key(key);
  ASSERT_TRUE(k);
  EXPECT_EQ(k.cont->name, reserved_object_name());
  EXPECT_EQ(k.key->key_id, 0x0E);

  // Names longer than a file name, or empty, are refused before sending.
  rig.dev->sent.clear();
  std::string long_name(33, 'n');
  EXPECT_EQ(SKF_SetSessionKeyFromFile(app, long_name.data(), 0, 0, SGD_SM4_CBC, &key), SAR_INVALIDPARAMERR);
  char empty[] = "";
  EXPECT_EQ(SKF_SetSessionKeyFromFile(app, empty, 0, 0, SGD_SM4_CBC, &key), SAR_INVALIDPARAMERR);
  EXPECT_EQ(SKF_SetSessionKeyFromFile(app, nullptr, 0, 0, SGD_SM4_CBC, &key), SAR_INVALIDPARAMERR);
  EXPECT_TRUE(rig.dev->sent.empty());
  // The call wants an application, so a container handle is refused even though it belongs to one.
  EXPECT_EQ(SKF_SetSessionKeyFromFile(cont, name, 0, 0, SGD_SM4_CBC, &key), SAR_INVALIDHANDLEERR);
}

// An ECCCIPHERBLOB with the given ciphertext, and its token encoding.
bytes ecc_blob(const bytes& cipher) {
  // X and Y have 64 bytes each, HASH 32 and CipherLen 4, which puts the ciphertext at 164. The
  // 32-byte coordinates stand at the end of their fields, at 32 and 96, with zeros before them.
  // The three parts count up from different values so that a mix-up shows.
  bytes b(164 + cipher.size(), 0);
  for (size_t i = 0; i < 32; ++i) {
    b[32 + i] = static_cast<uint8_t>(0x10 + i);   // X
    b[96 + i] = static_cast<uint8_t>(0x40 + i);   // Y
    b[128 + i] = static_cast<uint8_t>(0x70 + i);  // HASH
  }
  uint32_t n = static_cast<uint32_t>(cipher.size());
  // The length is in the host's byte order here, unlike in the token's encoding, which has it high
  // byte first.
  memcpy(&b[160], &n, 4);
  std::copy(cipher.begin(), cipher.end(), b.begin() + 164);
  return b;
}

// The form the token expects: five fixed bytes, X, Y, HASH, a four-byte length and the ciphertext.
// The zero padding before X and Y is dropped. Y and HASH are neighbours in the blob, so one slice
// from 96 to 160 takes both.
bytes ecc_encoding(const bytes& blob, const bytes& cipher) {
  uint32_t n = static_cast<uint32_t>(cipher.size());
  return cat({{0x00, 0x00, 0x01, 0x00, 0x04},
              bytes(blob.begin() + 32, blob.begin() + 64),
              bytes(blob.begin() + 96, blob.begin() + 160),
              {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n)},
              cipher});
}

// The token's answer to a container query: 11 bytes, the first of which is the type. These tests
// use 1 for RSA and 2 for SM2.
bytes container_info(uint8_t type) {
  bytes r(11, 0);
  r[0] = type;
  return r;
}

TEST_F(Keys, ImportExSendsRsaEnvelopesAsTheyAreAndConvertsSm2Ones) {
  bytes wrapped(128);
  for (size_t i = 0; i < wrapped.size(); ++i) wrapped[i] = static_cast<uint8_t>(i);
  // SKF_ImportSessionKeyEx asks for the container's type before it reads the envelope, because the
  // type decides how the bytes are understood.
  rig.reply(container_info(1));
  rig.reply({0x00, 0x02});
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_ImportSessionKeyEx(cont, 0x1A5, 0x00000002, wrapped.data(), 128, &key), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 2u);
  EXPECT_EQ(header(0), (bytes{0x80, 0x4A, 0x00, 0x00}));
  // The query names the container by its name, not by its ID.
  EXPECT_EQ(data(0), (bytes{0x01, 0x02, 'C', 'O', 'N'}));
  EXPECT_EQ(header(1), (bytes{0x80, 0xA0, 0xA5, 0x00}));  // the flags' low byte
  // IDs, mapped algorithm (0x00000002 becomes 0x80000242), a four-byte length of 0x80, and the RSA
  // envelope unchanged.
  EXPECT_EQ(data(1), cat({{0x01, 0x02, 0x03, 0x04, 0x80, 0x00, 0x02, 0x42, 0x00, 0x00, 0x00, 0x80}, wrapped}));
  EXPECT_EQ(registry().find_key(key).key->alg_id, 0x80000242u);

  rig.dev->sent.clear();
  bytes cipher(16, 0x5A);
  bytes blob = ecc_blob(cipher);
  rig.reply(container_info(2));
  rig.reply({0x00, 0x03});
  ASSERT_EQ(SKF_ImportSessionKeyEx(cont, 0, SGD_SM4_ECB, blob.data(), static_cast<ULONG>(blob.size()), &key),
            SAR_OK);
  bytes enc = ecc_encoding(blob, cipher);
  // 5 + 32 + 64 + 4 + 16 = 121, which is also the length the command states; the blob's own 180
  // bytes are not what is sent.
  EXPECT_EQ(enc.size(), 121u);
  EXPECT_EQ(data(1), cat({{0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x04, 0x01, 0x00, 0x00, 0x00, 121}, enc}));
}

TEST_F(Keys, ImportExRefusesEnvelopesThatDoNotFitOrLie) {
  HANDLE key = nullptr;
  // The size is checked even for an RSA envelope, which is otherwise passed on unread.
  bytes big(1025, 1);
  rig.reply(container_info(1));
  EXPECT_EQ(SKF_ImportSessionKeyEx(cont, 0, SGD_SM4_ECB, big.data(), 1025, &key), SAR_INDATALENERR);
  // An SM2 blob whose CipherLen goes past the bytes given.
  bytes blob = ecc_blob(bytes(16, 7));
  rig.reply(container_info(2));
  // The blob states 16 ciphertext bytes and so needs 164 + 16 = 180; with 170 given, trusting
  // CipherLen would read past the end.
  EXPECT_EQ(SKF_ImportSessionKeyEx(cont, 0, SGD_SM4_ECB, blob.data(), 170, &key), SAR_INDATALENERR);
  rig.reply(container_info(2));
  // 100 bytes end before CipherLen at 160, so the length must be checked before that field is read
  // at all.
  EXPECT_EQ(SKF_ImportSessionKeyEx(cont, 0, SGD_SM4_ECB, blob.data(), 100, &key), SAR_INDATALENERR);
  // Only the container queries went out.
  EXPECT_EQ(sent_with_ins(*rig.dev, 0xA0).size(), 0u);
  // One container query for each refused call, since the type has to be known before the envelope
  // can be judged.
  EXPECT_EQ(rig.dev->sent.size(), 3u);
  // The container query's failure is the call's.
  rig.reply({}, 0x6A88);
  EXPECT_EQ(SKF_ImportSessionKeyEx(cont, 0, SGD_SM4_ECB, big.data(), 16, &key), SAR_APPLICATION_NOT_EXISTS);
}

TEST_F(Keys, ImportChoosesBetweenTokenUnwrapAndDecryptThenSet) {
  // SM2 container, CipherLen 16: the token unwraps the converted blob.
  bytes cipher16(16, 0x5A);
  bytes blob16 = ecc_blob(cipher16);
  // Two type queries are expected on this path, one by SKF_ImportSessionKey to choose it and one
  // by the Ex call it hands over to. Leaving one out would shift the later replies onto the wrong
  // commands.
  rig.reply(container_info(2));  // the type query
  rig.reply(container_info(2));  // the Ex call's own query
  rig.reply({0x00, 0x04});
  HANDLE key = nullptr;
  ASSERT_EQ(SKF_ImportSessionKey(cont, SGD_SM4_ECB, blob16.data(), static_cast<ULONG>(blob16.size()), &key),
            SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 3u);
  EXPECT_EQ(header(2), (bytes{0x80, 0xA0, 0x00, 0x00}));
  bytes imported = data(2);
  // The 12 bytes skipped are the two IDs, the algorithm and the length.
  EXPECT_EQ(bytes(imported.begin() + 12, imported.end()), ecc_encoding(blob16, cipher16));

  // CipherLen 32: deciphered on the token with the encryption key pair,
  // then set as a plain key.
  rig.dev->sent.clear();
  bytes cipher32(32, 0x6B);
  bytes blob32 = ecc_blob(cipher32);
  bytes plain(32);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(0xC0 + i);
  // A single type query this time: the decrypt and the plain set do not go through the Ex call.
  rig.reply(container_info(2));
  rig.reply(plain);
  rig.reply({0x00, 0x05});
  ASSERT_EQ(SKF_ImportSessionKey(cont, SGD_SM4_ECB, blob32.data(), static_cast<ULONG>(blob32.size()), &key),
            SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 3u);
  EXPECT_EQ(header(1), (bytes{0xC0, 0x28, 0x00, 0x00}));
  bytes enc = ecc_encoding(blob32, cipher32);
  // The decrypt names no algorithm: IDs, a four-byte length, here 105 + 32 = 137, and the encoded
  // blob.
  EXPECT_EQ(data(1), cat({{0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, static_cast<uint8_t>(enc.size())}, enc}));
  EXPECT_EQ(header(2), (bytes{0xC0, 0x12, 0x00, 0x00}));
  // The token returned 32 bytes but SM4 takes 16, so C0 to CF are used and the rest of the field
  // is zero rather than the remaining plaintext.
  EXPECT_EQ(data(2), cat({{0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x04, 0x01},
                          bytes(plain.begin(), plain.begin() + 16), bytes(16, 0)}));
  EXPECT_EQ(registry().find_key(key).key->key_id, 5);

  // A deciphered key shorter than the algorithm's is refused.
  rig.dev->sent.clear();
  rig.reply(container_info(2));
  // Eight bytes can't make a 16-byte key. The call stops after the decrypt, and no key padded out
  // with zeros is set.
  rig.reply(bytes(8, 1));
  EXPECT_EQ(SKF_ImportSessionKey(cont, SGD_SM4_ECB, blob32.data(), static_cast<ULONG>(blob32.size()), &key),
            SAR_INDATALENERR);
  EXPECT_EQ(rig.dev->sent.size(), 2u);

  // RSA container: straight to the import with flags 0.
  rig.dev->sent.clear();
  bytes wrapped(128, 3);
  // Again two type queries before the import, as on the SM2 path with 16 bytes.
  rig.reply(container_info(1));
  rig.reply(container_info(1));
  rig.reply({0x00, 0x06});
  ASSERT_EQ(SKF_ImportSessionKey(cont, SGD_SM4_ECB, wrapped.data(), 128, &key), SAR_OK);
  ASSERT_EQ(rig.dev->sent.size(), 3u);
  EXPECT_EQ(header(2), (bytes{0x80, 0xA0, 0x00, 0x00}));
}

TEST_F(Keys, ImportPassesAFailedContainerTypeOn) {
  // The type decides the blob's form: when it cannot be read, the failure
  // is the answer and nothing is imported down either path.
  bytes wrapped(128, 3);
  // Three ways for the query to fail: a refusal, a lost reply, and a good status with 3 bytes
  // where the type answer has 11. The last shows that the status alone is not enough.
  struct row {
    scripted_reply reply;
    ULONG want;
  } rows[] = {{scripted_reply::status(0x6A88), SAR_APPLICATION_NOT_EXISTS},
              {scripted_reply::receive_failure(), SKF_SAR_RECEIVE_FAILED},
              {scripted_reply::ok(bytes(3, 1)), SAR_FAIL}};
  for (const row& r : rows) {
    rig.dev->sent.clear();
    rig.dev->replies.clear();
    rig.dev->replies.push_back(r.reply);
    HANDLE key = nullptr;
    EXPECT_EQ(SKF_ImportSessionKey(cont, SGD_SM4_ECB, wrapped.data(), 128, &key), r.want);
    EXPECT_EQ(key, nullptr);
    // One command means the type query and nothing after it, neither an import nor a decrypt.
    EXPECT_EQ(rig.dev->sent.size(), 1u) << "sent after a failed type query";
  }
}

TEST_F(Keys, ClearRemovesEveryKeyAndMacOnlyWhenTheTokenDid) {
  // A container in a second application, to show that clearing reaches beyond the first.
  HCONTAINER second = rig.container(rig.app(0x0777, "B"), 0x0001);
  container_of(cont)->add_key(1, SGD_SM4_ECB);
  container_of(cont)->add_mac(1, SGD_SM4_ECB);
  container_of(second)->add_key(2, SGD_SM4_ECB);

  // The token refuses, so its keys still exist and the handles must too; dropping them here would
  // leave keys nobody could name.
  rig.reply({}, 0x6A80);
  EXPECT_EQ(SKF_ClearSymmKey(rig.h), SAR_INVALIDPARAMERR);
  EXPECT_EQ(container_of(cont)->keys.count(), 1u);
  EXPECT_EQ(container_of(cont)->macs.count(), 1u);
  EXPECT_EQ(container_of(second)->keys.count(), 1u);

  rig.reply();
  EXPECT_EQ(SKF_ClearSymmKey(rig.h), SAR_OK);
  // The destroy command again, with FF FF for both the application and the container and 0 for the
  // key, in place of one call for each key.
  EXPECT_EQ(data(1), (bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
  EXPECT_EQ(header(1), (bytes{0x80, 0xC4, 0x00, 0x00}));
  // The handles go after the token has confirmed, MACs included, in both applications.
  EXPECT_TRUE(container_of(cont)->keys.empty());
  EXPECT_TRUE(container_of(cont)->macs.empty());
  EXPECT_TRUE(container_of(second)->keys.empty());
  EXPECT_EQ(SKF_ClearSymmKey(app), SAR_INVALIDHANDLEERR);
}

}  // namespace
