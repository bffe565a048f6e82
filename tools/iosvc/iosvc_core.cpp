#include "iosvc_core.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <vector>

#include "device/device_manager.h"
#include "device/device_winscsi.h"

namespace iosvc {

using skf::transport_kind;
namespace rpc = skf::rpc;

struct service::token {
  std::string path;
  transport_kind kind = transport_kind::hid;
  std::unique_ptr<skf::device_base> dev;
  std::mutex io;  // one exchange at a time on the token
  // A send leaves its reply on the token: until the sender's receive (or
  // the time-out) no other ID's command may go in between.
  std::condition_variable reply_taken;
  int32_t awaiting = 0;
  std::chrono::steady_clock::time_point awaiting_until;

  // With `io` held: waits until the token is free for `id`.
  void wait_turn(std::unique_lock<std::mutex>& lock, int32_t id) {
    while (awaiting != 0 && awaiting != id) {
      if (reply_taken.wait_until(lock, awaiting_until) == std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= awaiting_until)
        awaiting = 0;  // the sender never came back for its reply
    }
  }
  void release_turn(int32_t id) {
    if (awaiting != id) return;
    awaiting = 0;
    reply_taken.notify_all();
  }
};

namespace {
constexpr int32_t ok = static_cast<int32_t>(result::ok);
constexpr int32_t failed = static_cast<int32_t>(result::failed);

// The text of a field of `room` bytes that must end with a NUL inside it;
// false without one.
bool terminated_text(const uint8_t* p, size_t room, std::string* out) {
  const void* nul = memchr(p, 0, room);
  if (nul == nullptr) return false;
  out->assign(reinterpret_cast<const char*>(p), static_cast<const uint8_t*>(nul) - p);
  return true;
}

// Every mass-storage path of the platform contains "usbstor": with it as
// the family the SCSI enumerator lists them all.
constexpr char any_scsi_family[] = "usbstor";
constexpr size_t listing_room = 256;
// How long a sent command keeps the token for its sender's receive.
constexpr std::chrono::seconds reply_hold{5};
}  // namespace

service::service(options opts) : opts_(std::move(opts)) {}

service::~service() {
  std::lock_guard<std::mutex> g(mutex_);
  ids_.clear();
}

size_t service::handle(const peer& from, uint8_t* message, size_t length) {
  rpc::header h;
  if (message == nullptr || length < sizeof h) return 0;
  memcpy(&h, message, sizeof h);
  uint32_t code = rpc::get32(h.code);
  size_t size = rpc::message_size(code);
  auto refuse_header = [&] {
    rpc::put32(h.result, static_cast<uint32_t>(failed));
    memcpy(message, &h, sizeof h);
    return sizeof h;
  };
  // The request's result and reserved fields are zero; a peer without a
  // user is nobody's.
  if (from.user.empty() || memcmp(h.magic, rpc::magic, sizeof rpc::magic) != 0 || size == 0 ||
      length != size || rpc::get32(h.result) != 0 || rpc::get32(h.reserved) != 0)
    return refuse_header();

  auto op = static_cast<rpc::op>(code);
  int32_t r = failed;
  if (size == rpc::small_message) {
    switch (op) {
      case rpc::op::enumerate: {
        auto m = std::make_unique<rpc::enumerate_message>();
        memcpy(m.get(), message, size);
        r = on_enumerate(*m);
        memcpy(message, m.get(), size);
        break;
      }
      case rpc::op::open: {
        auto m = std::make_unique<rpc::open_message>();
        memcpy(m.get(), message, size);
        r = on_open(from, *m);
        memcpy(message, m.get(), size);
        break;
      }
      default: {
        auto m = std::make_unique<rpc::data_message>();
        memcpy(m.get(), message, size);
        r = op == rpc::op::close ? on_close(from, *m) : on_data(from, op, *m);
        memcpy(message, m.get(), size);
        break;
      }
    }
  } else {
    auto m = std::make_unique<rpc::raw_message>();
    memcpy(m.get(), message, size);
    r = on_raw(from, op, *m);
    memcpy(message, m.get(), size);
  }
  // The reply's header: magic and code as sent, the result (for the
  // enumeration the count, which on_enumerate returned).
  rpc::put32(h.result, static_cast<uint32_t>(r));
  memcpy(message, &h, sizeof h);
  return size;
}

bool service::listed(const std::string& path, transport_kind* kind) {
  std::vector<std::string> hid, scsi;
  skf::winhid_discover().enumerate(opts_.hid_match, hid, listing_room);
  skf::windevice_discover().enumerate(any_scsi_family, scsi, listing_room);
  if (std::find(hid.begin(), hid.end(), path) != hid.end()) {
    *kind = transport_kind::hid;
    return true;
  }
  if (std::find(scsi.begin(), scsi.end(), path) != scsi.end()) {
    *kind = transport_kind::scsi;
    return true;
  }
  return false;
}

int32_t service::on_enumerate(rpc::enumerate_message& m) {
  // The family text: up to its NUL, or all 32 bytes.
  const void* nul = memchr(m.family, 0, sizeof m.family);
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - m.family) : sizeof m.family;
  std::string family(reinterpret_cast<const char*>(m.family), n);
  std::vector<std::string> paths;
  skf::winhid_discover().enumerate(opts_.hid_match, paths, rpc::max_paths);
  if (!family.empty() && paths.size() < rpc::max_paths)
    skf::windevice_discover().enumerate(family, paths, rpc::max_paths - paths.size());
  memset(m.paths, 0, sizeof m.paths);
  int32_t count = 0;
  for (const std::string& p : paths) {
    if (count == static_cast<int32_t>(rpc::max_paths)) break;
    if (p.empty() || p.size() >= rpc::path_entry) continue;
    memcpy(m.paths[count++], p.data(), p.size());
  }
  return count;
}

