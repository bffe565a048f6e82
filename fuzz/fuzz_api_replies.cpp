// Exported functions against a hostile token: a scripted device plays back
// replies cut from the fuzzer's input while a sequence of exported calls
// runs against it (connect, device information, random, raw commands, PIN
// login and information, application, container and file lists, file
// reads and writes, certificate and public-key export, signing, digests,
// symmetric keys, cipher streams and MACs). After every call the status is
// one the interface defines and no byte of the caller's memory past what
// the call reported was written.
//
// Input layout:
//   byte 0     the application's login state (bit 0)
//   then       steps, each:
//     byte     the call
//     byte     the room of the caller's output buffer (see room_of; 0xFF
//              passes a null buffer: a size query)
//     byte     a call argument (PIN type, sign flag, algorithm choice,
//              handle choice, read size)
//     byte     the number of replies queued for the call (modulo 6)
//     replies  a kind byte (0-3: data then 90 00; 4-5: raw bytes, the
//              status word being their last two; 6: the send fails; 7: the
//              reply is not received), a 2-byte length (modulo 4100) and
//              that many bytes, missing ones zero
// Replies a call leaves unused are dropped; with none left the token
// answers 6F 00.
#include <string>
#include <vector>

#include "api_fuzz.h"
#include "virtual_clock.h"
#include "support/api_rig.h"

namespace {

using api_fuzz::checked;
using api_fuzz::out_buffer;
using api_fuzz::reader;
using skf::test::scripted_reply;

constexpr size_t null_room = 0xFF;
constexpr int max_steps = 24;

void queue_replies(reader& in, skf::test::scripted_device& dev) {
  dev.replies.clear();
  const int n = in.u8() % 6;
  for (int i = 0; i < n; ++i) {
    const uint8_t kind = in.u8() % 8;
    const size_t len = in.u16() % 4100;
    std::vector<uint8_t> bytes = in.bytes(len);
    if (kind < 4) {
      dev.replies.push_back(scripted_reply::ok(std::move(bytes)));
    } else if (kind < 6) {
      dev.replies.push_back(scripted_reply::raw(std::move(bytes)));
    } else if (kind == 6) {
      dev.replies.push_back(scripted_reply::send_failure());
    } else {
      dev.replies.push_back(scripted_reply::receive_failure());
    }
  }
}

// A call with a variable-length output: the buffer or a size query.
template <typename F>
void with_output(uint8_t room_choice, F&& call) {
  if (room_choice == null_room) {
    ULONG len = 0x5A5A5A5A;
    checked(call(static_cast<BYTE*>(nullptr), &len));
    return;
  }
  out_buffer out(api_fuzz::room_of(room_choice));
  ULONG len = out.room();
  ULONG st = call(out.data(), &len);
  out.check(st, len);
}

struct session {
  skf::test::api_rig& rig;
  std::vector<HANDLE> handles;  // every handle the run was given, closed or not

