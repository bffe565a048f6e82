// End-to-end test set-up: virtual tokens served in-process on a private
// temporary bus, which the library finds through SKF_VBUS. Header-only so the
// end-to-end tests need nothing but the shared library and vtoken_core.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "skf/skf.h"
#include "support/temp_dir.h"
#include "vtoken/hid_server.h"

namespace skf_test {

class virtual_bus {
 public:
  // `transports`: each token's, the last for the rest (empty: all HID).
  explicit virtual_bus(unsigned tokens = 1, vtoken::report_class report = vtoken::report_class::chunked,
                       vtoken::token_settings settings = {},
                       std::vector<vtoken::transport> transports = {}) {
    bus_ = root_.private_subdir("bus");
    store_ = root_ / "store";
    ::setenv("SKF_VBUS", bus_.c_str(), 1);
    opts_.bus_dir = bus_;
    opts_.store_dir = store_;
    opts_.tokens = tokens;
    opts_.report = report;
    opts_.settings = settings;
    opts_.transports = std::move(transports);
    opts_.store.sync = false;  // tests need no fsync
    start();
  }
  ~virtual_bus() { server_.reset(); }
  virtual_bus(const virtual_bus&) = delete;
  virtual_bus& operator=(const virtual_bus&) = delete;

  // Plugging the tokens in and pulling them out again.
  void start() {
    server_ = std::make_unique<vtoken::server>(opts_);
    server_->start();
  }
  void stop() { server_.reset(); }

  vtoken::server& server() { return *server_; }
  vtoken::token& token(size_t i = 0) { return server_->at(i); }
  const std::filesystem::path& bus_dir() const { return bus_; }
  const std::filesystem::path& store_dir() const { return store_; }
  vtoken::server_options& options() { return opts_; }

 private:
  skf::test::temp_dir root_{"skfe2e"};
  std::filesystem::path bus_, store_;
  vtoken::server_options opts_;
  std::unique_ptr<vtoken::server> server_;
};

// The names SKF_EnumDev lists.
inline std::vector<std::string> enum_names() {
  ULONG size = 0;
  if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK || size == 0) return {};
  std::vector<char> buf(size);
  if (SKF_EnumDev(TRUE, buf.data(), &size) != SAR_OK) return {};
  std::vector<std::string> names;
  for (size_t i = 0; i < size && buf[i] != '\0';) {
    std::string n(&buf[i]);
    i += n.size() + 1;
    names.push_back(n);
  }
  return names;
}

// Connects the first listed token; null on failure.
inline DEVHANDLE connect_first() {
  auto names = enum_names();
  if (names.empty()) return nullptr;
  DEVHANDLE h = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(names[0].c_str()), &h) != SAR_OK) return nullptr;
  return h;
}

// A SOCK_SEQPACKET connection to a token's bus socket, opened by the test
// as an application would open its device; -1 on failure.
inline int open_token_socket(const std::filesystem::path& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof a.sun_path) {
    close(fd);
    return -1;
  }
  strcpy(a.sun_path, path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace skf_test
