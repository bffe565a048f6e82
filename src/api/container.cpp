// Containers and certificates: create, open, close, list, delete, type and
// information, extension data; certificate import (chained pieces) and
// export (continued replies).
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/api_util.h"
#include "api/app_internal.h"
#include "api/export.h"
#include "api/internal.h"

namespace skf {

namespace {

// Carries data out and expects two bytes back: the final 2 is the reply length that
// container_id_command reads as the container ID. The case values follow ISO 7816: case 4 has data
// both ways, case 3 only sends data, case 1 is a bare header.
constexpr command_def cmd_create_container{"CreateContainer", case4_ext, 0x80, 0x40, 0x00, 0x00, 2};
constexpr command_def cmd_open_container{"OpenContainer", case4_ext, 0x80, 0x42, 0x00, 0x00, 2};
constexpr command_def cmd_close_container{"CloseContainer", case3_ext, 0x80, 0x44};
constexpr command_def cmd_enum_containers{"EnumContainers", case3_ext, 0x80, 0x46};
constexpr command_def cmd_delete_container{"DeleteContainer", case3_ext, 0x80, 0x48};
// The expected length is tied to container_info_size, and get_container_info insists on a reply as
// large as its record, so the two sizes must stay in step.
constexpr command_def cmd_get_container_info{"GetContainerInfo", case4_ext, 0x80, 0x4A, 0x00, 0x00,
                                             static_cast<int32_t>(container_info_size)};
constexpr command_def cmd_import_certificate{"ImportCertificate", case3_ext, 0x80, 0x4C};
constexpr command_def cmd_export_certificate{"ExportCertificate", case4_ext, 0x80, 0x4E};
constexpr command_def cmd_set_vfs_cursor{"SetvFSCursor", case1, 0xC0, 0x52};
// P1 and P2 are left out here because SKF_SetContainerExInfo fills them with the tag on each call.
constexpr command_def cmd_set_container_ext_info{"SetContainerExtInfo", case3_ext, 0xC0, 0x70};
constexpr command_def cmd_get_container_name{"GetContainerName", case4_ext, 0xC0, 0x74};

// Applies to creation only; open and delete measure a name against container_name_room in
// check_container_name.
constexpr size_t create_name_limit = 39;
constexpr size_t list_capacity = 2048;
constexpr size_t list_piece = 1024;
// Bounds both directions: a certificate of 65536 bytes passes the import test and the export test,
// one of 65537 fails both. Change it for both or an imported certificate could become unreadable.
constexpr size_t cert_capacity = 65536;
constexpr size_t export_room = 2048;
constexpr size_t export_prefix = 4;
constexpr size_t reply_room = 2048;

// App ID followed by a name.
std::vector<uint8_t> app_and_name(uint32_t app_id, const std::string& name) {
  // The name goes without a terminator, so its length follows from the data length alone. App ID
  // 0x0102 with the name "ab" gives 01 02 61 62; bits of the ID above the low 16 are dropped.
  std::vector<uint8_t> d(2 + name.size());
  d[0] = static_cast<uint8_t>(app_id >> 8);
  d[1] = static_cast<uint8_t>(app_id);
  if (!name.empty()) memcpy(d.data() + 2, name.data(), name.size());
  return d;
}

// App ID, container ID and room for `extra` bytes after them.
std::vector<uint8_t> app_and_container(uint32_t app_id, uint32_t container_id, size_t extra = 0) {
  // The extra bytes start as zero and begin at offset 4, where callers write their own fields. App
  // ID 1 and container ID 0x0203 give 00 01 02 03.
  std::vector<uint8_t> d(4 + extra);
  d[0] = static_cast<uint8_t>(app_id >> 8);
  d[1] = static_cast<uint8_t>(app_id);
  d[2] = static_cast<uint8_t>(container_id >> 8);
  d[3] = static_cast<uint8_t>(container_id);
  return d;
}

// A container name that a name command can carry: SAR_OK,
// SAR_INVALIDPARAMERR (null or empty) or SAR_NAMELENERR.
ULONG check_container_name(const char* name, std::string* out) {
  if (name == nullptr || name[0] == '\0') return SAR_INVALIDPARAMERR;
  // The scan is bounded, so a caller's string without a terminator isn't read on and on. A name of
  // exactly container_name_room characters still passes.
  size_t n = bounded_strlen(name, container_name_room);
  if (n > container_name_room) return SAR_NAMELENERR;
  // Written on success only; after an error the caller's string is as it was.
  out->assign(name, n);
  return SAR_OK;
}

// Sends a command that answers with a 2-byte container ID.
cmd_result container_id_command(device_ref dev, const command_def& def, uint32_t app_id,
                                const std::string& name, uint32_t* container_id) {
  std::vector<uint8_t> data = app_and_name(app_id, name);
  uint8_t reply[2];
  command_call c = call_with_reply(data, reply, sizeof reply);
  // The reply buffer starts uninitialised and get_be16 reads both bytes, so a shorter answer must
  // not count as success.
  c.min_reply = sizeof reply;
  cmd_result r = run_command(dev, def, c);
  // On failure the caller's ID keeps its earlier value, so the result has to be checked before the
  // ID is used.
  if (r == cmd_ok) *container_id = get_be16(reply);
  return r;
}

// Call this only once the token has given an ID. The entry keeps the name beside the ID because
// both are needed later: information queries address the container by name, while close, extension
// data and certificate transfer use the ID.
HCONTAINER add_container_handle(gm_sc_app* app, uint32_t container_id, const std::string& name) {
  gm_sc_cont* k = app->add_container(static_cast<int32_t>(container_id), name);
  return handle_from_value(k->handle_value);
}

// The header (IDs, usage, length) and the certificate in chained pieces.
cmd_result import_certificate(device_ref dev, uint32_t app_id, uint32_t container_id,
                              uint8_t sign_flag, const uint8_t* cert, size_t length) {
  // Nine bytes: four of IDs, the usage flag at offset 4 and the length at 5 to 8. The length is
  // that of the whole certificate, not of a piece, so 1500 bytes give 00 00 05 DC.
  std::vector<uint8_t> header = app_and_container(app_id, container_id, 5);
  header[4] = sign_flag;
  header[5] = static_cast<uint8_t>(length >> 24);
  header[6] = static_cast<uint8_t>(length >> 16);
  header[7] = static_cast<uint8_t>(length >> 8);
  header[8] = static_cast<uint8_t>(length);
  return send_chained(dev, cmd_import_certificate, -1, header, cert, length);
}

// Collects the certificate: the first reply less its 4-byte prefix (the
// certificate's length, big-endian), then every continued reply whole.
// Stops with a failure when the certificate grows beyond its prefix or the
// collection buffer, or the continued replies bring too little or take too
// long (more_data_bound); what arrived must be exactly the length the
// prefix gave.
ULONG export_certificate(device_ref dev, uint32_t app_id, uint32_t container_id,
                         uint8_t sign_flag, std::vector<uint8_t>& cert) {
  // Sent once before the loop and not between pieces. A failure here ends the export before cert
  // is changed.
  cmd_result r = run_command(dev, cmd_set_vfs_cursor);
  if (r != cmd_ok) return status_of(r);
  std::vector<uint8_t> data = app_and_container(app_id, container_id);
  std::vector<uint8_t> piece(export_room);
  // The size of cert is the running total in the checks below, so leftovers from the caller would
  // spoil them.
  cert.clear();
  size_t announced = 0;
  // Lives outside the loop because it judges the continued replies as a series, not one by one.
  more_data_bound bound;
  for (bool first = true;; first = false) {
    size_t got = 0;
    // Each round repeats the same request data and P1; only the minimum reply length differs.
    command_call c = call_with_reply(data, piece.data(), piece.size(), &got);
    c.p1 = sign_flag;
    // The first reply must hold the whole prefix, otherwise got - skip would wrap round to a huge
    // size. A continued reply may be empty here, since the bound deals with lack of progress.
    c.min_reply = first ? export_prefix : 0;
    // Lets the "more data" status count as success, so that the piece is kept; the status word is
    // then read below to tell a middle piece from the last.
    c.also_ok = sw_more_data;
    r = run_command(dev, cmd_export_certificate, c);
    if (r != cmd_ok) return status_of(r);
    size_t skip = first ? export_prefix : 0;
    if (first) announced = get_be32(piece.data());
    size_t add = got - skip;
    // Checked before the insert, so cert never grows past the limit. With 3000 announced, a full
    // first reply of 2048 bytes adds 2044, and the next may add at most 956. An announced length
    // over cert_capacity is cut to that capacity.
    if (cert.size() + add > std::min(announced, cert_capacity)) return SAR_FAIL;
    cert.insert(cert.end(), piece.begin() + static_cast<long>(skip),
                piece.begin() + static_cast<long>(got));
    // Has to be read before another command runs, as it reflects the latest one.
    if (state().last_status_word != sw_more_data) break;
    // Gets the certificate bytes of this round, without the prefix. It is skipped for the last
    // reply, which may therefore be of any size within the limit.
    ULONG more = bound.next(add);
    if (more != SAR_OK) return more;
  }
  // Only a shortfall can reach this point, because an excess was refused inside the loop.
  if (cert.size() != announced) return SAR_FAIL;
  // A token that reports a certificate of no bytes holds none.
  if (cert.empty()) return SAR_CERTNOTFOUNTERR;
  return SAR_OK;
}

}  // namespace

// Gives code outside this file access to the local helper. The name is sent unchecked, so callers
// must have validated it, as SKF_OpenContainer does with check_container_name.
cmd_result open_container(device_ref dev, uint32_t app_id, const std::string& name,
                          uint32_t* container_id) {
  return container_id_command(dev, cmd_open_container, app_id, name, container_id);
}

// Reads the reply straight over container_info_record, so the layout of that record must match the
// bytes on the wire. The two values are decoded as big-endian and don't depend on the host's byte
// order. On failure info is left unchanged.
cmd_result get_container_info(device_ref dev, uint32_t app_id, const std::string& name,
                              container_info* info) {
  std::vector<uint8_t> data = app_and_name(app_id, name);
  container_info_record reply;
  command_call c = call_with_reply(data, reinterpret_cast<uint8_t*>(&reply), sizeof reply);
  // All fields are read afterwards, so a partial record has to fail.
  c.min_reply = sizeof reply;
  cmd_result r = run_command(dev, cmd_get_container_info, c);
  if (r != cmd_ok) return r;
  info->type = reply.type;
  info->value1 = get_be32(reply.value1);
  info->value2 = get_be32(reply.value2);
  info->byte9 = reply.byte9;
  info->byte10 = reply.byte10;
  return cmd_ok;
}

// A null out or too little room is no error: nothing is copied, yet the result is cmd_ok and
// length holds the full size. With a 20-byte name and room for 16, out stays unchanged and length
// becomes 20, so callers must compare length with room before using out. The length pointer must
// not be null.
cmd_result get_container_name(device_ref dev, uint32_t app_id, uint32_t container_id, uint8_t* out,
                              size_t room, size_t* length) {
  std::vector<uint8_t> data = app_and_container(app_id, container_id);
  std::vector<uint8_t> reply(reply_room);
  size_t got = 0;
  cmd_result r = run_command(dev, cmd_get_container_name,
                             call_with_reply(data, reply.data(), reply.size(), &got));
  if (r != cmd_ok) return r;
  if (out != nullptr && got <= room) memcpy(out, reply.data(), got);
  *length = got;
  return cmd_ok;
}

}  // namespace skf

