// Interactive signing: RSA and SM2 signatures that the token completes only
// after the user confirms on the token. The library starts the operation
// and repeats the signing command once a second while the token answers
// "pending" (0x6F01), at most time-out + 5 times; the cancel functions end
// a pending operation.
//
// The API lock is taken once per attempt, not for the whole wait, and it is
// free during the pauses, so other callers (a cancel from another thread
// among them) reach the token between two attempts.
#include <cstring>
#include <vector>

#include "api/api_util.h"
#include "api/asym.h"
#include "api/export.h"
#include "core/clock.h"

namespace skf {

namespace {

constexpr command_def cmd_rsa_sign_interactive{"RSASignInteractive", case4_ext, 0xC0, 0xA0};
constexpr command_def cmd_rsa_sign_interactive_cancel{"RSASignInteractiveCancel", case1, 0xC0,
                                                      0xA0};
constexpr command_def cmd_ecc_sign_interactive{"ECCSignDataInteractive", case3_ext, 0xC0, 0xA2,
                                               0x02};
constexpr command_def cmd_ecc_sign_interactive_cancel{"ECCSignDataInteractiveCancel", case1, 0xC0,
                                                      0xA2, 0x02};

constexpr uint32_t sw_pending = 0x6F01;
constexpr size_t rsa_reply_room = 1024;
constexpr size_t ecc_reply_room = 256;
constexpr uint32_t poll_interval_ms = 1000;
// The longest wait a caller can ask for, in seconds (one day). Above it the
// attempt count time-out + 5 would come near the 32-bit range (and wrap into
// a short or endless wait); such values are refused.
constexpr ULONG max_timeout = 86400;

// One interactive operation: the container, the parameters and the data of
// its signing command.
struct operation {
  HCONTAINER container;
  const command_def* sign;
  const command_def* cancel;
  int p1, p2;
  bool needs_login;
  size_t room;
};

// Resolves the container (and its login, where needed) under the lock the
// caller holds.
ULONG resolve(const operation& op, container_path* out) {
  *out = registry().find_container(op.container);
  if (!*out) return SAR_INVALIDHANDLEERR;
  if (op.needs_login && !out->app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
  return SAR_OK;
}

ULONG send_cancel(const operation& op) {
  container_path p;
  ULONG st = resolve(op, &p);
  if (st != SAR_OK) return st;
  command_call c;
  c.p1 = op.p1;
  c.p2 = op.p2;
  return status_of(run_command(p.dev->device, *op.cancel, c));
}

// Starts the operation and polls; the signature goes into *sig.
ULONG run_interactive(const operation& op, const BYTE* data, ULONG len, ULONG timeout,
                      std::vector<uint8_t>* sig) {
  if (timeout > max_timeout) return SAR_INVALIDPARAMERR;
  {
    SKF_API_FRAME();
    container_path p;
    ULONG st = resolve(op, &p);
    if (st != SAR_OK) return st;
    (void)send_cancel(op);  // clears what an earlier call may have left pending
  }
  const uint64_t attempts = uint64_t{timeout} + 5;
  for (uint64_t i = 0; i < attempts; ++i) {
    {
      SKF_API_FRAME();
      container_path p;
      ULONG st = resolve(op, &p);
      if (st != SAR_OK) return st;
      std::vector<uint8_t> cmd;
      put_be16(cmd, timeout & 0xFFFF);
      put_ids(cmd, p.app->app_id, p.cont->container_id);
      if (len > 0) cmd.insert(cmd.end(), data, data + len);
      sig->assign(op.room, 0);
      size_t got = 0;
      command_call c = call_with_reply(cmd, sig->data(), sig->size(), &got);
      c.p1 = op.p1;
      c.p2 = op.p2;
      cmd_result r = run_command(p.dev->device, *op.sign, c);
      if (r == cmd_ok) {
        sig->resize(got);
        return SAR_OK;
      }
      if (r != cmd_status || state().last_status_word != sw_pending) return status_of(r);
    }
    if (i + 1 < attempts) pause_ms(poll_interval_ms);
  }
  return status_for_word(sw_pending);
}

operation rsa_operation(HCONTAINER h, BYTE flag, ULONG hash_alg) {
  return {h,
          &cmd_rsa_sign_interactive,
          &cmd_rsa_sign_interactive_cancel,
          flag,
          token_hash_code(hash_alg),
          true,
          rsa_reply_room};
}

operation ecc_operation(HCONTAINER h, BYTE flag) {
  return {h,
          &cmd_ecc_sign_interactive,
          &cmd_ecc_sign_interactive_cancel,
          -1,
          flag,
          false,
          ecc_reply_room};
}

}  // namespace

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_RSASignDataInteractive(HCONTAINER hContainer, BYTE bSignFlag,
                                                    ULONG ulHashAlg, BYTE* pbData, ULONG ulDataLen,
                                                    ULONG ulTimeout, BYTE* pbSignature,
                                                    ULONG* pulSignLen) {
  return api_call_without_lock([&]() -> ULONG {
    if ((pbData == nullptr && ulDataLen > 0) || pulSignLen == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> sig;
    ULONG st = run_interactive(rsa_operation(hContainer, bSignFlag, ulHashAlg), pbData, ulDataLen,
                               ulTimeout, &sig);
    if (st != SAR_OK) return st;
    return put_output(sig.data(), sig.size(), pbSignature, pulSignLen);
  });
}

SKF_EXPORT ULONG SKF_API SKF_RSASignDataInteractiveCancel(HCONTAINER hContainer, BYTE bSignFlag,
                                                          ULONG ulHashAlg) {
  return api_call(
      [&]() -> ULONG { return send_cancel(rsa_operation(hContainer, bSignFlag, ulHashAlg)); });
}

SKF_EXPORT ULONG SKF_API SKF_ECCSignDataInteractive(HCONTAINER hContainer, BYTE bSignFlag,
                                                    ULONG ulTimeout, BYTE* pbData, ULONG ulDataLen,
                                                    ECCSIGNATUREBLOB* pSignature) {
  return api_call_without_lock([&]() -> ULONG {
    {
      SKF_API_FRAME();
      if (!registry().find_container(hContainer)) return SAR_INVALIDHANDLEERR;
    }
    if (ulDataLen != 32) return SAR_INDATALENERR;
    if (pbData == nullptr || pSignature == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> sig;
    ULONG st =
        run_interactive(ecc_operation(hContainer, bSignFlag), pbData, ulDataLen, ulTimeout, &sig);
    if (st != SAR_OK) return st;
    if (sig.size() < 68) return SAR_FAIL;
    memcpy(pSignature->r + 32, sig.data() + 4, 32);
    memcpy(pSignature->s + 32, sig.data() + 36, 32);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_ECCSignDataInteractiveCancel(HCONTAINER hContainer, BYTE bSignFlag) {
  return api_call([&]() -> ULONG { return send_cancel(ecc_operation(hContainer, bSignFlag)); });
}
