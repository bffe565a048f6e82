// Unit-test set-up for exported functions without a token: a scripted device
// in the process-wide device manager and a connected device handle for it.
// Application and container handles can be made directly, with the IDs a
// token would have given.
#pragma once

#include <memory>
#include <string>

#include "apdu/command_channel.h"
#include "core/handles.h"
#include "device/device_manager.h"
#include "skf/skf.h"
#include "support/scripted_device.h"

namespace skf::test {

struct api_rig {
  scripted_device* dev = nullptr;
  gm_sc_dev* gdev = nullptr;
  DEVHANDLE h = nullptr;

  explicit api_rig(const std::string& name = "scripted-token") {
    auto d = std::make_unique<scripted_device>(name);
    dev = static_cast<scripted_device*>(manager().adopt(std::move(d)));
    auto g = std::make_unique<gm_sc_dev>(name);
    g->device = command_channel::ref_of(dev);
    g->connected = 1;
    gdev = registry().add_device(std::move(g));
    h = handle_from_value(gdev->handle_value);
  }
  ~api_rig() {
    registry().disconnect(gdev);
    manager().remove(dev);
  }
  api_rig(const api_rig&) = delete;
  api_rig& operator=(const api_rig&) = delete;

  // An open application handle with the given token ID.
  HAPPLICATION app(uint16_t app_id, const std::string& name = "APP", bool logged_in = false) {
    uint8_t reply[10] = {};
    reply[8] = static_cast<uint8_t>(app_id >> 8);
    reply[9] = static_cast<uint8_t>(app_id);
    gm_sc_app* a = gdev->add_application(reply, name);
    a->set_logged_in(logged_in ? 1 : 0);
    return handle_from_value(a->handle_value);
  }
  // An open container handle in an application handle made by app().
  HCONTAINER container(HAPPLICATION happ, uint16_t container_id, const std::string& name = "CON") {
    app_path a = registry().find_application(happ);
    gm_sc_cont* c = a.app->add_container(container_id, name);
    return handle_from_value(c->handle_value);
  }
  // Queues a reply.
  void reply(std::vector<uint8_t> data = {}, uint16_t sw = 0x9000) {
    dev->replies.push_back(scripted_reply::ok(std::move(data), sw));
  }
  const std::vector<uint8_t>& last_sent() const { return dev->sent.back(); }
};

}  // namespace skf::test