using namespace skf;

// A name of 39 characters is accepted; one of 40 gives SAR_INVALIDPARAMERR, where open and delete
// report SAR_NAMELENERR for an overlong name. The arguments are checked before the login state,
// and the handle is made only after the token has created the container.
SKF_EXPORT ULONG SKF_API SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                             HCONTAINER* phContainer) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (szContainerName == nullptr || szContainerName[0] == '\0' || phContainer == nullptr ||
        bounded_strlen(szContainerName, create_name_limit) > create_name_limit)
      return SAR_INVALIDPARAMERR;
    if (!a.app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
    // The length check above has already found the terminator within the limit, so this copy can't
    // run past it.
    std::string name(szContainerName);
    uint32_t id = 0;
    cmd_result r = container_id_command(a.dev->device, cmd_create_container,
                                        static_cast<uint32_t>(a.app->app_id), name, &id);
    if (r != cmd_ok) return status_of(r);
    *phContainer = add_container_handle(a.app, id, name);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    std::string name;
    if (ULONG s = check_container_name(szContainerName, &name); s != SAR_OK) return s;
    if (!a.app->logged_in()) return SAR_USER_NOT_LOGGED_IN;
    cmd_result r = run_command(a.dev->device, cmd_delete_container,
                               app_and_name(static_cast<uint32_t>(a.app->app_id), name));
    if (r != cmd_ok) return status_of(r);
    // Done after the token has confirmed the deletion, so a refused delete leaves the local
    // entries for this name in place.
    a.app->remove_containers(name);
    return SAR_OK;
  });
}

