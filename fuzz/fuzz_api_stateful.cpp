// Random sequences of exported calls against a virtual token served in the
// process on a private bus: valid, closed, foreign-kind and made-up handles,
// null pointers, zero and large lengths. Every return is a status the
// interface defines, and no output byte past what a call reported is
// written. Each input connects, runs its calls and disconnects, which
// releases every handle the input was given.
//
// Input layout: steps of four bytes (call, handle choice, length choice,
// argument); a handle choice of 0xF0 and above is a made-up handle value
// built from the next four bytes. A null or empty PIN asks for a fingerprint
// login, which would wait for a finger: its wait is cut to nothing here.
#include <cstdlib>
#include <string>
#include <vector>

#include "api/fingerprint.h"
#include "api_fuzz.h"
#include "support/virtual_bus.h"

namespace {

using api_fuzz::checked;
using api_fuzz::out_buffer;
using api_fuzz::reader;

char app_name[] = "FUZZ";
char con_name[] = "C1";
char file_name[] = "f1";
char admin_pin[] = "12345678";
char user_pin[] = "87654321";

// The bus and its token, with an application, a container and a file that
// the calls can find; made once for the whole run.
std::string& token_name() {
  static std::string name = [] {
    skf::set_finger_wait_limit_ms(0);
    static skf_test::virtual_bus bus;
    std::vector<std::string> names = skf_test::enum_names();
    if (names.empty()) std::abort();
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(names[0].data(), &dev) != SAR_OK) std::abort();
    HAPPLICATION app = nullptr;
    if (SKF_CreateApplication(dev, app_name, admin_pin, 10, user_pin, 10, SECURE_ANYONE_ACCOUNT, &app) !=
        SAR_OK)
      std::abort();
    ULONG retry = 0;
    HCONTAINER con = nullptr;
    if (SKF_VerifyPIN(app, USER_TYPE, user_pin, &retry) != SAR_OK ||
        SKF_CreateContainer(app, con_name, &con) != SAR_OK ||
        SKF_CreateFile(app, file_name, 256, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT) != SAR_OK)
      std::abort();
    ECCPUBLICKEYBLOB pub{};
    if (SKF_GenECCKeyPair(con, SGD_SM2_1, &pub) != SAR_OK) std::abort();
    SKF_DisConnectDev(dev);
    return names[0];
  }();
  return name;
}

// Lengths: zero, small, block-sized, the token's piece size and over it,
// and one far larger than any buffer (given only with a null pointer).
constexpr ULONG huge = 0xFFFFFFF0u;
const ULONG lengths[] = {0, 1, 15, 16, 32, 64, 1024, 1025, 4096, huge};
constexpr size_t data_room = 4096;

struct run {
  reader& in;
  std::vector<HANDLE> handles;  // every handle given, closed or not
  std::vector<uint8_t> data = std::vector<uint8_t>(data_room, 0x3C);

  HANDLE pick(uint8_t choice) {
    if (choice == 0xEF) return nullptr;
    if (choice >= 0xF0) return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(in.u32()));
    if (handles.empty()) return nullptr;
    return handles[choice % handles.size()];
  }
  void keep(ULONG st, HANDLE h) {
    if (st == SAR_OK && h != nullptr) handles.push_back(h);
  }
  // Input data of a length choice: a real buffer of that length, or a null
  // pointer with the huge length.
  BYTE* in_data(ULONG len) { return len == huge ? nullptr : data.data(); }
};

template <typename F>
void with_output(uint8_t choice, F&& call) {
  if (choice & 0x80) {
    ULONG len = 0;
    checked(call(static_cast<BYTE*>(nullptr), (choice & 0x40) ? nullptr : &len));
    return;
  }
  out_buffer out(api_fuzz::room_of(choice & 0x1F));
  ULONG len = out.room();
  ULONG st = call(out.data(), &len);
  out.check(st, len);
}

const ULONG hash_algs[] = {SGD_SM3, SGD_SHA1, SGD_SHA256, 0};
const ULONG sym_algs[] = {SGD_SM4_ECB, SGD_SM4_CBC, SGD_SM4_MAC, SGD_SM1_CBC, 0x12345};

