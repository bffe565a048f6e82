// The token's application model: applications with their PINs, files and
// containers, and the security state. The application family ("APPS"
// section, cmd_app.cpp / cmd_container.cpp / app_model.cpp) owns and persists
// it; the key, file, digest and cipher families reach it through the
// functions below and keep their per-container objects in
// container::objects, so that deleting a container or an application takes
// everything that belongs to it along.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vtoken/apdu.h"
#include "vtoken/bytes.h"
#include "vtoken/model.h"

namespace vtoken {

class token;
struct session;

// A PIN as the token keeps it: never the PIN text, only what the protocol
// needs to check it.
struct pin_record {
  bytes verify_key;   // SM4 key derived from the PIN (the "VerifyPin" form, 16 bytes)
  bytes fixed16_key;  // the 16-byte form (change, unblock), 16 bytes
  uint8_t max_retries = 10;
  uint8_t retries_left = 10;
  bool is_default = true;
};

// A file of an application.
struct file_record {
  std::string name;
  bytes data;  // its full size; unwritten bytes are zero
  uint32_t read_rights = 0;
  uint32_t write_rights = 0;
};

// A container. Families keep their objects in `objects` under names of their
// own choice, prefixed by the family ("key.sign.sm2", "cert.sign", ...).
struct container_record {
  uint16_t id = 0;
  std::string name;
  // 0 empty, 1 RSA, 2 SM2: set by the key family when it puts a key pair in.
  uint8_t type = 0;
  std::map<std::string, bytes> objects;
  // "SetContainerExtInfo" data by tag: entries tag (2), length (2), data,
  // in tag order; read and write it with ext_info_of()/set_ext_info().
  bytes ext_info;
  // Reported by "GetContainerInfo" (bytes 1-4 and 5-8): the key family sets
  // them to the bit length of the signing and the exchange key pair (0: none).
  uint32_t sign_key_bits = 0;
  uint32_t exch_key_bits = 0;
};

struct application_record {
  uint16_t id = 0;  // stable for the application's life
  std::string name;
  pin_record admin_pin;
  pin_record user_pin;
  uint32_t create_file_rights = 0;
  std::vector<file_record> files;
  std::vector<container_record> containers;
};

// Security state of one application (held in memory only, for the whole
// token: every connection sees the same).
struct app_security {
  bool open = false;
  bool user = false;
  bool admin = false;
  // "OpenApplication" minus "CloseApplication" count: the application stays
  // open while any host handle has it open; at 0 its logins end.
  unsigned opens = 0;
};

// Settings of the application family (persisted in the "APPS" section).
struct app_settings {
  // "DeleteApplication" needs device authentication of the connection; with
  // this on it is accepted without (kept for stores made before device
  // authentication existed; off unless configured).
  bool allow_delete_without_auth = false;
  // Largest piece of a name list ("EnumApplication", "EnumContainers") in one
  // reply; longer lists continue with 0x6A9E.
  uint16_t list_piece = 64;
  // Largest piece of a certificate in one "ExportCertificate" reply.
  uint16_t cert_piece = 960;
};

inline constexpr size_t app_name_max = 32;        // the record's name field
inline constexpr size_t container_name_max = 126; // 128 bytes of command data less the app ID
inline constexpr size_t max_applications = 64;    // besides the reserved one
inline constexpr size_t max_containers = 64;      // per application
inline constexpr size_t max_certificate = 0x10000;
inline constexpr uint8_t default_pin_retries = 10;

// The reserved application and its reserved container, where the session
// key family keeps device-level and file keys: both named by the 8 bytes
// D8 E4 E3 B5 A8 A9 B2 D8. Every token has them (hosts open them, never
// create them); they are not listed and cannot be deleted, and nobody can
// log in to the application (its PIN keys are random).
inline const std::string reserved_name = "\xD8\xE4\xE3\xB5\xA8\xA9\xB2\xD8";
inline constexpr uint16_t reserved_app_id = 0xFF00;
inline constexpr uint16_t reserved_container_id = 0xFF00;

// The "APPS" state section. Everything but `security` is persisted.
struct app_state : family_state {
  app_state();  // with the reserved application
  std::vector<application_record> apps;
  app_settings settings;
  uint16_t next_app_id = 1;        // IDs are never reused
  uint16_t next_container_id = 1;  // token-wide, never reused
  std::map<uint16_t, app_security> security;  // memory only