// Unlike create and delete, this doesn't ask for a login on the application.
SKF_EXPORT ULONG SKF_API SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                           HCONTAINER* phContainer) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    std::string name;
    if (ULONG s = check_container_name(szContainerName, &name); s != SAR_OK) return s;
    // Tested before the command goes out, so the token doesn't open a container whose handle
    // couldn't be returned.
    if (phContainer == nullptr) return SAR_INVALIDPARAMERR;
    uint32_t id = 0;
    cmd_result r = open_container(a.dev->device, static_cast<uint32_t>(a.app->app_id), name, &id);
    if (r != cmd_ok) return status_of(r);
    *phContainer = add_container_handle(a.app, id, name);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_CloseContainer(HCONTAINER hContainer) {
  return api_call([&]() -> ULONG {
    container_path k = registry().find_container(hContainer);
    if (!k) return SAR_INVALIDHANDLEERR;
    cmd_result r = run_command(k.dev->device, cmd_close_container,
                               app_and_container(static_cast<uint32_t>(k.app->app_id),
                                                 static_cast<uint32_t>(k.cont->container_id)));
    if (r != cmd_ok) return status_of(r);
    // The token closes first: if it refuses, the handle stays registered and the close can be
    // tried again. k.cont must not be used after this call.
    k.app->close_container(k.cont);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                           ULONG* pulSize) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> data;
    put_be16(data, static_cast<uint32_t>(a.app->app_id));
    std::vector<uint8_t> list;
    // The whole list is collected before the caller's buffer is considered, so a call that only
    // asks for the size costs the same exchange with the token.
    ULONG s = collect_name_list(a.dev->device, cmd_enum_containers, data, list_capacity, list_piece,
                                list);
    if (s != SAR_OK) return s;
    return put_output(list.data(), list.size(), reinterpret_cast<uint8_t*>(szContainerName),
                      pulSize);
  });
}

