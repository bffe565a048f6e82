// Encryption and decryption commands: a stream per key slot, started by
// "EncryptInit"/"DecryptInit" with the IV, padding type and feedback length,
// fed whole blocks by the updates, ended by the final command, which pads
// (encryption) or checks and removes the padding (decryption) when the init
// asked for it. The stream modes (CFB, OFB) take any length in the final
// command.
#include "vtoken/app_model.h"
#include "vtoken/crypto.h"
#include "vtoken/dispatcher.h"
#include "vtoken/status.h"
#include "vtoken/sym.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

using sym::key_header;

// IVLen (2), IV, PaddingType (4), FeedBitLen (4) after the key header.
void init(token& t, const command& c, response& r, bool encrypt) {
  if (c.p1p2() != 0) return r.fail(sw::wrong_p1p2);
  sym::key_slot* s = sym::slot_of(t, c, r);
  if (s == nullptr) return;
  std::optional<sym::block_params> p = sym::read_params(c, r);
  if (!p) return;
  std::optional<sym::mode> m = sym::sm4_mode_of(s->alg);
  if (!m || p->padding > 1) return r.fail(sw::wrong_data);
  if (*m != sym::mode::ecb && p->iv.size() != sym::block) return r.fail(sw::wrong_data);
  if (*m == sym::mode::cfb && p->feed_bits != 0 && p->feed_bits != 128) return r.fail(sw::wrong_data);
  // A new init replaces the slot's stream, whichever way it ran.
  s->stream.reset();
  bytes ivb = *m == sym::mode::ecb ? bytes{} : p->iv;
  sym::stream_state st;
  st.c = std::make_unique<sym::cipher>(*m, encrypt, s->key, ivb);
  st.padded = p->padding == 1;
  s->stream = std::move(st);
}

void encrypt_init(token& t, const command& c, response& r) { init(t, c, r, true); }
void decrypt_init(token& t, const command& c, response& r) { init(t, c, r, false); }

// The slot whose stream runs in this direction.
sym::key_slot* streaming_slot(token& t, const command& c, response& r, bool encrypt) {
  if (c.p1p2() != 0) {
    r.fail(sw::wrong_p1p2);
    return nullptr;
  }
  sym::key_slot* s = sym::slot_of(t, c, r);
  if (s == nullptr) return nullptr;
  if (!s->stream || s->stream->c->encrypting() != encrypt) {
    r.fail(sw::conditions_not_satisfied);
    return nullptr;
  }
  return s;
}

bool block_mode(const sym::key_slot& s) {
  sym::mode m = s.stream->c->cipher_mode();
  return m == sym::mode::ecb || m == sym::mode::cbc;
}

void update(token& t, const command& c, response& r, bool encrypt) {
  sym::key_slot* s = streaming_slot(t, c, r, encrypt);
  if (s == nullptr) return;
  size_t n = c.data.size() - key_header;
  if (n % sym::block != 0) return r.fail(sw::wrong_length);
  r.data = s->stream->c->update(&c.data[key_header], n);
}

void encrypt_update(token& t, const command& c, response& r) { update(t, c, r, true); }
void decrypt_update(token& t, const command& c, response& r) { update(t, c, r, false); }

void encrypt_final(token& t, const command& c, response& r) {
  sym::key_slot* s = streaming_slot(t, c, r, true);
  if (s == nullptr) return;
  bytes last(c.data.begin() + key_header, c.data.end());
  if (s->stream->padded) {
    sym::pad(last);
  } else if (block_mode(*s) && last.size() % sym::block != 0) {
    return r.fail(sw::wrong_length);
  }
  r.data = s->stream->c->update(last.data(), last.size());
  s->stream.reset();
}

void decrypt_final(token& t, const command& c, response& r) {
  sym::key_slot* s = streaming_slot(t, c, r, false);
  if (s == nullptr) return;
  size_t n = c.data.size() - key_header;
  bool whole_blocks = n % sym::block == 0;
  if (s->stream->padded ? (n == 0 || !whole_blocks) : (block_mode(*s) && !whole_blocks))
    return r.fail(sw::wrong_length);
  bytes plain = s->stream->c->update(&c.data[key_header], n);
  bool padded = s->stream->padded;
  s->stream.reset();
  if (padded && !sym::unpad(plain)) return r.fail(sym::sym_sw::bad_padding);
  r.data = std::move(plain);
}

}  // namespace

void register_cipher_commands(dispatcher& d) {
  d.add(0x80, 0xA4, encrypt_init);    // "EncryptInit"
  d.add(0x80, 0xA8, encrypt_update);  // "EncryptUpdate"
  d.add(0x80, 0xAA, encrypt_final);   // "EncryptFinal"
  d.add(0x80, 0xAC, decrypt_init);    // "DecryptInit"
  d.add(0x80, 0xB0, decrypt_update);  // "DecryptUpdate"
  d.add(0x80, 0xB2, decrypt_final);   // "DecryptFinal"
}

}  // namespace vtoken
