// skf-iosvc.exe on its pipe \\.\pipe\VexorIOSvr, under wine. The tokens
// (one HID, one mass-storage) are virtual tokens served by this test on a
// private bus that only the service is told about; this process names an
// empty bus of its own and runs in pipe mode, so every token it reaches came
// through the service. The same program, run with --hold-id, is a client
// that opens a device ID and holds it until killed.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iosvc_core.h"
#include "platform/platform.h"
#include "platform/vbus_protocol.h"
#include "skf/skf.h"
#include "support/iosvc_bytes.h"
#include "support/temp_dir.h"
#include "vtoken/hid_server.h"
#include "windows/bus_exchange.h"
#include "windows/child_process.h"

namespace {

using bytes = std::vector<uint8_t>;
using namespace skf::test::iosvc_bytes;

constexpr char service_pipe[] = "\\\\.\\pipe\\VexorIOSvr";
constexpr char hid_match[] = "vid_1209&pid_0001";
constexpr size_t small_size = 2096;
constexpr DWORD generous_ms = 10000;

using skf::test::child_process;
using skf::test::owned_handle;

// One request to the service and its reply (what CallNamedPipe read).
std::optional<bytes> ask_service(const bytes& request, size_t room = small_size) {
  bytes reply(room);
  DWORD got = 0;
  if (!::CallNamedPipeA(service_pipe, const_cast<uint8_t*>(request.data()), static_cast<DWORD>(request.size()),
                        reply.data(), static_cast<DWORD>(reply.size()), &got, generous_ms))
    return std::nullopt;
  reply.resize(got);
  return reply;
}

bytes open_request(const std::string& path) {
  bytes m = message(1001, small_size);
  memcpy(&m[16], path.data(), path.size());
  return m;
}
// A transmit request of the APDU through a device ID.
bytes transmit_request(int32_t id, const bytes& apdu) {
  bytes m = message(1005, small_size);
  put32(m, 16, static_cast<uint32_t>(id));
  put32(m, 20, static_cast<uint32_t>(apdu.size()));
  memcpy(&m[24], apdu.data(), apdu.size());
  return m;
}
using skf::test::get_dev_info;
// GenRandom of 16 bytes.
const bytes gen_random = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x10};

// The reply to a transmit through the ID: the result (~0 without a whole
// reply) and the bytes.
std::pair<uint32_t, bytes> transmit(int32_t id, const bytes& apdu) {
  auto r = ask_service(transmit_request(id, apdu));
  if (!r || r->size() != small_size || get32(*r, 20) > 2072) return {~0u, {}};
  return {get32(*r, 8), bytes(r->begin() + 24, r->begin() + 24 + get32(*r, 20))};
}
uint32_t transmit_result(int32_t id) { return transmit(id, gen_random).first; }

// The paths an enumeration reply lists.
std::vector<std::string> listed_paths() {
  bytes m = message(1000, small_size);
  memcpy(&m[16], "tqvr", 4);
  auto r = ask_service(m);
  std::vector<std::string> out;
  if (!r || r->size() != small_size) return out;
  for (uint32_t i = 0; i < get32(*r, 8) && i < 8; ++i)
    out.emplace_back(reinterpret_cast<const char*>(r->data() + 48 + 256 * i));
  return out;
}

// Virtual tokens served in this process on a bus of their own: the first a
// HID token, the second (when asked for) a mass-storage token.
class token_bus {
 public:
  explicit token_bus(unsigned tokens) {
    bus_ = root_.private_subdir("bus");
    opt_.bus_dir = bus_;
    opt_.store_dir = root_ / "store";
    opt_.tokens = tokens;
    opt_.transports = {vtoken::transport::hid, vtoken::transport::scsi};
    opt_.serial_prefix = "SVC";
    opt_.store.sync = false;
    server_ = std::make_unique<vtoken::server>(opt_);
    server_->start();
  }
  vtoken::server& server() { return *server_; }
  std::string bus() const { return bus_.string(); }
  const skf::test::temp_dir& root() const { return root_; }
  std::string hid_path() const { return "vbus:" + server_->socket_path(0).string(); }
  std::string scsi_path() const { return "vbus:" + skf::platform::case_proof(server_->socket_path(1).string()); }

