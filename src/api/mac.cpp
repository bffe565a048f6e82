// MACs computed on the token with a session key. The token pads and chains;
// the library feeds it the data in pieces of the maximum command data length
// and reads the MAC.
#include <cstring>
#include <vector>

#include "api/api_util.h"
#include "api/export.h"
#include "api/session_key.h"

namespace skf {

namespace {

constexpr command_def cmd_mac_init{"MacInit", case3_ext, 0x80, 0xBC, 0x00, 0x00};
constexpr command_def cmd_mac_update{"MacUpdate", case3_ext, 0x80, 0xC0, 0x00, 0x00};
constexpr command_def cmd_mac_final{"MacFinal", case4_ext, 0x80, 0xC2, 0x00, 0x00, 16};

constexpr size_t mac_room = 512;
constexpr size_t piece_header = 6;
// "Wrong length, 4 bytes available": the token's MAC is 4 bytes long.
constexpr uint32_t sw_mac_is_4 = 0x6C04;

std::vector<uint8_t> slot_header(const mac_path& m) {
  std::vector<uint8_t> data;
  put_key_ids(data, m.app->app_id, m.cont->container_id, m.mac->key_id);
  return data;
}

ULONG mac_update(const mac_path& m, const BYTE* data, ULONG n) {
  const size_t piece = channel().max_data_for(m.dev->device, piece_header);
  return status_of(for_each_piece(n, piece, [&](size_t at, size_t len, bool) {
    std::vector<uint8_t> cmd = slot_header(m);
    cmd.insert(cmd.end(), data + at, data + at + len);
    return run_command(m.dev->device, cmd_mac_update, cmd);
  }));
}

// "MacFinal" with Le 16; a token that has only 4 bytes says so with 0x6C04
// and is asked once more with Le 4.
ULONG mac_final(const mac_path& m, std::vector<uint8_t>* mac) {
  std::vector<uint8_t> data = slot_header(m);
  mac->assign(mac_room, 0);
  size_t got = 0;
  command_call c;
  c.data = data.data();
  c.data_length = data.size();
  c.out = mac->data();
  c.room = mac->size();
  c.out_length = &got;
  c.also_ok = sw_mac_is_4;
  cmd_result r = run_command(m.dev->device, cmd_mac_final, c);
  if (r == cmd_ok && state().last_status_word == sw_mac_is_4) {
    c.also_ok = 0;
    c.le = 4;
    got = 0;
    r = run_command(m.dev->device, cmd_mac_final, c);
  }
  if (r != cmd_ok) return status_of(r);
  // The MAC is of the length asked for (the block cipher's 16 bytes, or the
  // 4 the token announced); any other reply, an empty one too, is no MAC.
  if (got != static_cast<size_t>(c.le > 0 ? c.le : cmd_mac_final.le)) return SAR_FAIL;
  mac->resize(got);
  return SAR_OK;
}

// Runs the final exchange and copies the MAC (a null `out` asks for its
// length). The room is asked for before
// anything is sent: the token's MAC context ends with the final exchange, so
// a MAC that did not fit could never be read again.
ULONG finish(const mac_path& m, const BYTE* data, ULONG n, BYTE* out, ULONG* out_len) {
  if (auto st = reserve_output(gm_sc_mac::mac_length, out, out_len)) return *st;
  ULONG r = mac_update(m, data, n);
  if (r != SAR_OK) return r;
  std::vector<uint8_t> mac;
  r = mac_final(m, &mac);
  if (r != SAR_OK) return r;
  return put_output(mac.data(), mac.size(), out, out_len);
}

}  // namespace

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
  return api_call([&]() -> ULONG {
    key_path k = registry().find_key(hKey);
    if (!k) return SAR_INVALIDHANDLEERR;
    if (pMacParam == nullptr || phMac == nullptr) return SAR_INVALIDPARAMERR;
    BLOCKCIPHERPARAM p;
    memcpy(&p, pMacParam, sizeof p);
    // The IV field holds 32 bytes; a longer IV would be read past it.
    if (p.IVLen > sizeof p.IV) return SAR_INVALIDPARAMERR;
    cmd_result r = run_command(k.dev->device, cmd_mac_init, stream_init_data(k, p));
    if (r != cmd_ok) return status_of(r);
    gm_sc_mac* mac = k.cont->add_mac(k.key->key_id, static_cast<int32_t>(k.key->alg_id));
    *phMac = handle_from_value(mac->handle_value);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                                 ULONG* pulMacLen) {
  return api_call([&]() -> ULONG {
    mac_path m = registry().find_mac(hMac);
    if (!m) return SAR_INVALIDHANDLEERR;
    if (pulMacLen == nullptr || (pbData == nullptr && ulDataLen > 0)) return SAR_INVALIDPARAMERR;
    return finish(m, pbData, ulDataLen, pbMacData, pulMacLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
  return api_call([&]() -> ULONG {
    mac_path m = registry().find_mac(hMac);
    if (!m) return SAR_INVALIDHANDLEERR;
    if (pbData == nullptr && ulDataLen > 0) return SAR_INVALIDPARAMERR;
    return mac_update(m, pbData, ulDataLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
  return api_call([&]() -> ULONG {
    mac_path m = registry().find_mac(hMac);
    if (!m) return SAR_INVALIDHANDLEERR;
    if (pulMacDataLen == nullptr) return SAR_INVALIDPARAMERR;
    return finish(m, nullptr, 0, pbMacData, pulMacDataLen);
  });
}
