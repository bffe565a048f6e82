/*
 * Keeps the library's open objects as an ownership tree: the registry owns devices, a device owns
 * applications and digests, an application owns containers, and a container owns keys and MACs.
 * Each object gets a number when it is built, and lookups walk the tree comparing that number with
 * the caller's handle. The add functions give ownership to the parent's list and return a plain
 * pointer, which is valid only until the object or one of its ancestors is removed. Removing a
 * node destroys everything below it, so handles into that subtree stop resolving.
 */
#include "core/handles.h"

#include <cstring>

#include "core/state.h"
#include "core/status.h"

namespace skf {

// One counter serves all the handle types, so a key's value cannot equal a container's and a
// search for the wrong type finds nothing.
gm_handle::gm_handle(handle_type t) : type(t) {
  // Values are never reused while the library stays loaded.
  handle_value = static_cast<uintptr_t>(state().next_handle_value++);
}

// Unlisted identifiers get 16, so the result is never 0 and an unknown algorithm is not reported
// here.
int block_length_of(uint32_t alg_id) {
  switch (alg_id) {
    case 0x80000211:
    case 0x80000212:
    case 0x80000221:
    case 0x80000222:
    case 0x80000241:
    case 0x80000242:
      return 8;
    default:
      return 16;
  }
}

// Key length does not follow from block length: 0x80000241 has 8-byte blocks and a 24-byte key,
// while 0x80000221 has 8-byte blocks and falls to the default 16-byte key. Keep this switch and
// block_length_of in step when adding an identifier.
int key_length_of(uint32_t alg_id) {
  switch (alg_id) {
    case 0x80000121:
    case 0x80000122:
    case 0x80000241:
    case 0x80000242:
      return 24;
    case 0x80000141:
    case 0x80000142:
      return 32;
    case 0x80000211:
    case 0x80000212:
      return 8;
    default:
      return 16;
  }
}

gm_sc_key::gm_sc_key(int32_t key_id_, uint32_t alg_id_, int32_t container_id_)
    : gm_handle(handle_key), key_id(key_id_), alg_id(alg_id_), container_id(container_id_) {}

void gm_sc_key::set_iv(const uint8_t* bytes, size_t n) {
  // An IV that is too long is cut to the field, and iv_length records the cut length.
  if (n > sizeof iv) n = sizeof iv;
  // Clearing first keeps the end of a longer earlier IV from surviving behind a shorter new one.
  memset(iv, 0, sizeof iv);
  if (n > 0 && bytes != nullptr) memcpy(iv, bytes, n);
  iv_length = static_cast<int32_t>(n);
}

gm_sc_mac::gm_sc_mac(int32_t key_id_, int32_t alg_word_, int32_t container_id_)
    : gm_handle(handle_mac), key_id(key_id_), alg_word(alg_word_), container_id(container_id_) {}

gm_sc_digest::gm_sc_digest(uint32_t alg_id_) : gm_handle(handle_digest), alg_id(alg_id_) {}

// Returns the digest size in bytes; 0 marks an unknown algorithm, so check for it before sizing a
// buffer.
int gm_sc_digest::length_of(uint32_t alg_id) {
  switch (alg_id) {
    case 1:
    case 3:
    case 4:
      return 32;
    case 2:
      return 20;
    case 0x81:
      return 16;
    default:
      return 0;
  }
}

// The stored name is cut to 128 bytes. The by-name functions of gm_sc_app cut their argument the
// same way; without that, a longer name would never match its own container.
gm_sc_cont::gm_sc_cont(int32_t container_id_, const std::string& name_, int32_t app_id_)
    : gm_handle(handle_container),
      name(name_.substr(0, 128)),
      container_id(container_id_),
      app_id(app_id_) {}

gm_sc_key* gm_sc_cont::add_key(int32_t key_id, uint32_t alg_id) {
  auto key = std::make_unique<gm_sc_key>(key_id, alg_id, container_id);
  // Taken before the move, which leaves the unique_ptr empty.
  gm_sc_key* raw = key.get();
  keys.append(std::move(key));
  return raw;
}

uint32_t gm_sc_cont::remove_key(uintptr_t handle) {
  // With no keys at all, any handle counts as removed, for instance after clear_keys. Once the
  // list holds a key, an unknown handle gives SAR_FAIL.
  if (keys.empty()) return SAR_OK;
  gm_sc_key* key = find_key_by_handle(handle);
  if (key == nullptr) return SAR_FAIL;
  keys.unlink(key);
  return SAR_OK;
}

gm_sc_mac* gm_sc_cont::add_mac(int32_t key_id, int32_t alg_word) {
  auto mac = std::make_unique<gm_sc_mac>(key_id, alg_word, container_id);
  gm_sc_mac* raw = mac.get();
  macs.append(std::move(mac));
  return raw;
}

uint32_t gm_sc_cont::remove_mac(uintptr_t handle) {
  // Follows the same rule as remove_key: success on an empty list, SAR_FAIL for an unknown handle
  // otherwise.
  if (macs.empty()) return SAR_OK;
  gm_sc_mac* mac = find_mac_by_handle(handle);
  if (mac == nullptr) return SAR_FAIL;
  macs.unlink(mac);
  return SAR_OK;
}

gm_sc_key* gm_sc_cont::find_key_by_handle(uintptr_t handle) const {
  return keys.find_if([handle](const gm_sc_key& k) { return k.handle_value == handle; });
}

gm_sc_mac* gm_sc_cont::find_mac_by_handle(uintptr_t handle) const {
  return macs.find_if([handle](const gm_sc_mac& m) { return m.handle_value == handle; });
}

// Drops the MACs along with the keys, so pointers and handles to either are dead afterwards.
void gm_sc_cont::clear_keys() {
  keys.clear();
  macs.clear();
}

gm_sc_app::gm_sc_app(const uint8_t reply[10], const std::string& name_)
    : gm_handle(handle_application), name(name_) {
  memcpy(open_reply, reply, sizeof open_reply);
  // Must follow the copy, since the ID is read out of open_reply.
  app_id = static_cast<int32_t>(app_id_of(open_reply));
}

uint32_t app_id_of(const uint8_t open_reply[10]) {
  open_app_record r;
  memcpy(&r, open_reply, sizeof r);
  // The ID is big-endian: bytes 12 34 (hex) give 0x1234.
  return (uint32_t{r.app_id[0]} << 8) | r.app_id[1];
}

gm_sc_cont* gm_sc_app::add_container(int32_t container_id, const std::string& cname) {
  auto cont = std::make_unique<gm_sc_cont>(container_id, cname, app_id);
  gm_sc_cont* raw = cont.get();
  containers.append(std::move(cont));
  return raw;
}

// Destroys the container with its keys and MACs; a pointer that is not in the list changes
// nothing.
void gm_sc_app::close_container(gm_sc_cont* container) { containers.unlink(container); }

// Removes every container with this name, not just the first. Names that agree in their first 128
// bytes count as equal.
void gm_sc_app::remove_containers(const std::string& cname) {
  std::string cut = cname.substr(0, 128);
  containers.unlink_if([&](const gm_sc_cont& c) { return c.name == cut; });
}

gm_sc_cont* gm_sc_app::find_container_by_handle(uintptr_t handle) const {
  return containers.find_if([handle](const gm_sc_cont& c) { return c.handle_value == handle; });
}

gm_sc_cont* gm_sc_app::find_container_by_name(const std::string& cname) const {
  std::string cut = cname.substr(0, 128);
  return containers.find_if([&](const gm_sc_cont& c) { return c.name == cut; });
}

gm_sc_dev::gm_sc_dev(const std::string& name) : gm_handle(handle_device), device_name(name) {}

// Does not look for an existing entry: adding one name twice makes two objects with different
// handles. find_application_by_name then returns the older one, and remove_applications removes
// both.
gm_sc_app* gm_sc_dev::add_application(const uint8_t reply[10], const std::string& name) {
  auto app = std::make_unique<gm_sc_app>(reply, name);
  gm_sc_app* raw = app.get();
  applications.append(std::move(app));
  return raw;
}

void gm_sc_dev::close_application(gm_sc_app* app) { applications.unlink(app); }

void gm_sc_dev::remove_applications(const std::string& name) {
  applications.unlink_if([&](const gm_sc_app& a) { return a.name == name; });
}

gm_sc_app* gm_sc_dev::find_application_by_handle(uintptr_t handle) const {
  return applications.find_if([handle](const gm_sc_app& a) { return a.handle_value == handle; });
}

gm_sc_app* gm_sc_dev::find_application_by_name(const std::string& name) const {
  return applications.find_if([&](const gm_sc_app& a) { return a.name == name; });
}

gm_sc_digest* gm_sc_dev::add_digest(uint32_t alg_id) {
  auto d = std::make_unique<gm_sc_digest>(alg_id);
  gm_sc_digest* raw = d.get();
  digests.append(std::move(d));
  return raw;
}

void gm_sc_dev::remove_digest(uintptr_t handle) {
  // An unknown handle is ignored, so removing a digest twice is harmless.
  if (gm_sc_digest* d = find_digest_by_handle(handle)) digests.unlink(d);
}

gm_sc_digest* gm_sc_dev::find_digest_by_handle(uintptr_t handle) const {
  return digests.find_if([handle](const gm_sc_digest& d) { return d.handle_value == handle; });
}

// Asks only the first application, so the result can be null while a later one has containers. The
// application is still reported in that case, and is null only when the device has none.
gm_sc_cont* gm_sc_dev::first_container(gm_sc_app** app_out) const {
  gm_sc_app* app = applications.first();
  if (app_out) *app_out = app;
  return app ? app->first_container() : nullptr;
}

gm_sc_dev* handle_registry::add_device(std::unique_ptr<gm_sc_dev> dev) {
  gm_sc_dev* raw = dev.get();
  devices_.append(std::move(dev));
  return raw;
}

gm_sc_dev* handle_registry::find_device(const void* handle) const {
  uintptr_t v = handle_value_of(handle);
  // Value 0 stands for no handle and is turned away before the search.
  if (v == 0) return nullptr;
  return devices_.find_if([v](const gm_sc_dev& d) { return d.handle_value == v; });
}

app_path handle_registry::find_application(const void* handle) const {
  uintptr_t v = handle_value_of(handle);
  if (v == 0) return {};
  for (const auto& dev : devices_) {
    if (gm_sc_app* app = dev->find_application_by_handle(v)) return {app, dev.get()};
  }
  return {};
}

container_path handle_registry::find_container(const void* handle) const {
  uintptr_t v = handle_value_of(handle);
  if (v == 0) return {};
  for (const auto& dev : devices_) {
    for (const auto& app : dev->applications) {
      // The path carries the ancestors, so callers reach the application's login state and the
      // device without a second search.
      if (gm_sc_cont* c = app->find_container_by_handle(v)) return {c, app.get(), dev.get()};
    }
  }
  return {};
}

namespace {

// Looks through every container of every device for the object of a handle
// (a key or a MAC) and gives it with its ancestors.
template <typename Path, typename Find>
Path find_in_containers(const vk_node_list<gm_sc_dev>& devices, const void* handle, Find find) {
  uintptr_t v = handle_value_of(handle);
  if (v == 0) return {};
  for (const auto& dev : devices) {
    for (const auto& app : dev->applications) {
      for (const auto& cont : app->containers) {
        // The path is filled by position: object, container, application, device. key_path and
        // mac_path must keep their members in that order.
        if (auto* found = find(*cont, v)) return {found, cont.get(), app.get(), dev.get()};
      }
    }
  }
  return {};
}

}  // namespace

key_path handle_registry::find_key(const void* handle) const {
  return find_in_containers<key_path>(
      devices_, handle, [](const gm_sc_cont& c, uintptr_t v) { return c.find_key_by_handle(v); });
}

mac_path handle_registry::find_mac(const void* handle) const {
  return find_in_containers<mac_path>(
      devices_, handle, [](const gm_sc_cont& c, uintptr_t v) { return c.find_mac_by_handle(v); });
}

// Digests hang directly from a device, so no application or container has to be open to find one.
digest_path handle_registry::find_digest(const void* handle) const {
  uintptr_t v = handle_value_of(handle);
  if (v == 0) return {};
  for (const auto& dev : devices_) {
    if (gm_sc_digest* d = dev->find_digest_by_handle(v)) return {d, dev.get()};
  }
  return {};
}

// Destroys the device object and its whole subtree; the caller's pointer dangles afterwards.
void handle_registry::disconnect(gm_sc_dev* dev) { devices_.unlink(dev); }

handle_registry& registry() {
  // Built on the first call, and C++ guarantees that concurrent first calls construct it once.
  static handle_registry r;
  return r;
}

}  // namespace skf
