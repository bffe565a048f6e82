// Encryption and decryption streams with session keys. The token ciphers;
// the library cuts the caller's data into pieces of whole blocks, keeps what
// does not fill a block for the next call and collects the output.
//
// Two ways lead to the token. The command path sends "EncryptInit",
// "EncryptUpdate", ... and the token pads and unpads. The transfer path, for
// tokens whose bulk transfer is larger than their command buffer, moves the
// data through the device's vendor_control; the library then pads and
// unpads itself and the init functions send nothing.
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/alg_ids.h"
#include "api/api_util.h"
#include "api/cipher_internal.h"
#include "api/export.h"
#include "api/session_key.h"

namespace skf {

namespace {

constexpr command_def cmd_encrypt_init{"EncryptInit", case3_ext, 0x80, 0xA4, 0x00, 0x00};
constexpr command_def cmd_encrypt_update{"EncryptUpdate", case4_ext, 0x80, 0xA8, 0x00, 0x00};
constexpr command_def cmd_encrypt_final{"EncryptFinal", case4_ext, 0x80, 0xAA, 0x00, 0x00};
constexpr command_def cmd_decrypt_init{"DecryptInit", case4_ext, 0x80, 0xAC, 0x00, 0x00};
constexpr command_def cmd_decrypt_update{"DecryptUpdate", case4_ext, 0x80, 0xB0, 0x00, 0x00};
constexpr command_def cmd_decrypt_final{"DecryptFinal", case4_ext, 0x80, 0xB2, 0x00, 0x00};

// The reply room the one-shot encryption gives each piece (at least).
constexpr size_t one_shot_room = 1024;
// App ID, container ID and key ID in front of every piece.
constexpr size_t piece_header = 6;
constexpr uint32_t padding_pkcs7 = 1;
// Modes by algorithm_mode_of.
constexpr uint32_t mode_ecb = 1;
constexpr uint32_t mode_cbc = 2;
constexpr uint32_t mode_cfb = 4;
constexpr uint32_t mode_ofb = 8;

using key_state = gm_sc_key::stream_state_value;

size_t block_of(const gm_sc_key& key) { return static_cast<size_t>(key.block_length()); }
bool padded(const gm_sc_key& key) { return key.padding_type == static_cast<int32_t>(padding_pkcs7); }

size_t max_command_data(const key_path& k) { return channel().command_data_length(k.dev->device); }

// The pieces of the command path: the stream's maximum chunk, cut to what a
// command with its header can carry, in whole blocks.
size_t command_piece_limit(const key_path& k) {
  size_t b = block_of(*k.key);
  size_t cap = channel().max_data_for(k.dev->device, piece_header);
  size_t chunk = k.key->stream.max_chunk();
  if (chunk != 0) cap = std::min(cap, chunk);
  cap -= cap % b;
  return cap < b ? b : cap;
}

size_t transfer_piece_limit(const key_path& k) {
  size_t b = block_of(*k.key);
  size_t cap = k.key->stream.max_chunk();
  cap -= cap % b;
  return cap < b ? b : cap;
}

// The next piece to send: the largest whole-block prefix of the pending
// bytes up to `cap`; with `keep_last` the last whole block stays back (a
// padded decryption needs it for its final call).
size_t next_piece(const growable_buffer& s, size_t b, size_t cap, bool keep_last) {
  size_t whole = s.size() - s.size() % b;
  if (keep_last) whole = whole >= b ? whole - b : 0;
  size_t k = std::min(whole, cap);
  return k - k % b;
}

// How many pending bytes the pieces of a decryption update take, and so the
// update's output: whole blocks, less the block kept back when padded.
uint64_t decrypt_update_output(uint64_t pending, size_t b, bool keep_last) {
  uint64_t whole = whole_block_size(pending, b);
  if (keep_last) whole = whole >= b ? whole - b : 0;
  return whole;
}

void release(gm_sc_key& key) {
  key.stream.release();
  key.stream_state = key_state::stream_idle;
}

// Refuses a stream call on a key that no init prepared for this direction
// (never initialised, released by a one-shot or final call, or initialised
// the other way).
ULONG check_stream(const gm_sc_key& key, key_state wanted) {
  return key.stream_state == wanted ? SAR_OK : SAR_NOTINITIALIZEERR;
}

void append_or_throw(growable_buffer& s, const uint8_t* p, size_t n) {
  if (!s.append(p, n)) throw std::bad_alloc();
}

// ---------------------------------------------------------------- commands

// Sends one piece; its reply, at most `room` bytes, is appended to out.
ULONG send_piece(const key_path& k, const command_def& def, const uint8_t* piece, size_t n,
                 size_t room, std::vector<uint8_t>& out) {
  std::vector<uint8_t> data;
  put_key_ids(data, k);
  if (n > 0) data.insert(data.end(), piece, piece + n);
  size_t at = out.size();
  out.resize(at + room);
  size_t got = 0;
  cmd_result r =
      run_command(k.dev->device, def, call_with_reply(data, out.data() + at, room, &got));
  out.resize(r == cmd_ok ? at + got : at);
  return r == cmd_ok ? SAR_OK : status_of(r);
}

// Sends the whole-block pieces of the pending bytes with `update`, each with
// a reply room of at least its length.
ULONG send_updates(const key_path& k, const command_def& update, size_t min_room, bool keep_last,
                   std::vector<uint8_t>& out) {
  growable_buffer& s = k.key->stream;
  size_t b = block_of(*k.key);
  size_t cap = command_piece_limit(k);
  for (size_t n = next_piece(s, b, cap, keep_last); n > 0; n = next_piece(s, b, cap, keep_last)) {
    ULONG r = send_piece(k, update, s.data(), n, std::max(min_room, n), out);
    if (r != SAR_OK) return r;
    s.consume(n);
  }
  return SAR_OK;
}

// Sends every pending byte as the final command.
ULONG send_final(const key_path& k, const command_def& final_cmd, size_t min_room,
                 std::vector<uint8_t>& out) {
  growable_buffer& s = k.key->stream;
  size_t n = s.size();
  ULONG r = send_piece(k, final_cmd, s.data(), n, std::max(min_room, n + block_of(*k.key)), out);
  if (r == SAR_OK) s.consume(n);
  return r;
}

// ---------------------------------------------------------------- transfer

// Moves one piece through vendor_control. A failure is reported as the
// pseudo status word of a failed send or receive (the transfer does not
// update the last status word, which could still say success).
ULONG transfer(const key_path& k, uint8_t direction, bool with_iv, const uint8_t* piece, size_t n,
               size_t room, std::vector<uint8_t>& out) {
  gm_sc_key& key = *k.key;
  // The output of a piece is the piece (and at most one block of padding):
  // a transfer size from the device never sizes an allocation.
  room = std::min(room, n + block_of(key));
  size_t at = out.size();
  out.resize(at + room);
  size_t got = 0;
  vendor_control_args a;
  a.alg_id = key.alg_id;
  a.direction = direction;
  a.app_id = static_cast<uint16_t>(k.app->app_id);
  a.container_id = static_cast<uint16_t>(k.cont->container_id);
  a.key_id = static_cast<uint16_t>(key.key_id);
  a.stream_mode = key.stream_mode;
  if (with_iv) {
    a.iv = key.iv;
    a.iv_length = static_cast<size_t>(std::clamp(key.iv_length, 0, 32));
  }
  a.input = piece;
  a.input_length = n;
  a.output = out.data() + at;
  a.output_capacity = room;
  a.output_length = &got;
  transmit_result r = channel().vendor_control(k.dev->device, a);
  uint32_t word = 0;
  if (r == transmit_receive_failed) {
    word = sw_receive_failed;
  } else if (r != transmit_ok) {
    word = sw_send_failed;
  } else if (got > room) {
    word = sw_receive_failed;  // more than the room: nothing of it is trusted
  }
  if (word != 0) {
    out.resize(at);
    state().last_status_word = word;
    return status_for_word(word);
  }
  out.resize(at + got);
  key.stream_mode = 0;
  return SAR_OK;
}

ULONG transfer_pieces(const key_path& k, uint8_t direction, size_t room, bool room_is_piece,
                      bool keep_last, std::vector<uint8_t>& out) {
  growable_buffer& s = k.key->stream;
  size_t b = block_of(*k.key);
  size_t cap = transfer_piece_limit(k);
  for (size_t n = next_piece(s, b, cap, keep_last); n > 0; n = next_piece(s, b, cap, keep_last)) {
    ULONG r = transfer(k, direction, true, s.data(), n, room_is_piece ? n : std::max(room, n), out);
    if (r != SAR_OK) return r;
    s.consume(n);
  }
  return SAR_OK;
}

// The bytes after the last whole block (stream modes without padding only):
// one more transfer rather than dropping them.
ULONG transfer_tail(const key_path& k, uint8_t direction, size_t room, std::vector<uint8_t>& out) {
  growable_buffer& s = k.key->stream;
  size_t n = s.size();
  if (n == 0) return SAR_OK;
  ULONG r = transfer(k, direction, true, s.data(), n, std::max(room, n), out);
  if (r == SAR_OK) s.consume(n);
  return r;
}

void append_padding(gm_sc_key& key) {
  size_t b = block_of(key);
  size_t n = b - key.stream.size() % b;
  std::vector<uint8_t> pad(n, static_cast<uint8_t>(n));
  append_or_throw(key.stream, pad.data(), pad.size());
}

struct transfer_scope {
  // set_transfer_option(1) around the pieces of a decryption update, back to
  // 0 on every way out.
  explicit transfer_scope(device_ref d) : dev(d) { channel().set_transfer_option(dev, 1); }
  ~transfer_scope() { channel().set_transfer_option(dev, 0); }
  transfer_scope(const transfer_scope&) = delete;
  transfer_scope& operator=(const transfer_scope&) = delete;
  device_ref dev;
};

// The transfer path serves devices whose bulk transfer moves more than a
// command. A chained mode needs the IV at the token: on a device whose bulk
// transfer cannot carry it, such keys keep the command path (their
// ciphertext would otherwise be computed from an IV the caller never gave).
bool on_transfer_path(const key_path& k) {
  const gm_sc_dev& dev = *k.dev;
  if (bulk_input_limit(dev.transfer_size) <= static_cast<size_t>(std::max(dev.max_block_size, 0)))
    return false;
  return algorithm_mode_of(k.key->alg_id) == mode_ecb || channel().bulk_carries_iv(dev.device);
}

// The stream's maximum chunk on the transfer path: what one bulk transfer
// takes (whole 512-byte units within the transfer size, at most 0xFFFF).
void use_transfer_chunk(gm_sc_key& key, const gm_sc_dev& dev) {
  key.stream.set_max_chunk(bulk_input_limit(dev.transfer_size));
}

void start_stream(gm_sc_key& key, const gm_sc_dev& dev, int32_t padding, key_state direction) {
  key.padding_type = padding;
  key.stream.set_max_chunk(static_cast<size_t>(std::max(dev.max_block_size, 0)));
  key.stream.reset(2 * static_cast<size_t>(std::max(dev.max_block_size, 0)), block_of(key));
  key.stream_state = direction;
}

ULONG check_param(const BLOCKCIPHERPARAM& p) {
  // The IV field holds 32 bytes; a longer IV would be read past it.
  return p.IVLen > sizeof p.IV ? SAR_INVALIDPARAMERR : SAR_OK;
}

// ------------------------------------------------------------- encryption

ULONG init(const key_path& k, const BLOCKCIPHERPARAM& p, bool encrypt) {
  gm_sc_key& key = *k.key;
  if (check_param(p) != SAR_OK) return SAR_INVALIDPARAMERR;
  if (encrypt && !iv_rule_ok(key.alg_id, p.IVLen, block_of(key))) return SAR_INVALIDPARAMERR;
  key_state direction = encrypt ? key_state::stream_encrypting : key_state::stream_decrypting;
  if (on_transfer_path(k)) {
    key.set_iv(p.IV, p.IVLen);
    key.stream_mode = 1;
    start_stream(key, *k.dev, static_cast<int32_t>(p.PaddingType), direction);
    return SAR_OK;
  }
  if (encrypt) channel().set_transfer_option(k.dev->device, 1);
  cmd_result r = run_command(k.dev->device, encrypt ? cmd_encrypt_init : cmd_decrypt_init,
                             stream_init_data(k, p));
  if (r != cmd_ok) {
    // Whatever the token kept, this key's stream is not usable any more.
    release(key);
    return status_of(r);
  }
  start_stream(key, *k.dev, static_cast<int32_t>(p.PaddingType), direction);
  return SAR_OK;
}

ULONG encrypt_one_shot(const key_path& k, const BYTE* data, ULONG n, BYTE* out, ULONG* out_len) {
  gm_sc_key& key = *k.key;
  size_t b = block_of(key);
  bool transfer_path = on_transfer_path(k);
  if (!encrypt_length_ok(key.alg_id, key.padding_type, n, b)) return SAR_INVALIDPARAMERR;
  // Bytes an update left pending go out with this call's.
  uint64_t need = encrypted_size(uint64_t{n} + key.stream.size(), b, padded(key));
  if (auto st = reserve_output(need, out, out_len)) return *st;
  *out_len = static_cast<ULONG>(need);
  std::vector<uint8_t> result;
  ULONG r;
  if (transfer_path) {
    use_transfer_chunk(key, *k.dev);
    append_or_throw(key.stream, data, n);
    if (padded(key)) append_padding(key);
    size_t room = static_cast<size_t>(k.dev->transfer_size);
    r = transfer_pieces(k, 1, room, false, false, result);
    if (r == SAR_OK) r = transfer_tail(k, 1, room, result);
  } else {
    append_or_throw(key.stream, data, n);
    r = send_updates(k, cmd_encrypt_update, one_shot_room, false, result);
    if (r == SAR_OK) r = send_final(k, cmd_encrypt_final, one_shot_room, result);
  }
  if (r != SAR_OK) return r;
  r = put_output(result.data(), result.size(), out, out_len);
  if (r == SAR_OK) release(key);
  return r;
}

ULONG encrypt_update(const key_path& k, const BYTE* data, ULONG n, BYTE* out, ULONG* out_len) {
  gm_sc_key& key = *k.key;
  size_t b = block_of(key);
  uint64_t need = whole_block_size(uint64_t{n} + key.stream.size(), b);
  if (auto st = reserve_output(need, out, out_len)) return *st;
  *out_len = static_cast<ULONG>(need);
  std::vector<uint8_t> result;
  ULONG r;
  if (on_transfer_path(k)) {
    use_transfer_chunk(key, *k.dev);
    append_or_throw(key.stream, data, n);
    r = transfer_pieces(k, 1, static_cast<size_t>(k.dev->transfer_size), false, false, result);
  } else {
    append_or_throw(key.stream, data, n);
    r = send_updates(k, cmd_encrypt_update, max_command_data(k), false, result);
  }
  if (r != SAR_OK) return r;
  return put_output(result.data(), result.size(), out, out_len);
}

ULONG encrypt_final(const key_path& k, BYTE* out, ULONG* out_len) {
  gm_sc_key& key = *k.key;
  size_t b = block_of(key);
  bool transfer_path = on_transfer_path(k);
  if (transfer_path) channel().set_transfer_option(k.dev->device, 0);
  size_t pending = key.stream.size();
  uint64_t need = encrypted_size(pending, b, padded(key));
  // A size query is answered before the length is checked.
  if (out != nullptr && !encrypt_length_ok(key.alg_id, key.padding_type, pending, b))
    return SAR_INVALIDPARAMERR;
  if (auto st = reserve_output(need, out, out_len)) return *st;
  *out_len = static_cast<ULONG>(need);
  std::vector<uint8_t> result;
  ULONG r = SAR_OK;
  if (transfer_path) {
    if (padded(key)) append_padding(key);
    size_t n = key.stream.size();
    if (n > 0) {
      r = transfer(k, 1, false, key.stream.data(), n, std::max(max_command_data(k), n), result);
      if (r == SAR_OK) key.stream.consume(n);
    }
  } else {
    r = send_updates(k, cmd_encrypt_update, max_command_data(k), false, result);
    if (r == SAR_OK) r = send_final(k, cmd_encrypt_final, max_command_data(k), result);
  }
  if (r != SAR_OK) return r;
  r = put_output(result.data(), result.size(), out, out_len);
  if (r == SAR_OK) release(key);
  return r;
}

// ------------------------------------------------------------- decryption

ULONG unpad_or_fail(const gm_sc_key& key, std::vector<uint8_t>& result) {
  if (!padded(key) || result.empty()) return SAR_OK;
  size_t n = 0;
  if (!pkcs7_padding_length(result.data(), result.size(), block_of(key), &n))
    return SAR_DECRYPTPADERR;
  result.resize(result.size() - n);
  return SAR_OK;
}

ULONG decrypt_one_shot(const key_path& k, const BYTE* data, ULONG n, BYTE* out, ULONG* out_len) {
  gm_sc_key& key = *k.key;
  size_t b = block_of(key);
  // The output is at most the input and any bytes an update left pending.
  uint64_t most = uint64_t{n} + key.stream.size();
  if (auto st = reserve_output(most, out, out_len)) return *st;
  *out_len = static_cast<ULONG>(most);
  if (!decrypt_length_ok(key.alg_id, key.padding_type, most, b)) return SAR_INDATALENERR;
  std::vector<uint8_t> result;
  ULONG r;
  if (on_transfer_path(k)) {
    use_transfer_chunk(key, *k.dev);
    append_or_throw(key.stream, data, n);
    r = transfer_pieces(k, 0, n, false, false, result);
    if (r == SAR_OK) r = transfer_tail(k, 0, n, result);
    if (r != SAR_OK) return r;
    r = unpad_or_fail(key, result);
    if (r != SAR_OK) {
      release(key);
      return r;
    }
  } else {
    append_or_throw(key.stream, data, n);
    r = send_updates(k, cmd_decrypt_update, n, padded(key), result);
    if (r == SAR_OK) r = send_final(k, cmd_decrypt_final, n, result);
    if (r != SAR_OK) return r;
  }
  r = put_output(result.data(), result.size(), out, out_len);
  if (r == SAR_OK) release(key);
  return r;
}

ULONG decrypt_update(const key_path& k, const BYTE* data, ULONG n, BYTE* out, ULONG* out_len) {
  gm_sc_key& key = *k.key;
  size_t b = block_of(key);
  uint64_t total = uint64_t{n} + key.stream.size();
  // The pieces' output is known before anything is sent: a buffer that is
  // too small is reported while the ciphertext is still the caller's. A size
  // query is answered with the whole blocks.
  uint64_t need =
      out == nullptr ? whole_block_size(total, b) : decrypt_update_output(total, b, padded(key));
  if (auto st = reserve_output(need, out, out_len)) return *st;
  std::vector<uint8_t> result;
  ULONG r;
  if (on_transfer_path(k)) {
    use_transfer_chunk(key, *k.dev);
    append_or_throw(key.stream, data, n);
    transfer_scope scope(k.dev->device);
    r = transfer_pieces(k, 0, 0, true, padded(key), result);
  } else {
    append_or_throw(key.stream, data, n);
    r = send_updates(k, cmd_decrypt_update, 0, padded(key), result);
  }
  if (r != SAR_OK) return r;
  return put_output(result.data(), result.size(), out, out_len);
}

ULONG decrypt_final(const key_path& k, BYTE* out, ULONG* out_len) {
  gm_sc_key& key = *k.key;
  size_t b = block_of(key);
  size_t pending = key.stream.size();
  // A size query is answered before the length is checked.
  if (out != nullptr && !decrypt_length_ok(key.alg_id, key.padding_type, pending, b))
    return SAR_INDATALENERR;
  // The output is at most the pending bytes; asking for that room before
  // sending keeps the last plaintext from being lost to a small buffer.
  if (auto st = reserve_output(pending, out, out_len)) return *st;
  std::vector<uint8_t> result;
  ULONG r = SAR_OK;
  if (on_transfer_path(k)) {
    if (pending > 0) {
      r = transfer(k, 0, true, key.stream.data(), pending, std::max(max_command_data(k), pending), result);
      if (r != SAR_OK) return r;
      key.stream.consume(pending);
    }
    r = unpad_or_fail(key, result);
    if (r != SAR_OK) {
      release(key);
      return r;
    }
  } else {
    r = send_updates(k, cmd_decrypt_update, max_command_data(k), true, result);
    if (r == SAR_OK) r = send_final(k, cmd_decrypt_final, max_command_data(k), result);
    if (r != SAR_OK) return r;
  }
  r = put_output(result.data(), result.size(), out, out_len);
  if (r == SAR_OK) release(key);
  return r;
}

// Finds the key for a stream call in the given direction.
ULONG stream_key(HANDLE hKey, key_state direction, key_path* k) {
  *k = registry().find_key(hKey);
  if (!*k) return SAR_INVALIDHANDLEERR;
  return check_stream(*k->key, direction);
}

}  // namespace

uint64_t encrypted_size(uint64_t n, size_t b, bool padded) {
  uint64_t e = (n + b - 1) / b * b;
  if (padded && n % b == 0) e += b;
  return e;
}

uint64_t whole_block_size(uint64_t n, size_t b) { return n / b * b; }

bool encrypt_length_ok(uint32_t alg_id, int32_t padding, uint64_t n, size_t b) {
  if (padding != 0 || n % b == 0) return true;
  uint32_t m = algorithm_mode_of(alg_id);
  return m != mode_ecb && m != mode_cbc;
}

bool decrypt_length_ok(uint32_t alg_id, int32_t padding, uint64_t n, size_t b) {
  if (n % b == 0) return true;
  // What the stream modes encrypt without padding keeps its length, so it
  // must be accepted back whatever its length.
  uint32_t m = algorithm_mode_of(alg_id);
  return padding != static_cast<int32_t>(padding_pkcs7) && (m == mode_cfb || m == mode_ofb);
}

bool iv_rule_ok(uint32_t alg_id, uint32_t iv_length, size_t b) {
  switch (alg_id) {
    case 0x102: case 0x104: case 0x108:
    case 0x202: case 0x204: case 0x208:
    case 0x402: case 0x404: case 0x408:
      return iv_length == b;
    default:
      return true;
  }
}

bool pkcs7_padding_length(const uint8_t* p, size_t length, size_t b, size_t* n) {
  if (length == 0 || length % b != 0) return false;
  uint8_t last = p[length - 1];
  if (last == 0 || last > b) return false;
  for (size_t i = length - last; i < length; ++i) {
    if (p[i] != last) return false;
  }
  *n = last;
  return true;
}

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
  return api_call([&]() -> ULONG {
    key_path k = registry().find_key(hKey);
    if (!k) return SAR_INVALIDHANDLEERR;
    return init(k, EncryptParam, true);
  });
}