void step(run& r, DEVHANDLE dev) {
  const uint8_t op = r.in.u8();
  const uint8_t hc = r.in.u8();
  const uint8_t lc = r.in.u8();
  const uint8_t arg = r.in.u8();
  HANDLE h = r.pick(hc);
  const ULONG len = lengths[lc % (sizeof lengths / sizeof lengths[0])];
  BYTE* data = r.in_data(len);
  const ULONG data_len = len;  // with data: at most data_room
  const bool null_arg = (arg & 0x80) != 0;

  switch (op % 28) {
    case 0: {
      DEVHANDLE d = nullptr;
      r.keep(checked(SKF_ConnectDev(token_name().data(), null_arg ? nullptr : &d)), d);
      break;
    }
    case 1:
      if (h != dev) checked(SKF_DisConnectDev(h));
      break;
    case 2: {
      out_buffer out(sizeof(DEVINFO));
      out.check_guard(SKF_GetDevInfo(h, null_arg ? nullptr : reinterpret_cast<DEVINFO*>(out.data())));
      break;
    }
    case 3: {
      out_buffer out(data ? data_len : 0);
      out.check(SKF_GenRandom(h, data ? out.data() : nullptr, len), data ? data_len : 0);
      break;
    }
    case 4:
      with_output(arg, [&](BYTE* o, ULONG* l) { return SKF_EnumApplication(h, reinterpret_cast<LPSTR>(o), l); });
      break;
    case 5: {
      HAPPLICATION a = nullptr;
      char other[] = "NONE";
      char empty[] = "";
      LPSTR names[] = {app_name, other, empty, nullptr};
      r.keep(checked(SKF_OpenApplication(h, names[arg % 4], (arg & 0x40) ? nullptr : &a)), a);
      break;
    }
    case 6:
      checked(SKF_CloseApplication(h));
      break;
    case 7: {
      // Never a wrong PIN: the run would lock the application for the rest.
      ULONG retry = 0;
      char empty[] = "";
      const ULONG type = (arg & 1) ? USER_TYPE : ADMIN_TYPE;
      LPSTR pins[] = {type == USER_TYPE ? user_pin : admin_pin, empty, nullptr};
      checked(SKF_VerifyPIN(h, type, pins[(arg >> 1) % 3], null_arg ? nullptr : &retry));
      break;
    }
    case 8: {
      ULONG max = 0, left = 0;
      BOOL def = 0;
      checked(SKF_GetPINInfo(h, arg & 1, null_arg ? nullptr : &max, &left, &def));
      break;
    }
    case 9:
      with_output(arg, [&](BYTE* o, ULONG* l) { return SKF_EnumFiles(h, reinterpret_cast<LPSTR>(o), l); });
      break;
    case 10:
      with_output(arg, [&](BYTE* o, ULONG* l) {
        return SKF_ReadFile(h, null_arg ? nullptr : file_name, lc * 7u, len, o, l);
      });
      break;
    case 11:
      checked(SKF_WriteFile(h, file_name, arg, data, data_len));
      break;
    case 12: {
      HCONTAINER c = nullptr;
      r.keep(checked(SKF_OpenContainer(h, null_arg ? nullptr : con_name, &c)), c);
      break;
    }
    case 13:
      checked(SKF_CloseContainer(h));
      break;
    case 14: {
      ULONG type = 0;
      checked(SKF_GetContainerType(h, null_arg ? nullptr : &type));
      break;
    }
    case 15:
      with_output(arg, [&](BYTE* o, ULONG* l) { return SKF_EnumContainer(h, reinterpret_cast<LPSTR>(o), l); });
      break;
    case 16: {
      HANDLE hash = nullptr;
      r.keep(checked(SKF_DigestInit(h, hash_algs[arg % 4], nullptr, nullptr, 0, &hash)), hash);
      break;
    }
    case 17:
      checked(SKF_DigestUpdate(h, data, data_len));
      break;
    case 18:
      with_output(arg, [&](BYTE* o, ULONG* l) { return SKF_DigestFinal(h, o, l); });
      break;
    case 19:
      with_output(arg, [&](BYTE* o, ULONG* l) { return SKF_Digest(h, data, data_len, o, l); });
      break;
    case 20: {
      HANDLE key = nullptr;
      r.keep(checked(SKF_SetSymmKey(h, null_arg ? nullptr : r.data.data(), sym_algs[arg % 5], &key)), key);
      break;
    }
    case 21: {
      BLOCKCIPHERPARAM p{};
      p.IVLen = (arg & 2) ? 16 : 0;
      p.PaddingType = arg & 1;
      checked(SKF_EncryptInit(h, p));
      with_output(arg, [&](BYTE* o, ULONG* l) { return SKF_Encrypt(h, data, data_len, o, l); });
      break;
    }
    case 22: {
      BLOCKCIPHERPARAM p{};
      p.PaddingType = arg & 1;
      checked(SKF_DecryptInit(h, p));
      with_output(arg, [&](BYTE* o, ULONG* l) { return SKF_DecryptUpdate(h, data, data_len, o, l); });
      with_output(arg, [&](BYTE* o, ULONG* l) { return SKF_DecryptFinal(h, o, l); });
      break;
    }
    case 23: {
      BLOCKCIPHERPARAM p{};
      HANDLE mac = nullptr;
      r.keep(checked(SKF_MacInit(h, null_arg ? nullptr : &p, &mac)), mac);
      checked(SKF_MacUpdate(mac, data, data_len));
      with_output(arg, [&](BYTE* o, ULONG* l) { return SKF_MacFinal(mac, o, l); });
      break;
    }
    case 24:
      if (h != dev) checked(SKF_CloseHandle(h));
      break;
    case 25:
      with_output(arg, [&](BYTE* o, ULONG* l) { return SKF_ExportPublicKey(h, arg & 1, o, l); });
      break;
    case 26: {
      out_buffer out(sizeof(ECCSIGNATUREBLOB));
      out.check_guard(SKF_ECCSignData(h, data, data && data_len > 32 ? 32 : data_len,
                                      null_arg ? nullptr : reinterpret_cast<ECCSIGNATUREBLOB*>(out.data())));
      break;
    }
    default:
      with_output(arg, [&](BYTE* o, ULONG* l) { return SKF_Transmit(h, data, data_len, o, l); });
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  reader in(bytes, size);
  run r{in, {}};
  DEVHANDLE dev = nullptr;
  if (SKF_ConnectDev(token_name().data(), &dev) != SAR_OK) api_fuzz::fault();
  r.handles.push_back(dev);
  for (int i = 0; i < 32 && !in.done(); ++i) step(r, dev);
  // Disconnecting every device handle the input made releases the rest.
  for (HANDLE h : r.handles) SKF_DisConnectDev(h);
  return 0;
}
