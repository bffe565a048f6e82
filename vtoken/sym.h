// Session keys of the virtual token: the key slots (memory only, token-wide)
// and SM4 through OpenSSL for the cipher and MAC families.
//
// A slot belongs to a container of an application and is named by the
// application ID, the container ID and a key ID (1 to slots_per_container).
// It holds the key, at most one cipher stream and at most one MAC
// computation. Slots are not written to the store: session keys end with the
// token process. Application and container IDs are never reused, so a slot
// whose container was deleted is simply never found again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vtoken/bytes.h"
#include "vtoken/model.h"

namespace vtoken {

class token;
struct command;
struct response;

namespace sym {

inline constexpr size_t block = 16;
inline constexpr size_t sm4_key_length = 16;
inline constexpr size_t max_iv = 32;
inline constexpr uint16_t slots_per_container = 8;
inline constexpr size_t max_slots = 32;  // the token's key memory

enum class mode { ecb, cbc, cfb, ofb };

// The cipher mode of an SM4 token algorithm identifier (0x401, 0x402, 0x404,
// 0x408); none for anything else (SM4 in MAC mode, other algorithms).
std::optional<mode> sm4_mode_of(uint32_t alg);
// Whether the token keeps keys of this algorithm: SM4 in ECB, CBC, CFB, OFB
// and MAC mode. Other identifiers are refused when a key is made.
bool supported_algorithm(uint32_t alg);

// One SM4 stream without OpenSSL's padding: ECB and CBC take whole blocks,
// CFB (128-bit feedback) and OFB any length.
class cipher {
 public:
  cipher(mode m, bool encrypt, const bytes& key, const bytes& iv);
  ~cipher();
  cipher(const cipher&) = delete;
  cipher& operator=(const cipher&) = delete;
  bytes update(const uint8_t* p, size_t n);
  mode cipher_mode() const { return mode_; }
  bool encrypting() const { return encrypt_; }

 private:
  struct ctx;
  std::unique_ptr<ctx> ctx_;
  mode mode_;
  bool encrypt_;
};

// PKCS#7: n bytes of value n (1 <= n <= 16), a whole block on aligned data.
void pad(bytes& data);
// Removes a padding from whole blocks; false (data unchanged) when there is
// no well-formed one.
bool unpad(bytes& data);

// CBC-MAC with SM4: the chaining value starts as the IV, every block is
// XORed in and enciphered, the MAC is the last chaining value. Data comes in
// pieces of any length.
class cbc_mac {
 public:
  cbc_mac(const bytes& key, const bytes& iv, bool padded);
  void update(const uint8_t* p, size_t n);
  // The MAC; nullopt when the data (without padding) is not whole blocks.
  std::optional<bytes> final();

 private:
  cipher ecb_;
  bytes chain_;
  bytes partial_;
  bool padded_;
};

// A stream under way in a slot.
struct stream_state {
  std::unique_ptr<cipher> c;
  bool padded = false;
};

struct key_slot {
  uint16_t app_id = 0;
  uint16_t container_id = 0;
  uint16_t key_id = 0;
  uint32_t alg = 0;
  bytes key;
  std::optional<stream_state> stream;
  std::shared_ptr<cbc_mac> mac;

  key_slot() = default;
  key_slot(const key_slot&) = delete;
  key_slot& operator=(const key_slot&) = delete;
  ~key_slot();  // wipes the key
};

// The "SKEY" section: nothing of it is written; a token that starts again
// starts without session keys.
struct slot_state : family_state {
  std::list<key_slot> slots;  // a list: slots never move, so keys are wiped where they lie
  uint16_t version() const override { return 1; }
  void save(store_writer&) const override {}
  void load(store_reader&, uint16_t) override {}
};

inline constexpr const char* tag = "SKEY";

slot_state& state(token& t);

// Status words of the session-key families.
namespace sym_sw {
inline constexpr uint16_t key_not_found = 0x6A8C;
inline constexpr uint16_t no_room = 0x6A84;
inline constexpr uint16_t bad_padding = 0x6984;
}  // namespace sym_sw

// A new slot with this key in the container (the lowest free key ID); null
// when the container's slots or the token's key memory are used up.
key_slot* add_slot(token& t, uint16_t app_id, uint16_t container_id, uint32_t alg, bytes key);
// The slot of the first six data bytes (app ID, container ID, key ID) of an
// open application's existing container; answers for it when there is none
// (0x6700 short data, 0x6A88 application not open, 0x6A8C no such key).
key_slot* slot_of(token& t, const command& c, response& r);

// The low 16 bits of every agreement ID (cmd_agreement.cpp): a host that
// names an agreement where a key ID goes names no slot.
inline constexpr uint16_t agreement_id_low = 0xA5A5;

// The data bytes that name a slot at the start of a command.
inline constexpr size_t key_header = 6;  // app ID, container ID, key ID

// The block cipher parameters that follow the key header of "EncryptInit",
// "DecryptInit" and "MacInit": IVLen (2), IV, PaddingType (4), FeedBitLen (4).
struct block_params {
  bytes iv;
  uint32_t padding = 0;
  uint32_t feed_bits = 0;
};
// nullopt after answering 0x6700 when the data are not exactly these fields
// or the IV is longer than max_iv. The values themselves are not checked.
std::optional<block_params> read_params(const command& c, response& r);
// Frees one slot; false when there is no such slot.
bool destroy(token& t, uint16_t app_id, uint16_t container_id, uint16_t key_id);
void destroy_all(token& t);

}  // namespace sym
}  // namespace vtoken
