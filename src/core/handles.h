// The tree of handle objects behind every handle the library gives out:
// devices hold applications and digests, applications hold containers,
// containers hold session keys and MACs.
#pragma once

#include <cstdint>
#include <string>

#include "core/device_ref.h"
#include "core/handle_list.h"

namespace skf {

enum handle_type : int32_t {
  handle_none = -1,
  handle_digest = 0,
  handle_key = 1,
  handle_mac = 3,
  handle_device = 4,
  handle_container = 5,
  handle_application = 6,
};

class gm_handle {
 public:
  virtual ~gm_handle() = default;
  gm_handle(const gm_handle&) = delete;
  gm_handle& operator=(const gm_handle&) = delete;

  int32_t type = handle_none;
  // The value the application sees: from one process-wide counter, never an
  // address.
  uintptr_t handle_value = 0;

 protected:
  explicit gm_handle(handle_type t);
};

// Block size and key length of a token algorithm identifier.
int block_length_of(uint32_t alg_id);
int key_length_of(uint32_t alg_id);

class gm_sc_key : public gm_handle {
 public:
  gm_sc_key(int32_t key_id, uint32_t alg_id, int32_t container_id);
  void set_iv(const uint8_t* iv, size_t n);
  int block_length() const { return block_length_of(alg_id); }
  int key_length() const { return key_length_of(alg_id); }

  int32_t key_id;
  uint32_t alg_id;
  int32_t container_id;
  int32_t padding_type = -1;  // set by the cipher initialisation
  uint8_t iv[32] = {};
  int32_t iv_length = 0;
  int32_t stream_mode = 1;
  int32_t stream_words[3] = {-1, -1, -1};
  uint8_t second_area[32] = {};
  int32_t second_area_length = 0;
  // The stream's state: idle (never initialised, or released after a
  // one-shot or final call), or initialised for encryption or decryption.
  enum stream_state_value : int32_t { stream_idle = 0, stream_encrypting = 1, stream_decrypting = 2 };
  int32_t stream_state = stream_idle;
  // Its maximum chunk is the maximum command data length at creation.
  growable_buffer stream;
};

class gm_sc_mac : public gm_handle {
 public:
  gm_sc_mac(int32_t key_id, int32_t alg_word, int32_t container_id);
  static constexpr int mac_length = 16;
  int32_t key_id;
  int32_t alg_word;
  int32_t container_id;
};

class gm_sc_digest : public gm_handle {
 public:
  explicit gm_sc_digest(uint32_t alg_id);
  // 1 -> 32, 2 -> 20, 3 -> 32, 4 -> 32, 0x81 -> 16, any other 0.
  static int length_of(uint32_t alg_id);
  int length() const { return length_of(alg_id); }
  uint32_t alg_id;
  int32_t state = 1;
};

class gm_sc_cont : public gm_handle {
 public:
  gm_sc_cont(int32_t container_id, const std::string& name, int32_t app_id);

  gm_sc_key* add_key(int32_t key_id, uint32_t alg_id);
  // 0, or SAR_FAIL when the list holds keys but not this one (0 when empty).
  uint32_t remove_key(uintptr_t handle);
  gm_sc_mac* add_mac(int32_t key_id, int32_t alg_word);
  uint32_t remove_mac(uintptr_t handle);
  gm_sc_key* find_key_by_handle(uintptr_t handle) const;
  gm_sc_mac* find_mac_by_handle(uintptr_t handle) const;
  gm_sc_key* first_key() const { return keys.first(); }
  void clear_keys();

  std::string name;  // at most 128 characters
  int32_t container_id;
  int32_t app_id;
  vk_node_list<gm_sc_key> keys;
  vk_node_list<gm_sc_mac> macs;
};

// The "OpenApplication" reply, which an application handle keeps unchanged;
// only the application ID in it is read.
struct open_app_record {
  uint8_t opaque[8];
  uint8_t app_id[2];  // big-endian
};
static_assert(sizeof(open_app_record) == 10, "OpenApplication reply layout");
// The application ID of an "OpenApplication" reply.
uint32_t app_id_of(const uint8_t open_reply[10]);

class gm_sc_app : public gm_handle {
 public:
  gm_sc_app(const uint8_t open_reply[10], const std::string& name);

