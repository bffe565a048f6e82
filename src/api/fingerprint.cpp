// Fingerprints on tokens with a sensor: record set-up, enrolment in steps,
// verification (plain, bound to a container, among several fingers), test
// and query captures, descriptors, information, unblock, enable, deletion
// and cancellation; and the fingerprint login of SKF_VerifyPIN.
//
// While the token waits for a finger it answers "not ready" (0x6F0D). The
// start functions (the Init ones) ask again every 300 ms with the API lock
// held; the verify and enrol functions return SKF_SAR_PENDING and leave
// the repeating to the caller. Every wait ends after the wait limit with
// SAR_TIMEOUTERR, so a token that never gets ready cannot hold a process.
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "api/api_util.h"
#include "api/app_internal.h"
#include "api/export.h"
#include "api/fingerprint.h"
#include "core/clock.h"

namespace skf {

namespace {

// Builds the fingerprint commands from an application's ID and the caller's values, and turns the
// token's status words into results. Most exported functions pass through with_app, which resolves
// the handle, and then through send, directly or by way of a helper. A capture takes two phases of
// the same command: start_and_poll sends it with P1 = 1 until the token accepts, then the caller
// repeats the run form with P1 = 0 and the same data. fingerprint_login drives that sequence
// itself, sharing one wait limit and one cancel flag with the rest of the process.
constexpr command_def cmd_create_record{"CreateFingerPrintRecord", case3_ext, 0xC0, 0xB0};
constexpr command_def cmd_enroll{"EnrollFingerPrint", case4_ext, 0xC0, 0xB1};
constexpr command_def cmd_verify{"VerifyFingerPrint", case4_ext, 0xC0, 0xB2};
constexpr command_def cmd_delete{"DeleteFingerPrint", case3_ext, 0xC0, 0xB3};
constexpr command_def cmd_get_info{"GetFingerPrintInfo", case4_ext, 0xC0, 0xB4, 0x00};
constexpr command_def cmd_get_descriptor{"GetFingerDescriptor", case4_ext, 0xC0, 0xB4};
constexpr command_def cmd_set_formation{"SetFingerPrintFormation", case4_ext, 0xC0, 0xB5, 0x04};
constexpr command_def cmd_clean{"CleanFingerPrint", case1, 0xC0, 0xB5, 0x00, 0x00};
constexpr command_def cmd_unblock{"UnblockFingerPrint", case3_ext, 0xC0, 0xB5, 0x01};
constexpr command_def cmd_enable_disable{"EnableDisableFingerPrintCFG", case3_ext, 0xC0, 0xB5};
constexpr command_def cmd_cancel{"EnrollVerifyCancel", case1, 0xC0, 0xBC, 0x00, 0x00};
constexpr command_def cmd_verify_any_of{"VerifyFingerPrintEx1", case4_ext, 0xC0, 0xBE};
constexpr command_def cmd_verify_container{"VerifyFingerPrintEx2", case4_ext, 0xC0, 0xBF};

// These go into P1 of the enrol and verify commands and separate starting a capture from asking
// for its outcome.
constexpr int p1_start = 1;
constexpr int p1_run = 0;
// The mode is the byte after the application ID in the plain verify command, so one instruction
// serves verification, test and query.
constexpr uint8_t mode_verify = 0, mode_test = 1, mode_query = 2;
constexpr uint32_t sw_not_ready = 0x6F0D;
// The mask leaves out bits 4 to 7, where the step number sits: 0x6F38 & 0x6F0F is 0x6F08, a step
// answer with step 3. The "not ready" word 0x6F0D stays 0x6F0D under the mask and is not taken for
// a step.
constexpr uint32_t sw_step_mask = 0x6F0F, sw_step = 0x6F08;
constexpr uint32_t start_retry_ms = 300;
constexpr uint32_t login_poll_ms = 200;
// "VerifyFingerPrintEx1" holds the application ID, a count byte and one
// byte per finger in a 128-byte buffer.
constexpr ULONG max_finger_values = 125;
constexpr size_t descriptor_size = 16;
// One result byte, 16 descriptor bytes, a 2-byte container ID and one value byte make 20. The
// descriptor reply below lacks the result byte and so has 19.
constexpr size_t query_reply_size = 20;
constexpr size_t descriptor_reply_size = 19;
constexpr size_t info_head = 4;
constexpr size_t info_data_room = 512;
// Container names go to caller buffers of 64 bytes, with their terminator.
constexpr size_t name_output_room = 63;

// One flag for the whole process, not one per application. It is atomic because a cancel may come
// from another thread while a login is polling.
std::atomic<uint32_t> cancel_flag{0};
std::atomic<uint64_t> wait_limit_ms{default_finger_wait_limit_ms};

// Types and values travel as one byte, so higher bits are dropped without an error: 0x101 is sent
// as 0x01.
uint8_t low_byte(ULONG v) { return static_cast<uint8_t>(v & 0xFF); }

// The ID comes first, big-endian, then the extra bytes: application 0x0010 with the extra byte 5
// gives 00 10 05.
std::vector<uint8_t> app_data(const app_path& a, std::initializer_list<uint8_t> extra = {}) {
  std::vector<uint8_t> d;
  d.reserve(2 + extra.size());
  put_be16(d, static_cast<uint32_t>(a.app->app_id));
  for (uint8_t b : extra) d.push_back(b);
  return d;
}

// One command with the application's data; the reply (if any) into `reply`.
cmd_result send(const app_path& a, const command_def& def, int p1, int p2, const std::vector<uint8_t>& data,
         std::vector<uint8_t>* reply = nullptr, size_t min_reply = 0) {
  size_t got = 0;
  command_call c;
  // Callers pass -1, which is no byte value, where the command definition itself carries the
  // parameter.
  c.p1 = p1;
  c.p2 = p2;
  c.data = data.data();
  c.data_length = data.size();
  if (reply != nullptr) {
    // The buffer is opened to the full reply room first and cut to the received length afterwards.
    // On failure it is left empty, so callers must check the result before indexing; min_reply
    // guarantees the bytes they then read.
    reply->assign(channel_reply_room, 0);
    c.out = reply->data();
    c.room = reply->size();
    c.out_length = &got;
    c.min_reply = min_reply;
  }
  auto r = run_command(a.dev->device, def, c);
  if (reply != nullptr) reply->resize(r == cmd_ok ? got : 0);
  return r;
}

// Sends a start command until the token stops answering "not ready".
ULONG start_and_poll(const app_path& a, const command_def& def, ULONG type,
                     const std::vector<uint8_t>& data) {
  const uint64_t started = now_ms();
  for (;;) {
    std::vector<uint8_t> reply;
    auto r = send(a, def, p1_start, low_byte(type), data, &reply);
    if (r == cmd_ok) return SAR_OK;
    // The status word is consulted only for cmd_status, since another kind of failure need not
    // have set it. Anything other than "not ready" ends the wait at once.
    if (r != cmd_status || state().last_status_word != sw_not_ready) return status_of(r);
    // The limit is tested after an attempt, so at least one command goes out even with a limit of
    // 0. The wait can overrun by a pause: with a limit of 1000 ms and instant replies, attempts
    // fall at 0, 300, 600, 900 and 1200 ms, and the last one times out.
    if (now_ms() - started >= wait_limit_ms.load()) return SAR_TIMEOUTERR;
    pause_ms(start_retry_ms);
  }
}

// A verification capture: success logs the application in.
ULONG verify_run(const app_path& a, const command_def& def, ULONG type,
                 const std::vector<uint8_t>& data, ULONG* result, ULONG* retry_count) {
  if (result == nullptr || retry_count == nullptr) return SAR_INVALIDPARAMERR;
  std::vector<uint8_t> reply;
  auto r = send(a, def, p1_run, low_byte(type), data, &reply, 1);
  if (r == cmd_ok) {
    // The login state follows the command's success alone; the result byte is passed to the caller
    // without being judged here.
    a.app->set_logged_in(1);
    *result = reply[0];
    return SAR_OK;
  }
  const uint32_t sw = state().last_status_word;
  // The low four bits of 0x63Cx are the tries left: 0x63C2 gives 2 and SAR_PIN_INCORRECT, 0x63C0
  // gives 0 and SAR_PIN_LOCKED. *retry_count is written in this case only, *result only on
  // success.
  if (r == cmd_status && (sw & 0xFFF0) == 0x63C0) {
    *retry_count = sw & 0x0F;
    return *retry_count > 0 ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
  }
  return status_of(r);
}

// The data of the multi-finger commands: app ID, then the count and the low
// byte of each value when there are any.
ULONG fingers_data(const app_path& a, ULONG count, const ULONG* values, std::vector<uint8_t>* d) {
  if (count > max_finger_values || (count > 0 && values == nullptr)) return SAR_INVALIDPARAMERR;
  *d = app_data(a);
  // With no values the count byte is left out too, so the data is just the application ID. For
  // application 0x0010 and the values 1 and 3 it is 00 10 02 01 03.
  if (count > 0) {
    d->push_back(static_cast<uint8_t>(count));
    for (ULONG i = 0; i < count; ++i) d->push_back(low_byte(values[i]));
  }
  return SAR_OK;
}

// The data of the container-bound commands: app ID, container ID, value.
ULONG container_data(const app_path& a, const char* name, ULONG value, std::vector<uint8_t>* d) {
  if (name == nullptr) return SAR_INVALIDPARAMERR;
  // The ID comes from the application's own container records, so an unknown name is refused
  // before any fingerprint command is sent.
  gm_sc_cont* c = a.app->find_container_by_name(name);
  if (c == nullptr) return SAR_INVALIDHANDLEERR;
  *d = app_data(a);
  put_be16(*d, static_cast<uint32_t>(c->container_id));
  d->push_back(low_byte(value));
  return SAR_OK;
}

// The name of a container ID into a caller's 64-byte output, terminated.
// ID 0 names no container: an empty name.
ULONG container_name_out(const app_path& a, uint32_t container_id, char* out) {
  // Ending the string first means that a failure further down leaves an empty name and not old
  // buffer content.
  out[0] = '\0';
  if (container_id == 0) return SAR_OK;
  uint8_t name[name_output_room] = {};
  size_t got = 0;
  auto r = get_container_name(a.dev->device, static_cast<uint32_t>(a.app->app_id), container_id,
                              name, sizeof name, &got);
  if (r != cmd_ok) return status_of(r);
  // The reported length is checked before it is used for copying. The longest accepted name, 63
  // bytes, plus the terminator fills the 64-byte output exactly.
  if (got > sizeof name) return SAR_BUFFER_TOO_SMALL;
  memcpy(out, name, got);
  out[got] = '\0';
  return SAR_OK;
}

// Exported functions on an application handle: resolve it, then the body.
template <typename F>
ULONG with_app(HAPPLICATION h, F&& body) {
  // The handle is resolved inside api_call, so lookup and body run under the same protection. A
  // body may call another exported function, so api_call must stay usable when nested.
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(h);
    if (!a) return SAR_INVALIDHANDLEERR;
    return body(a);
  });
}

