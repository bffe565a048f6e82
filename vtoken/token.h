// One virtual token: its state, its store, its command dispatcher and the
// test hooks that make it misbehave on purpose.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vtoken/dispatcher.h"
#include "vtoken/hid_frame.h"
#include "vtoken/model.h"
#include "vtoken/store.h"

namespace vtoken {

// Values applied to a token when it is opened (daemon options, test set-up).
// Unset fields leave the stored value alone.
struct token_settings {
  std::optional<std::string> label;
  std::optional<std::string> family;
  std::optional<uint16_t> buffer_size;
  std::optional<uint16_t> cap_word;
  std::optional<uint16_t> cap_word2;
  // Firmware version bytes (major << 8 | minor). Tokens reporting 01 and a
  // minor byte below 0x52 behave as the older firmware: they do not compute
  // the SM2 value Z themselves (see cmd_digest.cpp).
  std::optional<uint16_t> firmware;
  // The device authentication key (16 bytes; new tokens have the family's
  // factory default, see devauth.h).
  std::optional<bytes> auth_key;
};

// What the token received, for tests that check what the host sent. The
// command data itself is not kept (it may hold PIN cryptograms or keys).
struct command_record {
  bool parsed = false;  // false: malformed APDU, only `length` is meaningful
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  uint32_t lc = 0;
  uint32_t le = 0;
  bool has_le = false;
  size_t length = 0;  // bytes of the APDU
};

struct exchange_result {
  bool answered = true;   // false: the token stays silent
  bytes reply;            // data + SW1 SW2 (or what a hook scripted)
  bool scripted = false;  // the reply came from script_reply/script_raw_reply
  std::optional<frame_fault> fault;
};

class token {
 public:
  // Opens the token kept in `dir`, creating it with the serial when the
  // directory has no state yet. Throws store_error when the stored state
  // cannot be loaded or the directory is in use; std::invalid_argument for
  // an invalid serial of a new token.
  static std::unique_ptr<token> open(const std::filesystem::path& dir, const std::string& serial,
                                     const token_settings& settings = {},
                                     const dispatcher& d = dispatcher::standard(),
                                     store_options opt = {});

  // --- Exchanges -----------------------------------------------------------

  // One command APDU in, one reply out (or silence), as the bus server does it.
  exchange_result exchange(session& s, const uint8_t* apdu, size_t n);
  // In-process exchange on the token's own session; an empty result when
  // the token is silent.
  bytes transmit(const bytes& apdu);

  // --- For command handlers (they run with the token's lock held) ---------

  token_model& model() { return model_; }
  // Runs f with the token's lock held (for the bus servers' own paths into
  // the token's state, such as the mass-storage bulk transfer).
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mu_);
    return f();
  }
  // Writes the state. On failure the in-memory state goes back to the last
  // state written and store_error is thrown (the dispatcher answers 0x6581).
  void commit();
  // A family's state object, created with its registered factory on first use.
  template <class T>
  T& state(const std::string& tag) {
    return dynamic_cast<T&>(state_base(tag));
  }
  family_state& state_base(const std::string& tag);
  // The last random bytes given by GenRandom (kept in memory only, shared by
  // all connections; at most max_challenge bytes).
  static constexpr size_t max_challenge = 32;
  const bytes& challenge() const { return challenge_; }
  void set_challenge(bytes c);
  // Returns the challenge and forgets it, so one challenge serves one check.
  bytes take_challenge();

  // --- Settings (persisted) ------------------------------------------------

  void apply(const token_settings& s);
  void set_label(const std::string& label);
  void set_family(const std::string& family);
  void set_buffer_size(uint16_t size);
  void set_capabilities(uint16_t cap_word, uint16_t cap_word2);
  void set_firmware(uint8_t major, uint8_t minor);

  device_info info() const;
  std::string name() const;
  std::string serial() const;
  std::string family() const;
  bytes hw_serial() const;
  std::filesystem::path dir() const { return store_.dir(); }

  // --- Test hooks ------------------------------------------------------------
  // Scripted actions are queued and each command takes the next one; a
  // command with no scripted action is handled normally.

  // Answer the next `count` commands with data + SW without running them.
  void script_reply(const bytes& data, uint16_t sw, unsigned count = 1);
  // Answer the next `count` commands with exactly these reply bytes (may be
  // shorter than a status word).
  void script_raw_reply(const bytes& raw, unsigned count = 1);
  // Run the next `count` commands, then cut their replies to `keep` bytes.
  void script_truncated_reply(size_t keep, unsigned count = 1);
  // Leave the next `count` commands unanswered (they are not run).
  void script_silence(unsigned count = 1);
  // Never answer (true) until set_silent(false).
  void set_silent(bool silent);
  // Distort the next `count` reply frames.
  void script_frame_fault(const frame_fault& f, unsigned count = 1);
  // Feature reports: answer K empty "not ready" chunks before each reply.
  void set_not_ready_chunks(unsigned k);
  unsigned not_ready_chunks() const;
  // Drop all scripted actions and go back to normal behaviour.
  void clear_hooks();
  // Make the next `n` store writes fail.
  void fail_next_writes(unsigned n);

  // --- The fingerprint sensor and the button ------------------------------
  // Driven from outside the token (tests, the control socket). A touch is
  // remembered until a command captures it; each capture takes one touch.

  // Finger number `finger` touches the sensor once.
  void put_finger(uint8_t finger);
  // A finger the token cannot recognise touches the sensor once.
  void put_wrong_finger();
  // Nothing on the sensor: a touch not yet captured is dropped.
  void lift_finger();
  // For command handlers: the touch waiting (its finger number, or -1 for
  // an unrecognisable one) and forgets it; nullopt when none waits.
  std::optional<int> take_finger();
  // The button: a press (confirm) or a deny is remembered until taken.
  void press_button(bool confirm);
  // Returns and clears the pending press; nullopt when no press is pending.
  std::optional<bool> take_button();

  std::vector<command_record> history() const;
  void clear_history();
  static constexpr size_t history_limit = 4096;

 private:
  token(const std::filesystem::path& dir, const dispatcher& d, store_options opt);

  enum class action_kind { reply, truncate, silence };
  struct action {
    action_kind kind;
    bytes raw;
    size_t keep = 0;
    unsigned left = 1;
  };
  struct fault_entry {
    frame_fault f;
    unsigned left;
  };

  mutable std::recursive_mutex mu_;
  const dispatcher& disp_;
  token_store store_;
  token_model model_;
  bytes committed_;
  bytes challenge_;
  session own_session_;

  std::deque<action> actions_;
  std::deque<fault_entry> faults_;
  bool silent_ = false;
  unsigned not_ready_ = 0;
  std::deque<command_record> history_;
  std::optional<int> finger_;
  std::optional<bool> button_;
};

}  // namespace vtoken