  gm_sc_cont* add_container(int32_t container_id, const std::string& name);
  void close_container(gm_sc_cont* container);
  void remove_containers(const std::string& name);
  gm_sc_cont* find_container_by_handle(uintptr_t handle) const;
  gm_sc_cont* find_container_by_name(const std::string& name) const;
  gm_sc_cont* first_container() const { return containers.first(); }
  bool logged_in() const { return logged_in_state != 0; }
  void set_logged_in(int32_t value) { logged_in_state = value; }

  std::string name;
  int32_t app_id;
  int32_t logged_in_state = 0;
  int32_t admin_logged_in_state = 0;
  uint8_t open_reply[10] = {};
  vk_node_list<gm_sc_cont> containers;
};

class gm_sc_dev : public gm_handle {
 public:
  explicit gm_sc_dev(const std::string& device_name);

  gm_sc_app* add_application(const uint8_t open_reply[10], const std::string& name);
  void close_application(gm_sc_app* app);
  void remove_applications(const std::string& name);
  gm_sc_app* find_application_by_handle(uintptr_t handle) const;
  gm_sc_app* find_application_by_name(const std::string& name) const;
  gm_sc_digest* add_digest(uint32_t alg_id);
  void remove_digest(uintptr_t handle);
  gm_sc_digest* find_digest_by_handle(uintptr_t handle) const;
  bool is_connected() const { return connected == 1; }
  // The first container of the first application, with its application.
  gm_sc_cont* first_container(gm_sc_app** app = nullptr) const;

  std::string device_name;
  device_ref device;
  int32_t device_authenticated = 0;
  int32_t connected = 0;
  int32_t max_block_size = 1024;
  int32_t transfer_size = 0;
  // The full name of the device's transaction lock as SKF_LockDev last took
  // it: kept here so that SKF_UnlockDev can release it even after the device
  // object is gone.
  std::string transaction_lock_name;
  vk_node_list<gm_sc_app> applications;
  vk_node_list<gm_sc_digest> digests;
};

// Results of the registry's lookups: the object and its ancestors.
struct app_path {
  gm_sc_app* app = nullptr;
  gm_sc_dev* dev = nullptr;
  explicit operator bool() const { return app != nullptr; }
};
struct container_path {
  gm_sc_cont* cont = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_dev* dev = nullptr;
  explicit operator bool() const { return cont != nullptr; }
};
struct key_path {
  gm_sc_key* key = nullptr;
  gm_sc_cont* cont = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_dev* dev = nullptr;
  explicit operator bool() const { return key != nullptr; }
};
struct mac_path {
  gm_sc_mac* mac = nullptr;
  gm_sc_cont* cont = nullptr;
  gm_sc_app* app = nullptr;
  gm_sc_dev* dev = nullptr;
  explicit operator bool() const { return mac != nullptr; }
};
struct digest_path {
  gm_sc_digest* digest = nullptr;
  gm_sc_dev* dev = nullptr;
  explicit operator bool() const { return digest != nullptr; }
};

class handle_registry {
 public:
  gm_sc_dev* add_device(std::unique_ptr<gm_sc_dev> dev);
  gm_sc_dev* find_device(const void* handle) const;
  app_path find_application(const void* handle) const;
  container_path find_container(const void* handle) const;
  key_path find_key(const void* handle) const;
  mac_path find_mac(const void* handle) const;
  digest_path find_digest(const void* handle) const;
  // Deletes the device handle with its whole subtree.
  void disconnect(gm_sc_dev* dev);
  size_t device_count() const { return devices_.count(); }
  const vk_node_list<gm_sc_dev>& devices() const { return devices_; }
  void clear() { devices_.clear(); }

 private:
  vk_node_list<gm_sc_dev> devices_;
};

handle_registry& registry();

inline uintptr_t handle_value_of(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }
inline void* handle_from_value(uintptr_t value) { return reinterpret_cast<void*>(value); }

}  // namespace skf