// For commands whose answer is only a status: no reply buffer is passed to send.
ULONG simple(const app_path& a, const command_def& def, int p1, int p2,
             const std::vector<uint8_t>& data) {
  auto r = send(a, def, p1, p2, data);
  return r == cmd_ok ? SAR_OK : status_of(r);
}

}  // namespace

// The limit is read afresh at each check, so a new value also applies to a wait already in
// progress.
void set_finger_wait_limit_ms(uint64_t ms) { wait_limit_ms = ms; }

ULONG fingerprint_login(HAPPLICATION app, ULONG pin_type, ULONG* retry_count) {
  // Clears a cancellation left from before, which would otherwise end this login at its first
  // pending answer.
  cancel_flag = 0;
  ULONG info[4] = {};
  uint8_t descriptor[128];
  auto tries_left = [&]() -> ULONG {
    // SKF_GetFingerInfo overwrites the length with the size of its data, so the room is set anew
    // for each query.
    ULONG room = sizeof descriptor;
    return SKF_GetFingerInfo(app, pin_type, &info[0], &info[1], &info[2], &info[3], descriptor,
                             &room);
  };
  ULONG s = tries_left();
  if (s != SAR_OK) return s;
  // info[3] is used as the number of tries left; with none, no capture is started.
  if (info[3] == 0) return SAR_PIN_LOCKED;
  s = SKF_VerifyFingerInit(app, pin_type);
  if (s != SAR_OK) return s;
  // The clock starts after the start phase, which has its own wait under the same limit. The two
  // together can therefore take about twice the limit.
  const uint64_t started = now_ms();
  ULONG result = 0, retry = 0;
  for (s = SKF_SAR_PENDING; s == SKF_SAR_PENDING;) {
    s = SKF_VerifyFinger(app, pin_type, &result, &retry);
    if (s != SKF_SAR_PENDING) break;
    pause_ms(login_poll_ms);
    // The flag is looked at only between attempts, so a cancellation takes effect after the
    // current pause. *retry_count is not written on this path, nor on a timeout.
    if (cancel_flag.load() != 0) return SKF_SAR_CANCELLED;
    if (now_ms() - started >= wait_limit_ms.load()) {
      // The token's verification must not stay open behind the caller.
      SKF_CancelEnrollFinger(app);
      return SAR_TIMEOUTERR;
    }
  }
  if (s == SAR_OK) return SAR_OK;
  // Any other failure leads to a second query, and the caller's count comes from that rather than
  // from `retry`. If no try is left, the status becomes SAR_PIN_LOCKED whatever the verification
  // returned.
  ULONG again = tries_left();
  if (again != SAR_OK) return again;
  *retry_count = info[3];
  return info[3] == 0 ? SAR_PIN_LOCKED : s;
}

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_InitializeFingerEx(HAPPLICATION hApplication, ULONG ulP1, ULONG ulP2,
                                                ULONG ulValue1, ULONG ulValue2, ULONG ulValue3,
                                                ULONG ulValue4) {
  return with_app(hApplication, [&](const app_path& a) {
    // P1 and P2 come straight from the caller, and the data is the application ID followed by the
    // four values, one byte each: 6 bytes in all.
    return simple(a, cmd_create_record, low_byte(ulP1), low_byte(ulP2),
                  app_data(a, {low_byte(ulValue1), low_byte(ulValue2), low_byte(ulValue3),
                               low_byte(ulValue4)}));
  });
}

