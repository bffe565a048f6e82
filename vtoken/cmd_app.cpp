// Application and PIN commands.
#include "vtoken/app_model.h"
#include "vtoken/dispatcher.h"
#include "vtoken/status.h"
#include "vtoken/token.h"

namespace vtoken {

void register_app_commands(dispatcher& d) {
  d.add_state(apps::tag, [] { return std::make_unique<app_state>(); });
}

}  // namespace vtoken
