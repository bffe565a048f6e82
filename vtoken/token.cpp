/*
 * Runs one virtual token: it loads or creates the stored state, passes APDUs to the dispatcher and
 * lets tests script misbehaviour. exchange is the central path: it records the command, consults
 * the queued faults and actions, and only then dispatches. Handlers change the model in memory and
 * call commit, which writes it or returns to the last written image. One recursive mutex guards
 * the shared state, so a handler running inside exchange can call the locking methods again.
 */
#include "vtoken/token.h"

#include <stdexcept>

#include "vtoken/devauth.h"

namespace vtoken {

token::token(const std::filesystem::path& dir, const dispatcher& d, store_options opt)
    : disp_(d), store_(dir, opt) {}

std::unique_ptr<token> token::open(const std::filesystem::path& dir, const std::string& serial,
                                   const token_settings& settings, const dispatcher& d,
                                   store_options opt) {
  // Constructing the token also takes the store's directory lock; if a later step throws, the
  // unique_ptr releases it.
  std::unique_ptr<token> t(new token(dir, d, opt));
  if (t->store_.exists()) {
    bytes image = t->store_.read();
    try {
      t->model_ = deserialize_model(image, d.states());
    } catch (const store_error& e) {
      throw store_error(t->store_.file().string() + ": " + e.what());
    }
    // Kept as the image commit falls back to when a write fails.
    t->committed_ = std::move(image);
  } else {
    // The serial matters only for a new token; with stored state it is neither checked nor
    // compared.
    if (!valid_serial(serial)) throw std::invalid_argument("invalid serial \"" + serial + "\"");
    t->model_ = make_new_model(serial);
    t->commit();
  }
  t->apply(settings);
  return t;
}

// ---------------------------------------------------------------------------
// Exchanges

exchange_result token::exchange(session& s, const uint8_t* apdu, size_t n) {
  std::lock_guard lock(mu_);
  command_record rec;
  rec.length = n;
  command parsed;
  // This parse only fills the history record. The dispatcher gets the raw bytes, so malformed
  // APDUs reach it too.
  if (parse_apdu(apdu, n, parsed) == parse_result::ok) {
    rec.parsed = true;
    rec.cla = parsed.cla;
    rec.ins = parsed.ins;
    rec.p1 = parsed.p1;
    rec.p2 = parsed.p2;
    rec.lc = static_cast<uint32_t>(parsed.data.size());
    rec.le = parsed.le;
    rec.has_le = parsed.has_le;
  }
  // Recorded before the hooks are consulted, so commands left unanswered or given a scripted reply
  // appear in the history as well.
  history_.push_back(rec);
  if (history_.size() > history_limit) history_.pop_front();

  exchange_result out;
  if (!faults_.empty()) {
    out.fault = faults_.front().f;
    // Counts start at 1 or more because the script functions ignore 0; a zero here would wrap
    // around and never run out. Faults are used up even by commands that get no answer.
    if (--faults_.front().left == 0) faults_.pop_front();
  }
  // Returning before the action queue is touched keeps scripted actions waiting until the silence
  // is lifted.
  if (silent_) {
    out.answered = false;
    return out;
  }
  std::optional<action> act;
  if (!actions_.empty()) {
    // Copied, since the entry may be popped on the next line.
    act = actions_.front();
    if (--actions_.front().left == 0) actions_.pop_front();
  }
  if (act && act->kind == action_kind::silence) {
    out.answered = false;
    return out;
  }
  if (act && act->kind == action_kind::reply) {
    out.reply = act->raw;
    out.scripted = true;
    return out;
  }
  try {
    out.reply = disp_.dispatch(*this, s, apdu, n).encode();
  } catch (const std::exception&) {
    // Handlers' failures are mapped inside the dispatcher; this is for a
    // failure around them (memory), which must not end the server.
    s.drop_chain();
    out.reply = {0x6F, 0x00};
  }
  // The command has already run, so its effects stay although the reply is cut. A 12-byte reply
  // with keep 1 loses 11 bytes, status word included; a reply no longer than keep is untouched.
  if (act && act->kind == action_kind::truncate && out.reply.size() > act->keep)
    out.reply.resize(act->keep);
  return out;
}

bytes token::transmit(const bytes& apdu) {
  std::lock_guard lock(mu_);
  // exchange locks mu_ a second time, which works only because the mutex is recursive.
  exchange_result r = exchange(own_session_, apdu.data(), apdu.size());
  return r.answered ? r.reply : bytes{};
}

// ---------------------------------------------------------------------------
// Handler support

void token::commit() {
  std::lock_guard lock(mu_);
  bytes image = serialize_model(model_);
  try {
    store_.write(image);
  } catch (const store_error&) {
    // Rebuilding replaces the whole model, so references obtained earlier from model() or state()
    // must not be used after the throw. committed_ is empty only until a new token's first write
    // succeeds, when there is nothing to return to.
    if (!committed_.empty()) model_ = deserialize_model(committed_, disp_.states());
    throw;
  }
  committed_ = std::move(image);
}

family_state& token::state_base(const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = model_.families.find(tag);
  // A null entry counts as missing, so it is filled below.
  if (it != model_.families.end() && it->second) return *it->second;
  auto f = disp_.states().find(tag);
  // Checked before operator[] inserts anything, so an unknown tag leaves no empty entry in the
  // model.
  if (f == disp_.states().end()) throw std::logic_error("no family state " + tag);
  auto& slot = model_.families[tag];
  slot = f->second();
  return *slot;
}

void token::set_challenge(bytes c) {
  std::lock_guard lock(mu_);
  // Longer input is cut to its first 32 bytes.
  if (c.size() > max_challenge) c.resize(max_challenge);
  challenge_ = std::move(c);
}

bytes token::take_challenge() {
  std::lock_guard lock(mu_);
  bytes c = std::move(challenge_);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  challenge_.clear();
  return c;
}

// ---------------------------------------------------------------------------
// Settings

void token::apply(const token_settings& s) {
  // Both length checks come before any change, so a rejected call leaves every setting as it was.
  if (s.label && s.label->size() > max_label_length)
    throw std::invalid_argument("label longer than 32 bytes");
  if (s.family && s.family->size() >= family_field_size)
    throw std::invalid_argument("family longer than 127 characters");
  std::lock_guard lock(mu_);
  token_model& m = model_;
  bool changed = false;
  if (s.label && *s.label != m.dev.label) {
    m.dev.label = *s.label;
    changed = true;
  }
  if (s.family && *s.family != m.family()) {
    m.set_family(*s.family);
    changed = true;
  }
  if (s.buffer_size && *s.buffer_size != m.dev.buffer_size) {
    m.dev.buffer_size = *s.buffer_size;
    changed = true;
  }
  if (s.cap_word && *s.cap_word != m.dev.cap_word) {
    m.dev.cap_word = *s.cap_word;
    changed = true;
  }
  if (s.cap_word2 && *s.cap_word2 != m.dev.cap_word2) {
    m.dev.cap_word2 = *s.cap_word2;
    changed = true;
  }
  if (s.firmware) {
    // 0x0152 splits into major 0x01 and minor 0x52.
    const uint8_t major = static_cast<uint8_t>(*s.firmware >> 8);
    const uint8_t minor = static_cast<uint8_t>(*s.firmware);
    if (major != m.dev.fw_major || minor != m.dev.fw_minor) {
      m.dev.fw_major = major;
      m.dev.fw_minor = minor;
      changed = true;
    }
  }
  // All changed fields go into one write, and none is made when the values are equal. If it fails,
  // they are rolled back together and the authentication key below is not set.
  if (changed) commit();
  if (s.auth_key) devauth::set_key(*this, *s.auth_key);
}

void token::set_label(const std::string& label) {
  token_settings s;
  s.label = label;
  apply(s);
}
void token::set_family(const std::string& family) {
  token_settings s;
  s.family = family;
  apply(s);
}
void token::set_buffer_size(uint16_t size) {
  token_settings s;
  s.buffer_size = size;
  apply(s);
}
void token::set_firmware(uint8_t major, uint8_t minor) {
  token_settings s;
  s.firmware = static_cast<uint16_t>((major << 8) | minor);
  apply(s);
}
void token::set_capabilities(uint16_t cap_word, uint16_t cap_word2) {
  token_settings s;
  s.cap_word = cap_word;
  s.cap_word2 = cap_word2;
  apply(s);
}

// This and the getters below return copies, which the caller can use after the lock is released.
device_info token::info() const {
  std::lock_guard lock(mu_);
  return model_.dev;
}
std::string token::name() const {
  std::lock_guard lock(mu_);
  return model_.name;
}
std::string token::serial() const {
  std::lock_guard lock(mu_);
  return model_.dev.serial;
}
std::string token::family() const {
  std::lock_guard lock(mu_);
  return model_.family();
}
bytes token::hw_serial() const {
  std::lock_guard lock(mu_);
  return model_.hw_serial;
}

// ---------------------------------------------------------------------------
// Hooks

void token::script_reply(const bytes& data, uint16_t sw, unsigned count) {
  // The status word goes last, high byte first: 0x9000 is appended as 90 00.
  bytes raw = data;
  raw.push_back(static_cast<uint8_t>(sw >> 8));
  raw.push_back(static_cast<uint8_t>(sw));
  script_raw_reply(raw, count);
}

void token::script_raw_reply(const bytes& raw, unsigned count) {
  if (count == 0) return;
  std::lock_guard lock(mu_);
  actions_.push_back({action_kind::reply, raw, 0, count});
}

void token::script_truncated_reply(size_t keep, unsigned count) {
  if (count == 0) return;
  std::lock_guard lock(mu_);
  // A keep of 0 gives an empty reply that still counts as answered, unlike silence.
  actions_.push_back({action_kind::truncate, {}, keep, count});
}

void token::script_silence(unsigned count) {
  if (count == 0) return;
  std::lock_guard lock(mu_);
  actions_.push_back({action_kind::silence, {}, 0, count});
}

void token::set_silent(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void token::script_frame_fault(const frame_fault& f, unsigned count) {
  if (count == 0) return;
  std::lock_guard lock(mu_);
  faults_.push_back({f, count});
}

void token::set_not_ready_chunks(unsigned k) {
  std::lock_guard lock(mu_);
  not_ready_ = k;
}

unsigned token::not_ready_chunks() const {
  std::lock_guard lock(mu_);
  return not_ready_;
}

// Pending write failures, a waiting touch or button press and the history are not reset here.
void token::clear_hooks() {
  std::lock_guard lock(mu_);
  actions_.clear();
  faults_.clear();
  silent_ = false;
  not_ready_ = 0;
}

void token::fail_next_writes(unsigned n) {
  std::lock_guard lock(mu_);
  store_.fail_next_writes(n);
}

void token::put_finger(uint8_t finger) {
  std::lock_guard lock(mu_);
  // Only one touch is held; a new one replaces a touch not yet taken.
  finger_ = finger;
}

void token::put_wrong_finger() {
  std::lock_guard lock(mu_);
  // -1 cannot collide with a real finger, whose number is a uint8_t.
  finger_ = -1;
}

void token::lift_finger() {
  std::lock_guard lock(mu_);
  finger_.reset();
}

std::optional<int> token::take_finger() {
  std::lock_guard lock(mu_);
  std::optional<int> f = finger_;
  finger_.reset();
  return f;
}

void token::press_button(bool confirm) {
  std::lock_guard lock(mu_);
  button_ = confirm;
}

std::optional<bool> token::take_button() {
  std::lock_guard lock(mu_);
  // There are three outcomes: true for confirm, false for deny, and nullopt when nothing was
  // pressed.
  std::optional<bool> b = button_;
  button_.reset();
  return b;
}

std::vector<command_record> token::history() const {
  std::lock_guard lock(mu_);
  // A snapshot, oldest command first, limited to the last 4096.
  return {history_.begin(), history_.end()};
}

void token::clear_history() {
  std::lock_guard lock(mu_);
  history_.clear();
}

}  // namespace vtoken