SKF_EXPORT ULONG SKF_API SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                                     ULONG* pulEncryptedLen) {
  return api_call([&]() -> ULONG {
    key_path k;
    ULONG s = stream_key(hKey, key_state::stream_encrypting, &k);
    if (s != SAR_OK) return s;
    if (pulEncryptedLen == nullptr || (pbData == nullptr && ulDataLen > 0))
      return SAR_INVALIDPARAMERR;
    return encrypt_one_shot(k, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                           BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
  return api_call([&]() -> ULONG {
    key_path k;
    ULONG s = stream_key(hKey, key_state::stream_encrypting, &k);
    if (s != SAR_OK) return s;
    if (pulEncryptedLen == nullptr || (pbData == nullptr && ulDataLen > 0))
      return SAR_INVALIDPARAMERR;
    return encrypt_update(k, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData,
                                          ULONG* pulEncryptedDataLen) {
  return api_call([&]() -> ULONG {
    key_path k;
    ULONG s = stream_key(hKey, key_state::stream_encrypting, &k);
    if (s != SAR_OK) return s;
    if (pulEncryptedDataLen == nullptr) return SAR_INVALIDPARAMERR;
    return encrypt_final(k, pbEncryptedData, pulEncryptedDataLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
  return api_call([&]() -> ULONG {
    key_path k = registry().find_key(hKey);
    if (!k) return SAR_INVALIDHANDLEERR;
    return init(k, DecryptParam, false);
  });
}

SKF_EXPORT ULONG SKF_API SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                     BYTE* pbData, ULONG* pulDataLen) {
  return api_call([&]() -> ULONG {
    if (pulDataLen == nullptr) return SAR_INVALIDPARAMERR;
    // The key is looked up first: a size query on an unknown or unready
    // handle fails as any other call does. The output is at most the input.
    key_path k;
    ULONG s = stream_key(hKey, key_state::stream_decrypting, &k);
    if (s != SAR_OK) return s;
    if (pbData == nullptr) return answer_size_query(ulEncryptedLen, pulDataLen);
    if (pbEncryptedData == nullptr && ulEncryptedLen > 0) return SAR_INVALIDPARAMERR;
    return decrypt_one_shot(k, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                           BYTE* pbData, ULONG* pulDataLen) {
  return api_call([&]() -> ULONG {
    key_path k;
    ULONG s = stream_key(hKey, key_state::stream_decrypting, &k);
    if (s != SAR_OK) return s;
    if (pulDataLen == nullptr || (pbEncryptedData == nullptr && ulEncryptedLen > 0))
      return SAR_INVALIDPARAMERR;
    return decrypt_update(k, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData,
                                          ULONG* pulDecryptedDataLen) {
  return api_call([&]() -> ULONG {
    key_path k;
    ULONG s = stream_key(hKey, key_state::stream_decrypting, &k);
    if (s != SAR_OK) return s;
    if (pulDecryptedDataLen == nullptr) return SAR_INVALIDPARAMERR;
    return decrypt_final(k, pbDecryptedData, pulDecryptedDataLen);
  });
}