  HANDLE pick(uint8_t choice) const {
    if (handles.empty() || choice == 0xFF) return nullptr;
    return handles[choice % handles.size()];
  }
  void keep(ULONG st, HANDLE h) {
    if (st == SAR_OK && h != nullptr) handles.push_back(h);
  }
};

const ULONG hash_algs[] = {SGD_SM3, SGD_SHA1, SGD_SHA256, 0x77};
const ULONG sym_algs[] = {SGD_SM4_ECB, SGD_SM4_CBC, SGD_SM1_ECB, SGD_SSF33_CBC, SGD_SM4_MAC};

void step(reader& in, session& s) {
  const uint8_t op = in.u8();
  const uint8_t room = in.u8();
  const uint8_t arg = in.u8();
  queue_replies(in, *s.rig.dev);
  DEVHANDLE dev = s.rig.h;
  HAPPLICATION app = s.pick(arg);
  HCONTAINER con = s.pick(static_cast<uint8_t>(arg >> 1));
  HANDLE any = s.pick(static_cast<uint8_t>(arg >> 2));
  char app_name[] = "APP";
  char con_name[] = "CON";
  char file_name[] = "data";
  char pin[] = "12345678";
  BYTE data[32];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<BYTE>(i * 13 + arg);

  switch (op % 26) {
    case 0: {
      std::string name = s.rig.dev->path();
      DEVHANDLE h = nullptr;
      ULONG st = checked(SKF_ConnectDev(name.data(), &h));
      if (st == SAR_OK) checked(SKF_DisConnectDev(h));
      break;
    }
    case 1: {
      out_buffer out(sizeof(DEVINFO));
      out.check_guard(SKF_GetDevInfo(dev, reinterpret_cast<DEVINFO*>(out.data())));
      break;
    }
    case 2: {
      out_buffer out(api_fuzz::room_of(room));
      out.check(SKF_GenRandom(dev, out.data(), out.room()), out.room());
      break;
    }
    case 3: {
      BYTE cmd[] = {0x00, 0x84, 0x00, 0x00, arg};
      with_output(room, [&](BYTE* o, ULONG* l) { return SKF_Transmit(dev, cmd, sizeof cmd, o, l); });
      break;
    }
    case 4: {
      ULONG retry = 0;
      checked(SKF_VerifyPIN(app, arg & 1, pin, &retry));
      break;
    }
    case 5: {
      ULONG max = 0, left = 0;
      BOOL def = 0;
      checked(SKF_GetPINInfo(app, arg & 1, &max, &left, &def));
      break;
    }
    case 6:
      with_output(room, [&](BYTE* o, ULONG* l) {
        return SKF_EnumApplication(dev, reinterpret_cast<LPSTR>(o), l);
      });
      break;
    case 7: {
      HAPPLICATION h = nullptr;
      s.keep(checked(SKF_OpenApplication(dev, app_name, &h)), h);
      break;
    }
    case 8:
      with_output(room, [&](BYTE* o, ULONG* l) {
        return SKF_EnumContainer(app, reinterpret_cast<LPSTR>(o), l);
      });
      break;
    case 9: {
      HCONTAINER h = nullptr;
      s.keep(checked(SKF_OpenContainer(app, con_name, &h)), h);
      break;
    }
    case 10: {
      ULONG type = 0;
      checked(SKF_GetContainerType(con, &type));
      break;
    }
    case 11:
      with_output(room, [&](BYTE* o, ULONG* l) {
        return SKF_EnumFiles(app, reinterpret_cast<LPSTR>(o), l);
      });
      break;
    case 12: {
      out_buffer out(sizeof(FILEATTRIBUTE));
      out.check_guard(SKF_GetFileInfo(app, file_name, reinterpret_cast<FILEATTRIBUTE*>(out.data())));
      break;
    }
    case 13: {
      const ULONG offset = (arg & 0xF0) * 16u;
      const ULONG size = api_fuzz::room_of(static_cast<uint8_t>(arg & 0x0F));
      with_output(room, [&](BYTE* o, ULONG* l) { return SKF_ReadFile(app, file_name, offset, size, o, l); });
      break;
    }
    case 14:
      checked(SKF_WriteFile(app, file_name, arg, data, sizeof data));
      break;
    case 15:
      with_output(room, [&](BYTE* o, ULONG* l) { return SKF_ExportCertificate(con, arg & 1, o, l); });
      break;
    case 16:
      with_output(room, [&](BYTE* o, ULONG* l) { return SKF_ExportPublicKey(con, arg & 1, o, l); });
      break;
    case 17:
      with_output(room, [&](BYTE* o, ULONG* l) { return SKF_RSASignData(con, data, 20 + (arg & 12), o, l); });
      break;
    case 18: {
      out_buffer out(sizeof(ECCSIGNATUREBLOB));
      out.check_guard(SKF_ECCSignData(con, data, 32, reinterpret_cast<ECCSIGNATUREBLOB*>(out.data())));
      break;
    }
    case 19: {
      HANDLE h = nullptr;
      s.keep(checked(SKF_DigestInit(dev, hash_algs[arg % 4], nullptr, nullptr, 0, &h)), h);
      break;
    }
    case 20:
      with_output(room, [&](BYTE* o, ULONG* l) { return SKF_Digest(any, data, arg % 33, o, l); });
      break;
    case 21:
      checked(SKF_DigestUpdate(any, data, arg % 33));
      with_output(room, [&](BYTE* o, ULONG* l) { return SKF_DigestFinal(any, o, l); });
      break;
    case 22: {
      HANDLE h = nullptr;
      s.keep(checked(SKF_SetSymmKey(dev, data, sym_algs[arg % 5], &h)), h);
      break;
    }
    case 23: {
      BLOCKCIPHERPARAM p{};
      p.IVLen = arg & 16;
      p.PaddingType = arg & 1;
      if (arg & 2) {
        checked(SKF_EncryptInit(any, p));
        with_output(room, [&](BYTE* o, ULONG* l) { return SKF_Encrypt(any, data, arg % 33, o, l); });
      } else {
        checked(SKF_DecryptInit(any, p));
        with_output(room, [&](BYTE* o, ULONG* l) { return SKF_Decrypt(any, data, arg % 33, o, l); });
      }
      break;
    }
    case 24: {
      BLOCKCIPHERPARAM p{};
      p.IVLen = arg & 16;
      HANDLE mac = nullptr;
      s.keep(checked(SKF_MacInit(any, &p, &mac)), mac);
      with_output(room, [&](BYTE* o, ULONG* l) { return SKF_Mac(mac, data, arg % 33, o, l); });
      break;
    }
    default: {
      BLOCKCIPHERPARAM p{};
      p.PaddingType = arg & 1;
      checked(SKF_EncryptInit(any, p));
      with_output(room, [&](BYTE* o, ULONG* l) { return SKF_EncryptUpdate(any, data, arg % 33, o, l); });
      with_output(room, [&](BYTE* o, ULONG* l) { return SKF_EncryptFinal(any, o, l); });
      if (arg & 0x80) checked(SKF_CloseHandle(any));
      break;
    }
  }
  s.rig.dev->replies.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader in(data, size);
  skf::test::api_rig rig;
  session s{rig, {}};
  const uint8_t flags = in.u8();
  HAPPLICATION app = rig.app(0x1234, "APP", flags & 1);
  s.handles.push_back(app);
  s.handles.push_back(rig.container(app, 0x0101, "CON"));
  for (int i = 0; i < max_steps && !in.done(); ++i) step(in, s);
  return 0;
}
