// The token's command dispatcher.
//
// Handlers are keyed by (CLA without the chaining bit 0x10, INS). A command
// whose class no handler uses is answered 0x6E00, a known class with an
// unknown instruction 0x6D00, a malformed APDU 0x6700; parameters and
// lengths are each handler's business (0x6A86 and 0x6700 by convention).
//
// Command chaining (ISO 7816-4): a command whose CLA has bit 0x10 set is one
// piece of a longer command. The dispatcher keeps the piece's data in the
// connection's session and answers 0x9000 with no data; the next command
// without the bit and with the same CLA, INS, P1 and P2 completes the chain,
// and the handler sees one command whose data is all pieces' data in order
// (and the Le of the last piece). A command with another header, or a
// malformed one, abandons a pending chain: the pieces are dropped and the
// new command is taken on its own. A chain longer than max_chain_data bytes
// is dropped with 0x6700. Handlers never see the chaining bit.
//
// Families register their handlers in a function of their own (see
// families.cpp); register_all() calls each of them.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>

#include "vtoken/apdu.h"
#include "vtoken/store.h"

namespace vtoken {

class token;

inline constexpr uint8_t chaining_bit = 0x10;
inline constexpr size_t max_chain_data = 0x20000;

// State of one connection (one open of the device on the bus, or one
// in-process user of the token).
struct session {
  // Command chain being received.
  bool chain_open = false;
  uint8_t chain_cla = 0, chain_ins = 0, chain_p1 = 0, chain_p2 = 0;
  bytes chain_data;
  // Per-connection state of the families, by the family's tag.
  std::map<std::string, std::any> family;

  void drop_chain() {
    chain_open = false;
    chain_data.clear();
  }
};

using handler = std::function<void(token&, const command&, response&)>;

class dispatcher {
 public:
  // Registers a handler; cla must not have the chaining bit. Throws
  // std::logic_error on a duplicate (CLA, INS) or a bad CLA.
  void add(uint8_t cla, uint8_t ins, handler h);
  // Registers the factory of a family's state section (see model.h).
  void add_state(const std::string& tag, state_factory f);

  const state_factories& states() const { return states_; }
  bool has_class(uint8_t cla) const;

  // Runs one command APDU against the token. The token's lock must be held
  // (token::exchange does this).
  response dispatch(token& t, session& s, const uint8_t* apdu, size_t n) const;

  // The dispatcher with every family registered.
  static const dispatcher& standard();

 private:
  std::map<uint16_t, handler> handlers_;
  uint8_t class_used_[256] = {};
  state_factories states_;
};

// Calls the registration function of every command family.
void register_all(dispatcher& d);

}  // namespace vtoken
