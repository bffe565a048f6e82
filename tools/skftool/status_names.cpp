// Names of the status codes of skf.h, and the helpers that print them.
#include <cstdio>

#include "commands.h"

namespace skftool {

namespace {

struct status_entry {
  ULONG code;
  const char* name;
};

// Every SAR_ and SKF_SAR_ code of skf.h.
constexpr status_entry status_names[] = {
    {SAR_OK, "SAR_OK"},
    {SAR_FAIL, "SAR_FAIL"},
    {SAR_UNKNOWNERR, "SAR_UNKNOWNERR"},
    {SAR_NOTSUPPORTYETERR, "SAR_NOTSUPPORTYETERR"},
    {SAR_FILEERR, "SAR_FILEERR"},
    {SAR_INVALIDHANDLEERR, "SAR_INVALIDHANDLEERR"},
    {SAR_INVALIDPARAMERR, "SAR_INVALIDPARAMERR"},
    {SAR_READFILEERR, "SAR_READFILEERR"},
    {SAR_WRITEFILEERR, "SAR_WRITEFILEERR"},
    {SAR_NAMELENERR, "SAR_NAMELENERR"},
    {SAR_KEYUSAGEERR, "SAR_KEYUSAGEERR"},
    {SAR_MODULUSLENERR, "SAR_MODULUSLENERR"},
    {SAR_NOTINITIALIZEERR, "SAR_NOTINITIALIZEERR"},
    {SAR_OBJERR, "SAR_OBJERR"},
    {SAR_MEMORYERR, "SAR_MEMORYERR"},
    {SAR_TIMEOUTERR, "SAR_TIMEOUTERR"},
    {SAR_INDATALENERR, "SAR_INDATALENERR"},
    {SAR_INDATAERR, "SAR_INDATAERR"},
    {SAR_GENRANDERR, "SAR_GENRANDERR"},
    {SAR_HASHOBJERR, "SAR_HASHOBJERR"},
    {SAR_HASHERR, "SAR_HASHERR"},
    {SAR_GENRSAKEYERR, "SAR_GENRSAKEYERR"},
    {SAR_RSAMODULUSLENERR, "SAR_RSAMODULUSLENERR"},
    {SAR_CSPIMPRTPUBKEYERR, "SAR_CSPIMPRTPUBKEYERR"},
    {SAR_RSAENCERR, "SAR_RSAENCERR"},
    {SAR_RSADECERR, "SAR_RSADECERR"},
    {SAR_HASHNOTEQUALERR, "SAR_HASHNOTEQUALERR"},
    {SAR_KEYNOTFOUNTERR, "SAR_KEYNOTFOUNTERR"},
    {SAR_CERTNOTFOUNTERR, "SAR_CERTNOTFOUNTERR"},
    {SAR_NOTEXPORTERR, "SAR_NOTEXPORTERR"},
    {SAR_DECRYPTPADERR, "SAR_DECRYPTPADERR"},
    {SAR_MACLENERR, "SAR_MACLENERR"},
    {SAR_BUFFER_TOO_SMALL, "SAR_BUFFER_TOO_SMALL"},
    {SAR_KEYINFOTYPEERR, "SAR_KEYINFOTYPEERR"},
    {SAR_NOT_EVENTERR, "SAR_NOT_EVENTERR"},
    {SAR_DEVICE_REMOVED, "SAR_DEVICE_REMOVED"},
    {SAR_PIN_INCORRECT, "SAR_PIN_INCORRECT"},
    {SAR_PIN_LOCKED, "SAR_PIN_LOCKED"},
    {SAR_PIN_INVALID, "SAR_PIN_INVALID"},
    {SAR_PIN_LEN_RANGE, "SAR_PIN_LEN_RANGE"},
    {SAR_USER_ALREADY_LOGGED_IN, "SAR_USER_ALREADY_LOGGED_IN"},
    {SAR_USER_PIN_NOT_INITIALIZED, "SAR_USER_PIN_NOT_INITIALIZED"},
    {SAR_USER_TYPE_INVALID, "SAR_USER_TYPE_INVALID"},
    {SAR_APPLICATION_NAME_INVALID, "SAR_APPLICATION_NAME_INVALID"},
    {SAR_APPLICATION_EXISTS, "SAR_APPLICATION_EXISTS"},
    {SAR_USER_NOT_LOGGED_IN, "SAR_USER_NOT_LOGGED_IN"},
    {SAR_APPLICATION_NOT_EXISTS, "SAR_APPLICATION_NOT_EXISTS"},
    {SAR_FILE_ALREADY_EXIST, "SAR_FILE_ALREADY_EXIST"},
    {SAR_NO_ROOM, "SAR_NO_ROOM"},
    {SAR_FILE_NOT_EXIST, "SAR_FILE_NOT_EXIST"},
    {SAR_REACH_MAX_CONTAINER_COUNT, "SAR_REACH_MAX_CONTAINER_COUNT"},
    {SKF_SAR_LOGIN_REQUIRED, "SKF_SAR_LOGIN_REQUIRED"},
    {SKF_SAR_WRONG_P1P2, "SKF_SAR_WRONG_P1P2"},
    {SKF_SAR_SW_6A91_6A94, "SKF_SAR_SW_6A91_6A94"},
    {SKF_SAR_SW_6E02, "SKF_SAR_SW_6E02"},
    {SKF_SAR_SW_6A9A, "SKF_SAR_SW_6A9A"},
    {SKF_SAR_PENDING, "SKF_SAR_PENDING"},
    {SKF_SAR_CANCELLED, "SKF_SAR_CANCELLED"},
    {SKF_SAR_SW_6F09, "SKF_SAR_SW_6F09"},
    {SKF_SAR_SW_6F0A, "SKF_SAR_SW_6F0A"},
    {SKF_SAR_SW_6F0B, "SKF_SAR_SW_6F0B"},
    {SKF_SAR_ESEAL_INVALID_APPLICATION, "SKF_SAR_ESEAL_INVALID_APPLICATION"},
    {SKF_SAR_ESEAL_BUFFER_TOO_SMALL, "SKF_SAR_ESEAL_BUFFER_TOO_SMALL"},
    {SKF_SAR_COMMAND_NOT_ENCODABLE, "SKF_SAR_COMMAND_NOT_ENCODABLE"},
    {SKF_SAR_SEND_FAILED, "SKF_SAR_SEND_FAILED"},
    {SKF_SAR_RECEIVE_FAILED, "SKF_SAR_RECEIVE_FAILED"},
    {SKF_SAR_SHORT_REPLY, "SKF_SAR_SHORT_REPLY"},
};

}  // namespace

const char* status_name(ULONG rc) {
  for (const auto& e : status_names)
    if (e.code == rc) return e.name;
  return nullptr;
}

std::string status_text(ULONG rc) {
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(rc));
  if (const char* n = status_name(rc)) return std::string(n) + " (" + hex + ")";
  // A token status word without a code of its own comes back as itself.
  if (rc > 0 && rc <= 0xFFFF) {
    char sw[8];
    snprintf(sw, sizeof sw, "%04X", static_cast<unsigned>(rc));
    return std::string("status word ") + sw + " (" + hex + ")";
  }
  return hex;
}

namespace {
ULONG last_failed = SAR_OK;
}  // namespace

ULONG last_failure() { return last_failed; }

bool check(ULONG rc, const char* what) {
  if (rc == SAR_OK) return true;
  last_failed = rc;
  fprintf(stderr, "skftool: %s: %s\n", what, status_text(rc).c_str());
  return false;
}

}  // namespace skftool
