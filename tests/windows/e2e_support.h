// The Windows end-to-end tests' set-up: programs of the build (they sit in
// one folder with skf.dll and the tests) run as child processes, and
// skf-vtoken.exe serving tokens on a private temporary bus and store, which
// skf.dll finds through SKF_VBUS. The library is used through skf.h only.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "skf/skf.h"
#include "support/temp_dir.h"
#include "windows/child_process.h"

namespace skf_wtest {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct run_result {
  int status = -1;  // exit code; -1 when it did not end in time
  std::string out, err;
};

// Runs a program of the build without a console (so it finds no terminal)
// to its end, with `input` on standard input; standard output and error
// come back apart.
inline run_result run_program(const std::string& name, const std::vector<std::string>& args,
                              const std::string& input = "") {
  skf::test::child_process p(name, args, {.merge_errors = false, .console = false});
  if (!p.started())
    throw std::runtime_error("cannot start " + name + " (error " + std::to_string(p.start_error()) + ")");
  if (!input.empty() && !p.write_input(input)) throw std::runtime_error("cannot write to " + name);
  p.close_input();
  run_result r;
  if (std::optional<DWORD> code = p.exit_code()) r.status = static_cast<int>(*code);
  else p.kill();
  r.out = p.output().all();
  r.err = p.errors().all();
  return r;
}

// skf-vtoken.exe serving `tokens` new tokens (serials WT0001, WT0002, ...)
// on a bus and store of a temporary folder; SKF_VBUS names that bus for this
// process (and the programs it starts) while the object lives. The token
// process is ended at the end.
class vtoken_process {
 public:
  struct token {
    unsigned number = 0;
    std::string serial, path;
    std::string name() const { return "VToken-" + serial; }
  };

  explicit vtoken_process(unsigned tokens = 1, const std::vector<std::string>& extra = {}) {
    bus_ = root_ / "bus";
    std::vector<std::string> args{"--bus", bus_.string(), "--store", (root_ / "store").string(), "--tokens",
                                  std::to_string(tokens), "--serial", "WT", "--no-sync"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<skf::test::child_process>(
        "skf-vtoken.exe", args, skf::test::child_options{.merge_errors = false, .console = false});
    if (!process_->started())
      throw std::runtime_error("cannot start skf-vtoken.exe (error " + std::to_string(process_->start_error()) + ")");
    process_->close_input();

    for (unsigned i = 1; i <= tokens; ++i) {
      std::optional<std::string> l = process_->next_line(ready_timeout_ms);
      if (!l) throw std::runtime_error("skf-vtoken.exe gave no ready line: " + process_->errors().all(0));
      std::istringstream words(*l);
      std::string word;
      token t;
      words >> word >> t.number >> t.serial;
      std::getline(words >> std::ws, t.path);
      if (word != "token" || t.number != i) throw std::runtime_error("unexpected line from skf-vtoken.exe: " + *l);
      tokens_.push_back(t);
    }
    ::SetEnvironmentVariableA("SKF_VBUS", bus_.string().c_str());
  }

  ~vtoken_process() { ::SetEnvironmentVariableA("SKF_VBUS", nullptr); }
  vtoken_process(const vtoken_process&) = delete;
  vtoken_process& operator=(const vtoken_process&) = delete;

  const std::filesystem::path& bus() const { return bus_; }
  const std::vector<token>& tokens() const { return tokens_; }

 private:
  static constexpr DWORD ready_timeout_ms = 60000;

  skf::test::temp_dir root_{"skf-e2e"};
  std::filesystem::path bus_;
  std::unique_ptr<skf::test::child_process> process_;  // ended before root_ goes
  std::vector<token> tokens_;
};

// A test suite served by one skf-vtoken.exe (starting a process under wine
// takes a while), with two tokens. Each test connects the tokens it needs
// (disconnected after it) and makes applications of its own names.
class served_tokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      served_ = std::make_unique<vtoken_process>(2);
    } catch (const std::exception& e) {
      start_failure_ = e.what();
    }
  }
  static void TearDownTestSuite() { served_.reset(); }
  void SetUp() override { ASSERT_TRUE(served_) << start_failure_; }
  void TearDown() override {
    for (DEVHANDLE h : connected_) SKF_DisConnectDev(h);
  }

  static vtoken_process& served() { return *served_; }

  // Connects served token i (0 or 1); null after a failed expectation.
  DEVHANDLE connect(size_t i) {
    std::string name = served_->tokens().at(i).name();
    DEVHANDLE h = nullptr;
    EXPECT_EQ(SKF_ConnectDev(name.data(), &h), SAR_OK) << name;
    if (h != nullptr) connected_.push_back(h);
    return h;
  }

  // An application name no other test of the run uses.
  static std::string fresh_name(const char* prefix) {
    static unsigned next = 0;
    return prefix + std::to_string(++next);
  }

 private:
  inline static std::unique_ptr<vtoken_process> served_;
  inline static std::string start_failure_;
  std::vector<DEVHANDLE> connected_;
};

// Creates an application (anyone may create files in it); null after a
// failed expectation.
inline HAPPLICATION create_app(DEVHANDLE dev, std::string name, std::string admin_pin,
                               std::string user_pin, ULONG retries) {
  HAPPLICATION app = nullptr;
  EXPECT_EQ(SKF_CreateApplication(dev, name.data(), admin_pin.data(), retries, user_pin.data(),
                                  retries, SECURE_ANYONE_ACCOUNT, &app),
            SAR_OK)
      << name;
  return app;
}

// A name list as the library returns it, split.
inline std::vector<std::string> split_names(const std::vector<char>& buf, size_t size) {
  std::vector<std::string> names;
  for (size_t i = 0; i < size && i < buf.size() && buf[i] != '\0';) {
    names.emplace_back(&buf[i]);
    i += names.back().size() + 1;
  }
  return names;
}

// The names SKF_EnumDev lists.
inline std::vector<std::string> listed_names() {
  ULONG size = 0;
  if (SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK) return {};
  std::vector<char> buf(size + 2, '\0');
  if (size > 0 && SKF_EnumDev(TRUE, buf.data(), &size) != SAR_OK) return {};
  return split_names(buf, size);
}

}  // namespace skf_wtest