int32_t service::on_open(const peer& from, rpc::open_message& m) {
  rpc::put32(m.device_id, static_cast<uint32_t>(rpc::no_device));
  std::string path;
  if (!terminated_text(m.path, sizeof m.path, &path) || path.empty() ||
      path.size() > skf::max_path_length)
    return failed;
  transport_kind kind;
  if (!listed(path, &kind)) return failed;  // only tokens the service itself finds

  std::lock_guard<std::mutex> g(mutex_);
  size_t of_user = static_cast<size_t>(std::count_if(
      ids_.begin(), ids_.end(), [&](const auto& e) { return e.second.owner.user == from.user; }));
  if (ids_.size() >= opts_.max_ids || of_user >= opts_.max_ids_per_user) return failed;
  std::shared_ptr<token> t = tokens_[path].lock();
  if (!t) {
    t = std::make_shared<token>();
    t->path = path;
    t->kind = kind;
    t->dev = skf::create_device_for_path(path, kind);
    if (!t->dev || t->dev->open() != skf::open_result::ok) {
      tokens_.erase(path);
      return failed;
    }
    tokens_[path] = t;
  }
  while (ids_.count(next_id_) != 0 || next_id_ <= 0) next_id_ = next_id_ <= 0 ? 1 : next_id_ + 1;
  int32_t id = next_id_;
  next_id_ = next_id_ == INT32_MAX ? 1 : next_id_ + 1;
  ids_[id] = id_entry{from, t};
  rpc::put32(m.device_id, static_cast<uint32_t>(id));
  return ok;
}

std::shared_ptr<service::token> service::token_of(const peer& from, uint32_t id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = ids_.find(static_cast<int32_t>(id));
  if (it == ids_.end() || it->second.owner.user != from.user) return nullptr;
  return it->second.dev;
}

int32_t service::on_close(const peer& from, rpc::data_message& m) {
  std::shared_ptr<token> last;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = ids_.find(static_cast<int32_t>(rpc::get32(m.device_id)));
    if (it == ids_.end() || it->second.owner.user != from.user) return failed;
    last = std::move(it->second.dev);
    ids_.erase(it);
  }
  {
    std::lock_guard<std::mutex> io(last->io);
    last->release_turn(static_cast<int32_t>(rpc::get32(m.device_id)));
  }
  // The token closes here, outside the table's lock, when this was its last
  // ID (an exchange still running on it holds it until it ends).
  last.reset();
  return ok;
}

