// Interactive signatures: RSA ("RSASignInteractive", C0 A0, P1 usage byte,
// P2 hash code) and SM2 ("ECCSignDataInteractive", C0 A2, P1 02, P2 usage
// byte), completed only after the token's button is pressed.
//
// Command data: time-out in seconds (2), app ID, container ID, then the data
// to sign (RSA: as "RSASignEx" takes it; SM2: a 32-byte digest). The first
// command starts the operation and answers 0x6F01 ("pending"); the host
// repeats the same command, which answers 0x6F01 until
//   - the button is pressed: the signature (SM2: 00 00 01 00, r, s);
//   - the button is denied: 0x6F02;
//   - the time-out has passed since the start: 0x6F0C; the operation ends.
// A command with other data or parameters starts a new operation. The same
// command without data (case 1) cancels: a pending operation ends and the
// next signing command of that kind answers 0x6F02 once; a cancel with
// nothing pending (the host sends one before every start) forgets an
// earlier cancel. The checks of the signing commands (application,
// container, login, key pair, input) come first, every time.
#include <chrono>

#include "vtoken/dispatcher.h"
#include "vtoken/key_store.h"
#include "vtoken/key_wire.h"
#include "vtoken/status.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

using clock = std::chrono::steady_clock;

constexpr const char* interactive_tag = "IACT";
constexpr uint16_t sw_pending = 0x6F01;
constexpr uint16_t sw_denied = 0x6F02;
constexpr uint16_t sw_timed_out = 0x6F0C;
constexpr uint16_t sw_key_not_found = 0x6A95;
constexpr uint8_t ins_rsa = 0xA0, ins_ecc = 0xA2;

struct interactive_state : family_state {
  bool active = false;
  uint8_t ins = 0, p1 = 0, p2 = 0;
  bytes data;
  clock::time_point deadline;
  uint8_t cancelled = 0;  // INS of an operation a cancel ended (0: none)
  uint16_t version() const override { return 1; }
  void save(store_writer&) const override {}
  void load(store_reader&, uint16_t) override {}
};

interactive_state& state(token& t) { return t.state<interactive_state>(interactive_tag); }

void cancel(token& t, const command& c) {
  interactive_state& st = state(t);
  if (st.active && st.ins == c.ins) {
    st.active = false;
    st.cancelled = c.ins;
  } else {
    st.cancelled = 0;
  }
}

// The signature the button releases, or empty after answering why not.
std::optional<bytes> signature(token& t, const command& c, response& r, bool check_only) {
  command inner = c;
  inner.data.erase(inner.data.begin(), inner.data.begin() + 2);
  bool sign = c.ins == ins_rsa ? c.p1 == 1 : c.p2 == 1;
  if ((c.ins == ins_rsa && c.p1 > 1) || (c.ins == ins_ecc && (c.p1 != 2 || c.p2 > 1))) {
    r.fail(sw::wrong_p1p2);
    return std::nullopt;
  }
  auto tg = wire::container_of(t, inner, r, true);
  if (!tg) return std::nullopt;
  auto k = key_store::load(*tg->c, sign);
  uint8_t kind = c.ins == ins_rsa ? key_store::kind_rsa : key_store::kind_sm2;
  if (!k || k->kind != kind) {
    r.fail(sw_key_not_found);
    return std::nullopt;
  }
  const uint8_t* in = inner.data.data() + 4;
  size_t n = inner.data.size() - 4;
  if (kind == key_store::kind_sm2) {
    if (n != asym::sm2_bytes) {
      r.fail(sw::wrong_length);
      return std::nullopt;
    }
    if (check_only) return bytes();
    asym::sm2_signature sig = asym::sm2_sign_digest(k->sm2, in);
    bytes out;
    append_be32(out, 256);
    out.insert(out.end(), sig.r.begin(), sig.r.end());
    out.insert(out.end(), sig.s.begin(), sig.s.end());
    return out;
  }
  auto input = wire::signature_input(c.p2, in, n, r);
  if (!input) return std::nullopt;
  if (input->empty() || input->size() + 11 > k->rsa.n.size()) {
    r.fail(sw::wrong_length);
    return std::nullopt;
  }
  if (check_only) return bytes();
  auto sig = asym::rsa_sign(k->rsa, input->data(), input->size());
  if (!sig) r.fail(sw::wrong_data);
  return sig;
}

void sign_interactive(token& t, const command& c, response& r) {
  if (c.data.empty()) return cancel(t, c);
  if (c.data.size() < 2) return r.fail(sw::wrong_length);
  if (!signature(t, c, r, true)) return;
  interactive_state& st = state(t);
  if (st.cancelled == c.ins) {
    st.cancelled = 0;
    return r.fail(sw_denied);
  }
  bool same = st.active && st.ins == c.ins && st.p1 == c.p1 && st.p2 == c.p2 && st.data == c.data;
  if (!same) {
    st.active = true;
    st.ins = c.ins;
    st.p1 = c.p1;
    st.p2 = c.p2;
    st.data = c.data;
    st.deadline = clock::now() + std::chrono::seconds(get_be16(c.data.data()));
    return r.fail(sw_pending);
  }
  if (auto pressed = t.take_button()) {
    st.active = false;
    if (!*pressed) return r.fail(sw_denied);
    auto sig = signature(t, c, r, false);
    if (sig) r.data = std::move(*sig);
    return;
  }
  if (clock::now() >= st.deadline) {
    st.active = false;
    return r.fail(sw_timed_out);
  }
  r.fail(sw_pending);
}

}  // namespace

void register_interactive_commands(dispatcher& d) {
  d.add_state(interactive_tag, [] { return std::make_unique<interactive_state>(); });
  d.add(0xC0, ins_rsa, sign_interactive);  // "RSASignInteractive", its cancel
  d.add(0xC0, ins_ecc, sign_interactive);  // "ECCSignDataInteractive", its cancel
}

}  // namespace vtoken