  uint16_t version() const override { return 1; }
  void save(store_writer& w) const override;
  void load(store_reader& r, uint16_t version) override;
};

// Status words of the application family.
namespace app_sw {
inline constexpr uint16_t pin_wrong_base = 0x63C0;     // | tries left
inline constexpr uint16_t pin_blocked = 0x6983;
inline constexpr uint16_t exists = 0x6A89;             // application / container exists
inline constexpr uint16_t app_not_found = 0x6A88;      // no such (open) application
inline constexpr uint16_t object_not_found = 0x6A8B;   // no such container
inline constexpr uint16_t no_room = 0x6A84;
inline constexpr uint16_t not_logged_in = 0x6982;
inline constexpr uint16_t cert_not_found = 0x6A96;
}  // namespace app_sw

namespace apps {

inline constexpr const char* tag = "APPS";

// The family's state (created on first use).
app_state& state(token& t);
// Writes the token's state like token::commit() but keeps the security
// state (memory only) across a failed write's roll-back. Families that
// change an application's data call this instead of t.commit().
void commit(token& t);

bool is_reserved(const application_record& a);
// Bytes the token's data takes: every file's size and every container
// object and extension data. A family refuses (0x6A84) what would take it
// beyond the device's total space; the difference is the free space.
size_t space_used(token& t);
bool space_for(token& t, size_t more);
// A container ID no container of the token has; advances the counter.
uint16_t new_container_id(token& t);

// The application with this ID / name whether open or not; null otherwise.
application_record* find(token& t, uint16_t app_id);
application_record* find_by_name(token& t, const std::string& name);

// The application with this ID, when it exists and is open; null otherwise.
application_record* find_open(token& t, uint16_t app_id);
// The container with this ID of an open application; null otherwise.
container_record* find_container(token& t, uint16_t app_id, uint16_t container_id);
// The security state of an application (all false when unknown).
app_security security(token& t, uint16_t app_id);
// The 32-bit security state "GetAppExtenedInfo" reports: 0 when nobody is
// logged in, 0x10 for the user, 0x01 for the administrator, 0x11 for both.
// The reply carries it least significant byte first (the hosts' order).
uint32_t security_word(token& t, uint16_t app_id);
// Whether a file-rights value (0x00 never, 0x01 admin, 0x10 user, 0x11 admin
// or user, 0xFF anyone) is satisfied by the application's current state.
bool rights_satisfied(token& t, uint16_t app_id, uint32_t rights);
// Whether a rights value is one of 0x00, 0x01, 0x10, 0x11, 0xFF.
bool valid_rights(uint32_t rights);
// Ends every login of the application (memory only).
void logout(token& t, uint16_t app_id);

// PIN keys: the first 16 bytes of SHA-1 over the PIN in a zero-filled
// buffer. Verify form: the PIN cut to 32 bytes, hashing max(16, length)
// bytes; 16-byte form: exactly 16 bytes (longer PINs count up to 16).
bytes pin_verify_key(const uint8_t* pin, size_t n);
bytes pin_fixed16_key(const uint8_t* pin, size_t n);
// Both keys of a PIN text into a record (the text itself is not kept).
void set_pin(pin_record& p, const uint8_t* pin, size_t n);
// SM4-ECB under a 16-byte key of whole blocks.
bytes sm4_ecb(const bytes& key, const bytes& data, bool encrypt);
// The "VerifyPin" cryptogram of a challenge under a PIN key: SM4-ECB of
// length (2 bytes, little-endian), the challenge bytes, 0x80, zero fill to
// whole blocks.
bytes verify_cryptogram(const bytes& key, const uint8_t* challenge, size_t n);

// The reserved container in an application other than the reserved one:
// "OpenContainer" of the reserved name finds it in every application (the
// session-key family loads file keys into it), made on its first open.
// Commits the change.
container_record& reserved_container(token& t, application_record& a);

// Container extension data of a tag, and setting it (empty data removes it;
// false, nothing changed, when the container's extension data would exceed
// 64 KiB).
std::optional<bytes> ext_info_of(const container_record& c, uint16_t tag);
bool set_ext_info(container_record& c, uint16_t tag, const bytes& data);

// Device authentication of a connection: the device-authentication family
// sets it (memory only, per connection) with set_device_authenticated().
bool device_authenticated(const session& s);
void set_device_authenticated(session& s, bool on);
// Changes the family's settings (persisted).
void configure(token& t, const app_settings& s);

// A name list (names each ending in NUL, then one more NUL) as the reply of
// a listing command: at most `piece` bytes per reply, status 0x6A9E while
// more follows. The rest waits in the connection's state under `key`; a
// listing that starts while `owner` differs from the stored one starts over.
void list_reply(session& s, const std::string& key, uint32_t owner, const bytes& list,
                size_t piece, response& r);
// The name list of these names.
bytes name_list(const std::vector<std::string>& names);

// Some PIN commands share CLA 0x84 and INS 0x16 ("ChangePin", "ChangePin_ms")
// or 0x1A ("UnblockPin", "UnblockPin_MS", "RemoteUnblockPin") and differ
// only in P1/P2. The application family registers those two (CLA, INS) and
// hands each command to the form added here for its P1/P2 (0x6A86 when
// none is). A family adds its form from its registration function.
using pin_form = std::function<void(token&, const command&, response&)>;
void add_pin_form(uint8_t ins, uint8_t p1, uint8_t p2, pin_form f);
void run_pin_form(token& t, const command& c, response& r);

// The outcome of a PIN check for the PIN's retry counter: resets it on
// success, counts down on failure. Returns 0x9000, 0x63Cx (x tries left; 0:
// now locked) or 0x6983 when the PIN was locked already (nothing checked).
// Commits the change.
uint16_t check_pin(token& t, pin_record& p, bool matches);

}  // namespace apps
}  // namespace vtoken
