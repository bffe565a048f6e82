#include "device/device_base.h"

#include <atomic>

namespace skf {

namespace {
std::atomic<uint64_t> next_uid{1};
}

device_base::device_base() : uid_(next_uid.fetch_add(1)) {}

device_base::~device_base() {
  device_lock_.close();
  transaction_lock_.close();
}

// The lockers' names are fixed by their first open, so the handles they hold
// stay valid for the device object's life and are reused by every exchange.
transmit_result device_base::transmit(const uint8_t* command, size_t length, uint8_t* reply,
                                      size_t* reply_length) {
  if (lock(platform::wait_forever) != 0) return transmit_send_failed;
  transmit_result result = transmit_ok;
  if (send(command, length) != send_result::ok) {
    result = transmit_send_failed;
  } else if (receive(reply, reply_length) != receive_result::ok) {
    result = transmit_receive_failed;
  }
  unlock();
  return result;
}

int device_base::lock_named(uint32_t timeout_ms, const std::string& name) {
  device_lock_.open(name.c_str());
  return device_lock_.acquire(timeout_ms);
}

int device_base::lock(uint32_t timeout_ms) { return lock_named(timeout_ms, name_); }

void device_base::unlock() { device_lock_.release(); }

int device_base::lock_transaction(uint32_t timeout_ms) {
  transaction_lock_.open((name_ + "_trans").c_str());
  return transaction_lock_.acquire(timeout_ms);
}

std::string device_base::transaction_lock_full_name() {
  transaction_lock_.open((name_ + "_trans").c_str());
  return transaction_lock_.full_name();
}

void device_base::unlock_transaction() { transaction_lock_.release(); }

}  // namespace skf
