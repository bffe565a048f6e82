// The list of command families. Each family lives in its own cmd_*.cpp and
// exposes one registration function; add a line to each list below (keep
// them in alphabetical order) to bring a new family in.
#include "vtoken/dispatcher.h"

namespace vtoken {

void register_agreement_commands(dispatcher& d);
void register_app_commands(dispatcher& d);
void register_cipher_commands(dispatcher& d);
void register_container_commands(dispatcher& d);
void register_devauth_commands(dispatcher& d);
void register_device_commands(dispatcher& d);
void register_digest_commands(dispatcher& d);
void register_ext_commands(dispatcher& d);
void register_file_commands(dispatcher& d);
void register_finger_commands(dispatcher& d);
void register_interactive_commands(dispatcher& d);
void register_key_commands(dispatcher& d);
void register_mac_commands(dispatcher& d);
void register_pin_change_commands(dispatcher& d);
void register_session_commands(dispatcher& d);

void register_all(dispatcher& d) {
  register_agreement_commands(d);
  register_app_commands(d);
  register_cipher_commands(d);
  register_container_commands(d);
  register_devauth_commands(d);
  register_device_commands(d);
  register_digest_commands(d);
  register_ext_commands(d);
  register_file_commands(d);
  register_finger_commands(d);
  register_interactive_commands(d);
  register_key_commands(d);
  register_mac_commands(d);
  register_pin_change_commands(d);
  register_session_commands(d);
}

}  // namespace vtoken