 private:
  skf::test::temp_dir root_{"skf-iosvc-pipe"};
  std::filesystem::path bus_;
  vtoken::server_options opt_;
  std::unique_ptr<vtoken::server> server_;
};

// Run with --hold-id <path>: opens an ID for the path, prints it, and waits
// to be killed.
int hold_id(const std::string& path) {
  auto r = ask_service(open_request(path));
  if (!r || r->size() != small_size || get32(*r, 8) != 0) {
    std::printf("refused\n");
  } else {
    std::printf("id %d\n", static_cast<int>(get32(*r, 276)));
  }
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}

// Ignores the console's Ctrl-C, which the suite sends to stop the service.
BOOL WINAPI ignore_console_event(DWORD) { return TRUE; }

class IoServicePipe : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    tokens_ = std::make_unique<token_bus>(2);
    // A console of the suite's own, which the service shares: Ctrl-C on it
    // stops the service.
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole());
    ::SetConsoleCtrlHandler(ignore_console_event, TRUE);
    // The service is told the bus; this process then names an empty one.
    _putenv_s("SKF_VBUS", tokens_->bus().c_str());
    service_ = std::make_unique<child_process>("skf-iosvc.exe", std::vector<std::string>{"--foreground"});
    _putenv_s("SKF_VBUS", tokens_->root().private_subdir("empty").string().c_str());
    ASSERT_TRUE(service_->started());
    ASSERT_TRUE(service_->line_with("listening on \\\\.\\pipe\\VexorIOSvr")) << "the service came up";
    skf::platform::set_pipe_mode_setting(skf::platform::pipe_mode_setting::on);
  }
  static void TearDownTestSuite() {
    if (service_ && service_->started()) {
      EXPECT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
      EXPECT_TRUE(service_->line_with("stopped")) << "the service stops on Ctrl-C";
      EXPECT_EQ(service_->exit_code(), std::optional<DWORD>(0)) << "and ends cleanly";
      EXPECT_FALSE(::WaitNamedPipeA(service_pipe, 1));
      EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "its pipe has gone";
    }
    skf::platform::set_pipe_mode_setting(skf::platform::pipe_mode_setting::automatic);
    service_.reset();
    tokens_.reset();
    _putenv_s("SKF_VBUS", "");
  }

 protected:
  static inline std::unique_ptr<token_bus> tokens_;
  static inline std::unique_ptr<child_process> service_;
};

// In pipe mode the library lists both tokens through the service, connects
// to each and works with it; this process itself finds no token.
TEST_F(IoServicePipe, PipeModeProcessUsesBothTokensThroughTheService) {
  for (const auto& p : skf::platform::hid_enumerate(16)) EXPECT_NE(p.rfind("vbus:", 0), 0u) << p;
  for (const auto& p : skf::platform::scsi_enumerate(16)) EXPECT_NE(p.rfind("vbus:", 0), 0u) << p;
  ULONG size = 0;
  ASSERT_EQ(SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
  std::vector<char> list(size);
  ASSERT_EQ(SKF_EnumDev(TRUE, list.data(), &size), SAR_OK);
  std::vector<std::string> names;
  for (const char* n = list.data(); n < list.data() + size && *n != '\0'; n += strlen(n) + 1) names.emplace_back(n);
  ASSERT_EQ(names.size(), 2u);
  std::vector<std::string> serials;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(name.c_str()), &dev), SAR_OK);
    DEVINFO info{};
    EXPECT_EQ(SKF_GetDevInfo(dev, &info), SAR_OK);
    serials.emplace_back(info.SerialNumber, strnlen(info.SerialNumber, sizeof info.SerialNumber));
    BYTE random[64] = {};
    EXPECT_EQ(SKF_GenRandom(dev, random, sizeof random), SAR_OK);
    EXPECT_NE(bytes(random, random + sizeof random), bytes(sizeof random, 0));
    EXPECT_EQ(SKF_DisConnectDev(dev), SAR_OK);
  }
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"SVC0001", "SVC0002"}));
}

