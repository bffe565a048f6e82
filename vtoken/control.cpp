/*
 * Turns one line of text into an action on the token or on the server that holds it. run_control
 * splits the line at whitespace, looks up the first word in a static table and passes the
 * remaining words to that row's handler. A handler checks its words before it acts and returns an
 * empty string for success or a reason for refusal, which run_control wraps as "ok" or "error: "
 * plus the reason.
 */
#include "vtoken/control.h"

#include <sstream>
#include <stdexcept>

#include "vtoken/hid_server.h"
#include "vtoken/token.h"

namespace vtoken {

namespace {

// A finger number: 0 to 255 in decimal.
bool parse_finger(const std::string& s, uint8_t* out) {
  // At most three digits keep v at 999 or below, so the sum cannot overflow. "007" gives 7, while
  // "256" passes here and is refused by the range test.
  if (s.empty() || s.size() > 3) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

std::string finger(control_context& c, const std::vector<std::string>& w) {
  if (w.size() == 2 && w[0] == "present") {
    uint8_t n = 0;
    if (!parse_finger(w[1], &n)) return "the finger number must be 0 to 255";
    c.tok.put_finger(n);
    return "";
  }
  if (w.size() == 1 && w[0] == "absent") {
    c.tok.lift_finger();
    return "";
  }
  if (w.size() == 1 && w[0] == "wrong") {
    c.tok.put_wrong_finger();
    return "";
  }
  return "usage: finger present N | absent | wrong";
}

std::string button(control_context& c, const std::vector<std::string>& w) {
  if (w.size() == 1 && (w[0] == "press" || w[0] == "deny")) {
    c.tok.press_button(w[0] == "press");
    return "";
  }
  return "usage: button press | deny";
}

// Pulling the token out of the bus and putting it back (its server keeps
// the token and this control socket meanwhile).
std::string plug(control_context& c, const std::vector<std::string>& w) {
  if (!w.empty()) return "usage: plug";
  if (c.srv == nullptr) return "the token is not served on a bus";
  // An exception from the server becomes the reason in the reply, so a failed plug does not unwind
  // through run_control.
  try {
    c.srv->plug(c.index);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string unplug(control_context& c, const std::vector<std::string>& w) {
  if (!w.empty()) return "usage: unplug";
  if (c.srv == nullptr) return "the token is not served on a bus";
  c.srv->unplug(c.index);
  return "";
}

}  // namespace

const std::vector<control_command>& control_commands() {
  static const std::vector<control_command> table = {
      {"finger", "present N | absent | wrong", finger},
      {"button", "press | deny", button},
      {"unplug", "", unplug},
      {"plug", "", plug},
  };
  return table;
}

std::string run_control(control_context& ctx, const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) return "error: empty request";
  for (const control_command& c : control_commands()) {
    // Names are compared whole and case-sensitively, so "Plug" ends as an unknown command.
    if (words[0] != c.name) continue;
    std::string why = c.run(ctx, {words.begin() + 1, words.end()});
    return why.empty() ? "ok" : "error: " + why;
  }
  return "error: unknown command " + words[0];
}

}  // namespace vtoken