SKF_EXPORT ULONG SKF_API SKF_InitializeFinger(HAPPLICATION hApplication, ULONG ulValue1,
                                              ULONG ulValue2, ULONG ulValue3, ULONG ulValue4) {
  return SKF_InitializeFingerEx(hApplication, 0, 0, ulValue1, ulValue2, ulValue3, ulValue4);
}

SKF_EXPORT ULONG SKF_API SKF_EnrollFingerInit(HAPPLICATION hApplication, ULONG ulType,
                                              ULONG ulValue) {
  return with_app(hApplication, [&](const app_path& a) {
    // SKF_EnrollFinger must then be called with the same type and value, since it sends the same
    // data with the run parameter.
    return start_and_poll(a, cmd_enroll, ulType, app_data(a, {low_byte(ulValue)}));
  });
}

// A step the token accepts without the value sent back in its first byte is
// a step of some other enrolment: SAR_FAIL.
SKF_EXPORT ULONG SKF_API SKF_EnrollFinger(HAPPLICATION hApplication, ULONG ulType, ULONG ulValue,
                                          ULONG* pulStepCount) {
  return with_app(hApplication, [&](const app_path& a) -> ULONG {
    if (pulStepCount == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> reply;
    auto r = send(a, cmd_enroll, p1_run, low_byte(ulType), app_data(a, {low_byte(ulValue)}), &reply, 1);
    // The comparison uses the low byte because only that was sent: a ulValue of 0x105 matches a
    // reply of 05.
    if (r == cmd_ok) return reply[0] == low_byte(ulValue) ? SAR_OK : SAR_FAIL;
    const uint32_t sw = state().last_status_word;
    // A step answer means that more captures are needed, so the caller calls again. 0x6F28 gives a
    // step count of 2; with other answers *pulStepCount is not written.
    if (r == cmd_status && (sw & sw_step_mask) == sw_step) {
      *pulStepCount = (sw >> 4) & 0x0F;
      return SKF_SAR_PENDING;
    }
    return status_of(r);
  });
}

SKF_EXPORT ULONG SKF_API SKF_CancelEnrollFinger(HAPPLICATION hApplication) {
  // One command ends both enrolment and verification. It carries no application ID, so the handle
  // serves only to find the device.
  return with_app(hApplication, [&](const app_path& a) { return simple(a, cmd_cancel, -1, -1, {}); });
}

SKF_EXPORT ULONG SKF_API SKF_CancelVerifyFinger(HAPPLICATION hApplication) {
  return api_call([&]() -> ULONG {
    // The result is ignored and the flag is set in any case, so a login polling in this process
    // stops even if the token refuses the command or the handle is unknown.
    SKF_CancelEnrollFinger(hApplication);
    cancel_flag = 1;
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_VerifyFingerInit(HAPPLICATION hApplication, ULONG ulType) {
  return with_app(hApplication, [&](const app_path& a) {
    // The data is the same as in SKF_VerifyFinger; only P1 tells the start from the run.
    return start_and_poll(a, cmd_verify, ulType, app_data(a, {mode_verify}));
  });
}

SKF_EXPORT ULONG SKF_API SKF_VerifyFinger(HAPPLICATION hApplication, ULONG ulType, ULONG* pulResult,
                                          ULONG* pulRetryCount) {
  return with_app(hApplication, [&](const app_path& a) {
    return verify_run(a, cmd_verify, ulType, app_data(a, {mode_verify}), pulResult, pulRetryCount);
  });
}

SKF_EXPORT ULONG SKF_API SKF_VerifyContainerFingerInit(HAPPLICATION hApplication, ULONG ulType,
                                                       LPSTR szContainerName, ULONG ulValue) {
  return with_app(hApplication, [&](const app_path& a) -> ULONG {
    std::vector<uint8_t> d;
    // The run function builds its data again from name and value, so both calls must be given the
    // same ones.
    if (ULONG s = container_data(a, szContainerName, ulValue, &d); s != SAR_OK) return s;
    return start_and_poll(a, cmd_verify_container, ulType, d);
  });
}

SKF_EXPORT ULONG SKF_API SKF_VerifyContainerFinger(HAPPLICATION hApplication, ULONG ulType,
                                                   LPSTR szContainerName, ULONG ulValue,
                                                   ULONG* pulResult, ULONG* pulRetryCount) {
  return with_app(hApplication, [&](const app_path& a) -> ULONG {
    std::vector<uint8_t> d;
    if (ULONG s = container_data(a, szContainerName, ulValue, &d); s != SAR_OK) return s;
    return verify_run(a, cmd_verify_container, ulType, d, pulResult, pulRetryCount);
  });
}

SKF_EXPORT ULONG SKF_API SKF_VerifyFingersInit(HAPPLICATION hApplication, ULONG ulType,
                                               ULONG ulCount, ULONG* pulValues) {
  return with_app(hApplication, [&](const app_path& a) -> ULONG {
    std::vector<uint8_t> d;
    if (ULONG s = fingers_data(a, ulCount, pulValues, &d); s != SAR_OK) return s;
    return start_and_poll(a, cmd_verify_any_of, ulType, d);
  });
}

SKF_EXPORT ULONG SKF_API SKF_VerifyFingers(HAPPLICATION hApplication, ULONG ulType, ULONG ulCount,
                                           ULONG* pulValues, ULONG* pulResult,
                                           ULONG* pulRetryCount) {
  return with_app(hApplication, [&](const app_path& a) -> ULONG {
    std::vector<uint8_t> d;
    if (ULONG s = fingers_data(a, ulCount, pulValues, &d); s != SAR_OK) return s;
    return verify_run(a, cmd_verify_any_of, ulType, d, pulResult, pulRetryCount);
  });
}

SKF_EXPORT ULONG SKF_API SKF_TestFinger(HAPPLICATION hApplication, ULONG ulType, ULONG* pulResult) {
  return with_app(hApplication, [&](const app_path& a) -> ULONG {
    if (pulResult == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> reply;
    // Goes through send and not verify_run, so a matching finger does not change the login state
    // and a mismatch gets no retry count.
    auto r = send(a, cmd_verify, p1_run, low_byte(ulType), app_data(a, {mode_test}), &reply, 1);
    if (r != cmd_ok) return status_of(r);
    *pulResult = reply[0];
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_QueryFinger(HAPPLICATION hApplication, ULONG ulType, ULONG* pulResult,
                                         BYTE* pbDescriptor, LPSTR szContainerName,
                                         ULONG* pulValue) {
  return with_app(hApplication, [&](const app_path& a) -> ULONG {
    if (pulResult == nullptr || pbDescriptor == nullptr || szContainerName == nullptr ||
        pulValue == nullptr)
      return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> reply;
    auto r = send(a, cmd_verify, p1_run, low_byte(ulType), app_data(a, {mode_query}), &reply,
                  query_reply_size);
    if (r != cmd_ok) return status_of(r);
    // Byte 0 is the result, bytes 1 to 16 the descriptor, 17 and 18 the container ID and 19 the
    // value; the minimum reply of 20 bytes covers them all.
    memcpy(pbDescriptor, reply.data() + 1, descriptor_size);
    // The name needs a further token command, which can fail. *pulResult and *pulValue are written
    // only after it succeeds, while the descriptor has already been copied.
    ULONG s = container_name_out(a, get_be16(reply.data() + 17), szContainerName);
    if (s != SAR_OK) return s;
    *pulResult = reply[0];
    *pulValue = reply[19];
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_DeleteFinger(HAPPLICATION hApplication, ULONG ulType, ULONG ulValue) {
  return with_app(hApplication, [&](const app_path& a) {
    // The value goes into P1 and the type into P2, the reverse of the order of the parameters.
    return simple(a, cmd_delete, low_byte(ulValue), low_byte(ulType), app_data(a));
  });
}

SKF_EXPORT ULONG SKF_API SKF_GetFingerDescriptor(HAPPLICATION hApplication, ULONG ulType,
                                                 ULONG ulValue, BYTE* pbDescriptor,
                                                 LPSTR szContainerName, ULONG* pulValue) {
  return with_app(hApplication, [&](const app_path& a) -> ULONG {
    if (pbDescriptor == nullptr || szContainerName == nullptr || pulValue == nullptr)
      return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> reply;
    // This shares its instruction byte with the information command, which has P1 = 0. Adding 1
    // keeps them apart: type 0 is sent as P1 = 1 and type 1 as P1 = 2.
    auto r = send(a, cmd_get_descriptor, low_byte(ulType + 1), low_byte(ulValue), app_data(a), &reply,
                  descriptor_reply_size);
    if (r != cmd_ok) return status_of(r);
    ULONG s = container_name_out(a, get_be16(reply.data() + 16), szContainerName);
    if (s != SAR_OK) return s;
    memcpy(pbDescriptor, reply.data(), descriptor_size);
    *pulValue = reply[18];
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_SetFingerDescriptor(HAPPLICATION hApplication, ULONG ulType,
                                                 ULONG ulValue1, BYTE* pbDescriptor,
                                                 LPSTR szContainerName, ULONG ulValue2) {
  return with_app(hApplication, [&](const app_path& a) -> ULONG {
    if (pbDescriptor == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> ids;
    if (ULONG s = container_data(a, szContainerName, ulValue2, &ids); s != SAR_OK) return s;
    // app ID, value1, descriptor, container ID, value2.
    std::vector<uint8_t> d = app_data(a, {low_byte(ulValue1)});
    d.insert(d.end(), pbDescriptor, pbDescriptor + descriptor_size);
    // `ids` begins with the application ID, which `d` already holds, so its first two bytes are
    // skipped. The total is 2 + 1 + 16 + 2 + 1 = 22 bytes.
    d.insert(d.end(), ids.begin() + 2, ids.end());
    return simple(a, cmd_set_formation, -1, low_byte(ulType), d);
  });
}

// Data beyond the 512 bytes the function holds is refused (SAR_FAIL), as is
// a reply shorter than 14 bytes.
SKF_EXPORT ULONG SKF_API SKF_GetFingerInfo(HAPPLICATION hApplication, ULONG ulType, ULONG* pulInfo0,
                                           ULONG* pulInfo1, ULONG* pulInfo2, ULONG* pulInfo3,
                                           BYTE* pbData, ULONG* pulDataLen) {
  return with_app(hApplication, [&](const app_path& a) -> ULONG {
    if (pulInfo0 == nullptr || pulInfo1 == nullptr || pulInfo2 == nullptr || pulInfo3 == nullptr ||
        pulDataLen == nullptr)
      return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> reply;
    auto r = send(a, cmd_get_info, -1, low_byte(ulType), app_data(a), &reply, 14);
    if (r != cmd_ok) return status_of(r);
    // The minimum reply of 14 bytes keeps this subtraction from wrapping; `n` is at least 10.
    const size_t n = reply.size() - info_head;
    if (n > info_data_room) return SAR_FAIL;
    // Applies even when pbData is null: a caller passing length 0 gets the needed size with
    // SAR_BUFFER_TOO_SMALL, and the four info values stay unwritten.
    if (*pulDataLen < n) {
      *pulDataLen = static_cast<ULONG>(n);
      return SAR_BUFFER_TOO_SMALL;
    }
    *pulInfo0 = reply[0];
    *pulInfo1 = reply[1];
    *pulInfo2 = reply[2];
    *pulInfo3 = reply[3];
    *pulDataLen = static_cast<ULONG>(n);
    if (pbData != nullptr) memcpy(pbData, reply.data() + info_head, n);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_CleanAllFingers(DEVHANDLE hDev) {
  return api_call([&]() -> ULONG {
    // Works on the device and not on one application, so it takes a device handle, bypasses
    // with_app and sends no application ID.
    gm_sc_dev* dev = registry().find_device(hDev);
    if (dev == nullptr) return SAR_INVALIDHANDLEERR;
    auto r = run_command(dev->device, cmd_clean);
    return r == cmd_ok ? SAR_OK : status_of(r);
  });
}

SKF_EXPORT ULONG SKF_API SKF_UnblockFinger(HAPPLICATION hApplication, ULONG ulType) {
  return with_app(hApplication, [&](const app_path& a) {
    return simple(a, cmd_unblock, -1, low_byte(ulType), app_data(a));
  });
}

SKF_EXPORT ULONG SKF_API SKF_EnableFinger(HAPPLICATION hApplication, ULONG ulType, ULONG ulEnable) {
  return with_app(hApplication, [&](const app_path& a) {
    // Only the exact value 1 enables; any other, such as 2, disables. P1 values 2 and 3 continue
    // the series on this instruction, where 0 cleans, 1 unblocks and 4 sets a descriptor.
    return simple(a, cmd_enable_disable, ulEnable == 1 ? 0x02 : 0x03, low_byte(ulType), app_data(a));
  });
}