// The service's own messages: it lists both tokens under the paths of the
// bus, and a command through an ID gets the token's own reply.
TEST_F(IoServicePipe, CommandsThroughAnIdGetTheTokensReply) {
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{tokens_->hid_path(), tokens_->scsi_path()}));
  for (const std::string& path : {tokens_->hid_path(), tokens_->scsi_path()}) {
    SCOPED_TRACE(path);
    auto r = ask_service(open_request(path));
    ASSERT_TRUE(r && r->size() == small_size);
    ASSERT_EQ(get32(*r, 8), 0u);
    const int32_t id = static_cast<int32_t>(get32(*r, 276));
    const size_t token = path == tokens_->hid_path() ? 0 : 1;
    auto [result, reply] = transmit(id, get_dev_info);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(reply, tokens_->server().at(token).transmit(get_dev_info));
    bytes close = message(1002, small_size);
    put32(close, 16, static_cast<uint32_t>(id));
    auto c = ask_service(close);
    ASSERT_TRUE(c && c->size() == small_size);
    EXPECT_EQ(get32(*c, 8), 0u);
  }
}

// A malformed request gets only the header with a failure; a client that
// connects and sends nothing does not hold up the others, and the service
// drops it once its time for a request is up.
TEST_F(IoServicePipe, MalformedRequestsAreRefusedAndIdleClientsBlockNobody) {
  bytes short_open = open_request(tokens_->hid_path());
  short_open.resize(100);
  auto r = ask_service(short_open);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 16u);
  EXPECT_EQ(memcmp(r->data(), "qzkr", 4), 0);
  EXPECT_EQ(get32(*r, 4), 1001u);
  EXPECT_EQ(get32(*r, 8), 1u);
  EXPECT_EQ(transmit_result(0x7FFFFF00), 1u) << "an ID nobody opened";
  EXPECT_EQ(ask_service(open_request("vbus:C:\\elsewhere\\hid#vid_1209&pid_0001#X.pipe")).value_or(bytes(12)).at(8), 1)
      << "a path the service does not list";

  owned_handle idle(::CreateFileA(service_pipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(idle.get(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(listed_paths().size(), 2u) << "served beside the idle client";
  DWORD available = 0;
  const uint64_t until = ::GetTickCount64() + 4 * generous_ms;
  while (::PeekNamedPipe(idle.get(), nullptr, 0, nullptr, &available, nullptr) && ::GetTickCount64() < until)
    ::Sleep(50);
  EXPECT_FALSE(::PeekNamedPipe(idle.get(), nullptr, 0, nullptr, &available, nullptr))
      << "the idle client was disconnected";
}

// An ID belongs to the process's user and lives as long as the process:
// once the opener has been killed the service drops it.
TEST_F(IoServicePipe, IdOfAKilledClientIsReclaimed) {
  child_process holder("windows_iosvc_pipe_test.exe", {"--hold-id", tokens_->hid_path()});
  ASSERT_TRUE(holder.started());
  auto line = holder.line_with("id ");
  ASSERT_TRUE(line) << "the holder opened an ID";
  const int32_t id = std::stoi(line->substr(3));
  EXPECT_EQ(transmit_result(id), 0u) << "the same user may use it";
  holder.kill();
  EXPECT_TRUE(service_->line_with("reclaimed 1 device ID"));
  EXPECT_EQ(transmit_result(id), 1u) << "the ID has gone";
}

// The string SID of an ACE's trustee.
std::string ace_sid(const ACE_HEADER* ace) {
  const void* sid = ace->AceType == ACCESS_DENIED_ACE_TYPE
                        ? static_cast<const void*>(&reinterpret_cast<const ACCESS_DENIED_ACE*>(ace)->SidStart)
                        : static_cast<const void*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(ace)->SidStart);
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(const_cast<void*>(sid), &text)) return std::string();
  std::string s(text);
  ::LocalFree(text);
  return s;
}

// Who may open the pipe: the first entry denies network logons; the local
// interactive users and the service's own user are let in; Everyone and the
// anonymous user are not.
TEST_F(IoServicePipe, PipeAdmitsLocalInteractiveUsersAndNoNetworkLogon) {
  owned_handle pipe(::CreateFileA(service_pipe, GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(pipe.get(), INVALID_HANDLE_VALUE);
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(::GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::unique_ptr<void, decltype(&::LocalFree)> owned(sd, &::LocalFree);
  ASSERT_NE(dacl, nullptr);
  std::vector<std::pair<BYTE, std::string>> aces;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &ace));
    const auto* h = static_cast<const ACE_HEADER*>(ace);
    aces.emplace_back(h->AceType, ace_sid(h));
  }
  ASSERT_FALSE(aces.empty());
  EXPECT_EQ(aces[0], std::make_pair(BYTE{ACCESS_DENIED_ACE_TYPE}, std::string("S-1-5-2")));
  auto allowed = [&](const std::string& sid) {
    for (const auto& a : aces)
      if (a.first == ACCESS_ALLOWED_ACE_TYPE && a.second == sid) return true;
    return false;
  };
  EXPECT_TRUE(allowed("S-1-5-4")) << "interactive users";
  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  owned_handle own_token(token);
  uint8_t info[256];
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, info, sizeof info, &size));
  char* me = nullptr;
  ASSERT_TRUE(::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(info)->User.Sid, &me));
  EXPECT_TRUE(allowed(me)) << "the service's own user (this test's)";
  ::LocalFree(me);
  for (const char* nobody : {"S-1-1-0", "S-1-5-7", "S-1-5-2"}) EXPECT_FALSE(allowed(nobody)) << nobody;
}

