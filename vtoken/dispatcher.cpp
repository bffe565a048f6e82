/*
 * Commands are matched to handlers here, and each APDU runs through one path: parse, strip the
 * chaining bit, look up the handler, collect or join pieces, call. Registration happens first;
 * dispatch is const and keeps a half-received chain in the caller's session, so one dispatcher
 * serves many connections. Each refusal drops the chain, so later commands cannot inherit leftover
 * pieces, and exceptions derived from std::exception end as status words.
 */
#include "vtoken/dispatcher.h"

#include <new>
#include <stdexcept>

#include "vtoken/crypto.h"
#include "vtoken/status.h"
#include "vtoken/token.h"

namespace vtoken {

void dispatcher::add(uint8_t cla, uint8_t ins, handler h) {
  if (cla & chaining_bit) throw std::logic_error("handler class has the chaining bit");
  if (!h) throw std::logic_error("empty handler");
  uint16_t key = static_cast<uint16_t>((cla << 8) | ins);
  if (!handlers_.emplace(key, std::move(h)).second)
    throw std::logic_error("two handlers for one command");
  // Marked only after the insert succeeded; dispatch uses it to tell an unknown class from an
  // unknown instruction.
  class_used_[cla] = 1;
}

void dispatcher::add_state(const std::string& tag, state_factory f) {
  bool printable = tag.size() == 4;
  // The space (0x20) fails too, and bytes from 0x80 up fail whether char is signed or not.
  for (char ch : tag) printable = printable && ch > 0x20 && ch < 0x7F;
  if (!printable || tag == "DEVI" || tag == "OEMA")
    throw std::logic_error("family state tags are four printable characters, not DEVI or OEMA");
  if (!states_.emplace(tag, std::move(f)).second)
    throw std::logic_error("two families with one state tag");
}

bool dispatcher::has_class(uint8_t cla) const { return class_used_[cla & ~chaining_bit] != 0; }

response dispatcher::dispatch(token& t, session& s, const uint8_t* apdu, size_t n) const {
  response resp;
  command cmd;
  if (parse_apdu(apdu, n, cmd) != parse_result::ok) {
    s.drop_chain();
    resp.fail(sw::wrong_length);
    return resp;
  }
  // Command data longer than the token's buffer cannot be taken in, as on a
  // real token: the host must cut its pieces to the buffer it was told.
  if (cmd.data.size() > t.model().dev.buffer_size) {
    s.drop_chain();
    resp.fail(sw::wrong_length);
    return resp;
  }
  // Read before the next line clears the bit; after that, pieces and the closing command compare
  // equal and find the same handler.
  const bool piece = (cmd.cla & chaining_bit) != 0;
  cmd.cla = static_cast<uint8_t>(cmd.cla & ~chaining_bit);
  cmd.sess = &s;

  if (s.chain_open && (s.chain_cla != cmd.cla || s.chain_ins != cmd.ins ||
                       s.chain_p1 != cmd.p1 || s.chain_p2 != cmd.p2))
    s.drop_chain();

  if (!class_used_[cmd.cla]) {
    s.drop_chain();
    resp.fail(sw::cla_not_supported);
    return resp;
  }
  auto h = handlers_.find(static_cast<uint16_t>((cmd.cla << 8) | cmd.ins));
  if (h == handlers_.end()) {
    s.drop_chain();
    resp.fail(sw::ins_not_supported);
    return resp;
  }

  // The handler is already known here, so a chain for an unknown command is refused at its first
  // piece.
  if (piece) {
    if (!s.chain_open) {
      s.chain_open = true;
      s.chain_cla = cmd.cla;
      s.chain_ins = cmd.ins;
      s.chain_p1 = cmd.p1;
      s.chain_p2 = cmd.p2;
      s.chain_data.clear();
    }
    // Written as a subtraction because chain_data never exceeds the limit, so it cannot wrap. With
    // 0x1FF00 bytes held, 0x100 more still fit and 0x101 drop the chain.
    if (cmd.data.size() > max_chain_data - s.chain_data.size()) {
      s.drop_chain();
      resp.fail(sw::wrong_length);
      return resp;
    }
    s.chain_data.insert(s.chain_data.end(), cmd.data.begin(), cmd.data.end());
    return resp;  // 0x9000, no data: send the next piece
  }
  if (s.chain_open) {
    if (cmd.data.size() > max_chain_data - s.chain_data.size()) {
      s.drop_chain();
      resp.fail(sw::wrong_length);
      return resp;
    }
    s.chain_data.insert(s.chain_data.end(), cmd.data.begin(), cmd.data.end());
    // The chain is closed before the handler runs, so a handler that throws leaves nothing pending
    // in the session.
    cmd.data = std::move(s.chain_data);
    s.drop_chain();
  }

  try {
    h->second(t, cmd, resp);
  } catch (const store_error&) {
    resp.fail(sw::memory_failure);
  } catch (const std::bad_alloc&) {
    resp.fail(sw::memory_failure);
  } catch (const std::exception&) {
    resp.fail(sw::no_precise_diagnosis);
  }
  // The host takes at most Ne bytes.
  if (cmd.has_le && resp.data.size() > cmd.le) resp.data.resize(cmd.le);
  return resp;
}

const dispatcher& dispatcher::standard() {
  // Built on the first call, with thread-safe initialization; if a registration throws, the next
  // call tries again.
  static const dispatcher d = [] {
    dispatcher x;
    register_all(x);
    return x;
  }();
  return d;
}

}  // namespace vtoken