// Asks the token afresh on each call, by container name, and keeps no local copy of the type.
SKF_EXPORT ULONG SKF_API SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  return api_call([&]() -> ULONG {
    container_path k = registry().find_container(hContainer);
    if (!k) return SAR_INVALIDHANDLEERR;
    if (pulContainerType == nullptr) return SAR_INVALIDPARAMERR;
    container_info info;
    cmd_result r = get_container_info(k.dev->device, static_cast<uint32_t>(k.app->app_id),
                                      k.cont->name, &info);
    if (r != cmd_ok) return status_of(r);
    *pulContainerType = info.type;
    return SAR_OK;
  });
}

// All five outputs are required, even if the caller wants just one. They are written together
// after a successful query, so an error leaves all of them unchanged.
SKF_EXPORT ULONG SKF_API SKF_GetContainerInfo(HCONTAINER hContainer, BYTE* pbType,
                                              ULONG* pulInfo1, ULONG* pulInfo2, BYTE* pbInfo3,
                                              BYTE* pbInfo4) {
  return api_call([&]() -> ULONG {
    container_path k = registry().find_container(hContainer);
    if (!k) return SAR_INVALIDHANDLEERR;
    if (pbType == nullptr || pulInfo1 == nullptr || pulInfo2 == nullptr || pbInfo3 == nullptr ||
        pbInfo4 == nullptr)
      return SAR_INVALIDPARAMERR;
    container_info info;
    cmd_result r = get_container_info(k.dev->device, static_cast<uint32_t>(k.app->app_id),
                                      k.cont->name, &info);
    if (r != cmd_ok) return status_of(r);
    *pbType = info.type;
    *pulInfo1 = info.value1;
    *pulInfo2 = info.value2;
    *pbInfo3 = info.byte9;
    *pbInfo4 = info.byte10;
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_SetContainerExInfo(HCONTAINER hContainer, ULONG ulTag,
                                                ULONG ulDataLen, BYTE* pbData) {
  return api_call([&]() -> ULONG {
    container_path k = registry().find_container(hContainer);
    if (!k) return SAR_INVALIDHANDLEERR;
    // Null data is fine with a length of zero; the command then carries just the two IDs.
    if (pbData == nullptr && ulDataLen > 0) return SAR_INVALIDPARAMERR;
    // The 4 reserves space for the IDs in front of the data. Testing here also keeps an oversized
    // length from reaching the allocation below.
    if (ulDataLen > channel().max_data_for(k.dev->device, 4)) return SAR_INDATALENERR;
    std::vector<uint8_t> data = app_and_container(static_cast<uint32_t>(k.app->app_id),
                                                  static_cast<uint32_t>(k.cont->container_id),
                                                  ulDataLen);
    if (ulDataLen > 0) memcpy(data.data() + 4, pbData, ulDataLen);
    command_call c;
    // The tag travels in the command header, not in the data: 0x1234 gives P1 0x12 and P2 0x34.
    // Bits above the low 16 are dropped.
    c.p1 = static_cast<int>((ulTag >> 8) & 0xFF);
    c.p2 = static_cast<int>(ulTag & 0xFF);
    c.data = data.data();
    c.data_length = data.size();
    cmd_result r = run_command(k.dev->device, cmd_set_container_ext_info, c);
    return r == cmd_ok ? SAR_OK : status_of(r);
  });
}

// A certificate of no bytes, or of more than the export can take back
// (64 KiB), is refused before anything is sent.
SKF_EXPORT ULONG SKF_API SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                               ULONG ulCertLen) {
  return api_call([&]() -> ULONG {
    if (hContainer == nullptr) return SAR_INVALIDHANDLEERR;
    container_path k = registry().find_container(hContainer);
    if (!k) return SAR_INVALIDHANDLEERR;
    if (pbCert == nullptr) return SAR_INVALIDPARAMERR;
    if (ulCertLen == 0 || ulCertLen > cert_capacity) return SAR_INDATALENERR;
    const uint32_t app_id = static_cast<uint32_t>(k.app->app_id);
    container_info info;
    // Only the result matters, as info isn't read afterwards: if the token can't report on the
    // container by its name, no certificate data is sent.
    cmd_result r = get_container_info(k.dev->device, app_id, k.cont->name, &info);
    if (r != cmd_ok) return status_of(r);
    // The low byte of the flag goes into the import header, whereas the export passes it as P1.
    r = import_certificate(k.dev->device, app_id, static_cast<uint32_t>(k.cont->container_id),
                           static_cast<uint8_t>(bSignFlag), pbCert, ulCertLen);
    return r == cmd_ok ? SAR_OK : status_of(r);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                               ULONG* pulCertLen) {
  return api_call([&]() -> ULONG {
    container_path k = registry().find_container(hContainer);
    if (!k) return SAR_INVALIDHANDLEERR;
    if (pulCertLen == nullptr) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> cert;
    // The certificate is gathered in a local vector first, so a transfer that fails half way
    // leaves pbCert and pulCertLen untouched. A call that only asks for the size still reads the
    // whole certificate.
    ULONG s = export_certificate(k.dev->device, static_cast<uint32_t>(k.app->app_id),
                                 static_cast<uint32_t>(k.cont->container_id),
                                 static_cast<uint8_t>(bSignFlag), cert);
    if (s != SAR_OK) return s;
    return put_output(cert.data(), cert.size(), pbCert, pulCertLen);
  });
}