// A second service on the same pipe is refused and says why; the first
// serves on.
TEST_F(IoServicePipe, SecondServiceIsRefused) {
  child_process second("skf-iosvc.exe", {"--foreground"});
  ASSERT_TRUE(second.started());
  EXPECT_TRUE(second.line_with("\\\\.\\pipe\\VexorIOSvr is in use"));
  EXPECT_EQ(second.exit_code(), std::optional<DWORD>(1));
  auto l = ask_service(message(1000, small_size));
  ASSERT_TRUE(l);
  EXPECT_EQ(get32(*l, 8), 1u);
}

// The service's message handling with Windows users as peers: an ID is its
// opener's user's, whatever process of that user asks, and nobody else's.
TEST(IoServiceUsers, IdsBelongToTheOpenersSid) {
  token_bus tokens(1);
  _putenv_s("SKF_VBUS", tokens.bus().c_str());
  {
    iosvc::service svc(iosvc::options{hid_match});
    const iosvc::peer owner{"S-1-5-21-1111-2222-3333-1001", 10, 1};
    const iosvc::peer owner_elsewhere{"S-1-5-21-1111-2222-3333-1001", 11, 1};
    const iosvc::peer other{"S-1-5-21-1111-2222-3333-1002", 12, 1};
    bytes open = open_request(tokens.hid_path());
    open.resize(16420);
    ASSERT_EQ(svc.handle(owner, open.data(), small_size), small_size);
    ASSERT_EQ(get32(open, 8), 0u);
    const int32_t id = static_cast<int32_t>(get32(open, 276));
    const bytes direct = tokens.server().at(0).transmit(get_dev_info);
    const struct {
      const iosvc::peer* from;
      uint32_t result;
    } rows[] = {{&other, 1}, {&owner_elsewhere, 0}, {&owner, 0}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.from->user + " pid " + std::to_string(row.from->pid));
      bytes t = transmit_request(id, get_dev_info);
      t.resize(16420);
      ASSERT_EQ(svc.handle(*row.from, t.data(), small_size), small_size);
      EXPECT_EQ(get32(t, 8), row.result);
      const bytes reply(t.begin() + 24, t.begin() + 24 + get32(t, 20));
      EXPECT_EQ(reply, row.result == 0 ? direct : bytes()) << "the token's reply, or nothing";
    }
    bytes close = message(1002, small_size);
    put32(close, 16, static_cast<uint32_t>(id));
    bytes refused = close;
    ASSERT_EQ(svc.handle(other, refused.data(), small_size), small_size);
    EXPECT_EQ(get32(refused, 8), 1u) << "another user cannot close it";
    EXPECT_EQ(svc.open_ids(), 1u);
    ASSERT_EQ(svc.handle(owner_elsewhere, close.data(), small_size), small_size);
    EXPECT_EQ(get32(close, 8), 0u);
    EXPECT_EQ(svc.open_ids(), 0u);
    EXPECT_EQ(svc.open_tokens(), 0u);
  }
  _putenv_s("SKF_VBUS", "");
}