int32_t service::on_data(const peer& from, rpc::op code, rpc::data_message& m) {
  // A refused request carries nothing back: no length, no data.
  uint32_t n = rpc::get32(m.length);
  rpc::put32(m.length, 0);
  int32_t id = static_cast<int32_t>(rpc::get32(m.device_id));
  std::shared_ptr<token> t = token_of(from, static_cast<uint32_t>(id));
  if (!t || n > sizeof m.data) return failed;
  std::unique_lock<std::mutex> g(t->io);
  t->wait_turn(g, id);
  switch (code) {
    case rpc::op::send: {
      if (n == 0) return failed;
      if (t->dev->send(m.data, n) != skf::send_result::ok) return failed;
      t->awaiting = id;
      t->awaiting_until = std::chrono::steady_clock::now() + reply_hold;
      return ok;
    }
    case rpc::op::receive: {
      size_t got = n;
      auto r = t->dev->receive(m.data, &got);
      t->release_turn(id);
      if (r != skf::receive_result::ok || got > n) got = 0;
      rpc::put32(m.length, static_cast<uint32_t>(got));
      return r == skf::receive_result::ok ? ok : failed;
    }
    case rpc::op::transmit: {
      if (n == 0) return failed;
      std::vector<uint8_t> command(m.data, m.data + n);
      memset(m.data, 0, sizeof m.data);
      size_t got = sizeof m.data;
      auto r = t->dev->transmit(command.data(), n, m.data, &got);
      if (r != skf::transmit_ok || got > sizeof m.data) got = 0;
      rpc::put32(m.length, static_cast<uint32_t>(got));
      return static_cast<int32_t>(r);
    }
    default:
      return failed;
  }
}

int32_t service::on_raw(const peer& from, rpc::op code, rpc::raw_message& m) {
  uint32_t n = rpc::get32(m.length);
  rpc::put32(m.length, 0);
  std::shared_ptr<token> t = token_of(from, rpc::get32(m.device_id));
  if (!t || n > sizeof m.data) return failed;
  // A device gateway carries no SCSI command of the client's choosing: the
  // raw frames it serves are the presence probe (INQUIRY in) of
  // mass-storage tokens.
  if (code != rpc::op::raw_in || m.opcode != skf::scsi_frame::op_inquiry ||
      t->kind != transport_kind::scsi)
    return failed;
  auto* scsi = dynamic_cast<skf::device_winscsi*>(t->dev.get());
  if (scsi == nullptr) return failed;
  skf::scsi_frame::cdb cdb = skf::scsi_frame::inquiry();
  size_t got = std::min<size_t>(n, skf::scsi_frame::inquiry_length);
  std::unique_lock<std::mutex> g(t->io);
  t->wait_turn(g, static_cast<int32_t>(rpc::get32(m.device_id)));
  auto r = scsi->receive_raw(cdb, m.data, &got);
  if (r != skf::receive_result::ok || got > n) got = 0;
  rpc::put32(m.length, static_cast<uint32_t>(got));
  return r == skf::receive_result::ok ? ok : failed;
}

size_t service::reclaim(const std::function<bool(const peer&)>& alive) {
  std::vector<std::shared_ptr<token>> dropped;
  std::lock_guard<std::mutex> g(mutex_);
  for (auto it = ids_.begin(); it != ids_.end();) {
    if (alive(it->second.owner)) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second.dev));
    it = ids_.erase(it);
  }
  for (auto it = tokens_.begin(); it != tokens_.end();) it = it->second.expired() ? tokens_.erase(it) : std::next(it);
  return dropped.size();
}

size_t service::open_ids() const {
  std::lock_guard<std::mutex> g(mutex_);
  return ids_.size();
}

size_t service::open_tokens() const {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<size_t>(std::count_if(tokens_.begin(), tokens_.end(),
                                           [](const auto& e) { return !e.second.expired(); }));
}

}  // namespace iosvc