// Without --foreground the program is a Windows service: the service
// manager starts it, it serves its pipe, and a stop control ends it cleanly.
TEST(IoServiceUnderTheServiceManager, StartsServesAndStops) {
  const std::string name = "skf-iosvc-test-" + std::to_string(::GetCurrentProcessId());
  const std::string pipe = "\\\\.\\pipe\\" + name;
  const std::wstring wide_name(name.begin(), name.end());
  const std::wstring command = skf::test::command_line(skf::test::bin_folder() / "skf-iosvc.exe", {"--pipe", pipe});
  std::unique_ptr<SC_HANDLE__, decltype(&::CloseServiceHandle)> scm(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE), &::CloseServiceHandle);
  ASSERT_NE(scm, nullptr);
  std::unique_ptr<SC_HANDLE__, decltype(&::CloseServiceHandle)> svc(
      ::CreateServiceW(scm.get(), wide_name.c_str(), wide_name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr, nullptr,
                       nullptr, nullptr),
      &::CloseServiceHandle);
  ASSERT_NE(svc, nullptr) << ::GetLastError();
  struct remover {
    SC_HANDLE s;
    ~remover() {
      SERVICE_STATUS st;
      ::ControlService(s, SERVICE_CONTROL_STOP, &st);
      ::DeleteService(s);
    }
  } remove_at_end{svc.get()};
  auto reaches = [&](DWORD state, SERVICE_STATUS* st) {
    const uint64_t until = ::GetTickCount64() + generous_ms;
    while (::QueryServiceStatus(svc.get(), st) && st->dwCurrentState != state && ::GetTickCount64() < until)
      ::Sleep(20);
    return st->dwCurrentState == state;
  };
  // While the manager starts other services its database is locked: try
  // again until it is free.
  bool started = false;
  DWORD error = 0;
  for (const uint64_t until = ::GetTickCount64() + generous_ms; !started && ::GetTickCount64() < until;) {
    started = ::StartServiceA(svc.get(), 0, nullptr);
    error = started ? 0 : ::GetLastError();
    if (!started && error != ERROR_SERVICE_DATABASE_LOCKED) break;
    if (!started) ::Sleep(50);
  }
  ASSERT_TRUE(started) << error;
  SERVICE_STATUS st{};
  ASSERT_TRUE(reaches(SERVICE_RUNNING, &st)) << st.dwCurrentState;
  bytes listing = message(1000, small_size);
  bytes reply(small_size);
  DWORD got = 0;
  ASSERT_TRUE(::CallNamedPipeA(pipe.c_str(), listing.data(), small_size, reply.data(), small_size, &got, generous_ms));
  EXPECT_EQ(got, small_size);
  EXPECT_EQ(memcmp(reply.data(), "qzkr", 4), 0);
  EXPECT_EQ(get32(reply, 4), 1000u);

  ASSERT_TRUE(::ControlService(svc.get(), SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(reaches(SERVICE_STOPPED, &st)) << st.dwCurrentState;
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_FALSE(::WaitNamedPipeA(pipe.c_str(), 1)) << "the pipe has gone";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--hold-id") return hold_id(argv[2]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
