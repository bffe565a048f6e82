// Containers and certificates: create, open, close, list, delete, type and
// information, extension data; certificate import (chained pieces) and
// export (continued replies).
#include <algorithm>
#include <cstring>
#include <vector>

#include "api/api_util.h"
#include "api/app_internal.h"
#include "api/internal.h"

namespace skf {

namespace {

constexpr command_def cmd_create_container{"CreateContainer", case4_ext, 0x80, 0x40, 0x00, 0x00, 2};
constexpr command_def cmd_open_container{"OpenContainer", case4_ext, 0x80, 0x42, 0x00, 0x00, 2};
constexpr command_def cmd_close_container{"CloseContainer", case3_ext, 0x80, 0x44};
constexpr command_def cmd_enum_containers{"EnumContainers", case3_ext, 0x80, 0x46};
constexpr command_def cmd_delete_container{"DeleteContainer", case3_ext, 0x80, 0x48};
constexpr command_def cmd_get_container_info{"GetContainerInfo", case4_ext, 0x80, 0x4A, 0x00, 0x00,
                                             static_cast<int32_t>(container_info_size)};
constexpr command_def cmd_import_certificate{"ImportCertificate", case3_ext, 0x80, 0x4C};
constexpr command_def cmd_export_certificate{"ExportCertificate", case4_ext, 0x80, 0x4E};
constexpr command_def cmd_set_vfs_cursor{"SetvFSCursor", case1, 0xC0, 0x52};
constexpr command_def cmd_set_container_ext_info{"SetContainerExtInfo", case3_ext, 0xC0, 0x70};
constexpr command_def cmd_get_container_name{"GetContainerName", case4_ext, 0xC0, 0x74};

constexpr size_t create_name_limit = 39;
constexpr size_t list_capacity = 2048;
constexpr size_t list_piece = 1024;
constexpr size_t cert_capacity = 65536;
constexpr size_t export_room = 2048;
constexpr size_t export_prefix = 4;
constexpr size_t reply_room = 2048;

// App ID followed by a name.
std::vector<uint8_t> app_and_name(uint32_t app_id, const std::string& name) {
  std::vector<uint8_t> d(2 + name.size());
  d[0] = static_cast<uint8_t>(app_id >> 8);
  d[1] = static_cast<uint8_t>(app_id);
  if (!name.empty()) memcpy(d.data() + 2, name.data(), name.size());
  return d;
}

// App ID, container ID and room for `extra` bytes after them.
std::vector<uint8_t> app_and_container(uint32_t app_id, uint32_t container_id, size_t extra = 0) {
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
  if (name == nullptr || name[0] == '\0') return sar_invalid_param;
  size_t n = bounded_strlen(name, container_name_room);
  if (n > container_name_room) return sar_name_len;
  out->assign(name, n);
  return sar_ok;
}

// Sends a command that answers with a 2-byte container ID.
int container_id_command(device_ref dev, const command_def& def, uint32_t app_id,
                         const std::string& name, uint32_t* container_id) {
  std::vector<uint8_t> data = app_and_name(app_id, name);
  uint8_t reply[2];
  command_call c = call_with_reply(data, reply, sizeof reply);
  c.min_reply = sizeof reply;
  int r = run_command(dev, def, c);
  if (r == cmd_ok) *container_id = get_be16(reply);
  return r;
}

HCONTAINER add_container_handle(gm_sc_app* app, uint32_t container_id, const std::string& name) {
  gm_sc_cont* k = app->add_container(static_cast<int32_t>(container_id), name);
  return handle_from_value(k->handle_value);
}

// The header (IDs, usage, length) and the certificate in chained pieces.
int import_certificate(device_ref dev, uint32_t app_id, uint32_t container_id, uint8_t sign_flag,
                       const uint8_t* cert, size_t length) {
  std::vector<uint8_t> header = app_and_container(app_id, container_id, 5);
  header[4] = sign_flag;
  header[5] = static_cast<uint8_t>(length >> 24);
  header[6] = static_cast<uint8_t>(length >> 16);
  header[7] = static_cast<uint8_t>(length >> 8);
  header[8] = static_cast<uint8_t>(length);
  return send_chained(dev, cmd_import_certificate, -1, header, cert, length);
}

// Collects the certificate: the first reply less its 4-byte prefix, then
// every continued reply whole. Stops with a failure when the certificate
// grows beyond the collection buffer or a continued reply brings nothing.
ULONG export_certificate(device_ref dev, uint32_t app_id, uint32_t container_id,
                         uint8_t sign_flag, std::vector<uint8_t>& cert) {
  int r = run_command(dev, cmd_set_vfs_cursor);
  if (r != cmd_ok) return status_of(r);
  std::vector<uint8_t> data = app_and_container(app_id, container_id);
  std::vector<uint8_t> piece(export_room);
  cert.clear();
  for (bool first = true;; first = false) {
    size_t got = 0;
    command_call c = call_with_reply(data, piece.data(), piece.size(), &got);
    c.p1 = sign_flag;
    c.min_reply = first ? export_prefix : 0;
    c.also_ok = 0x6A9E;
    r = run_command(dev, cmd_export_certificate, c);
    if (r != cmd_ok) return status_of(r);
    size_t skip = first ? export_prefix : 0;
    size_t add = got - skip;
    if (cert.size() + add > cert_capacity) return sar_fail;
    cert.insert(cert.end(), piece.begin() + static_cast<long>(skip),
                piece.begin() + static_cast<long>(got));
    if (state().last_status_word != 0x6A9E) break;
    if (add == 0) return sar_fail;
  }
  // A token that reports a certificate of no bytes holds none.
  if (cert.empty()) return sar_cert_not_found;
  return sar_ok;
}

}  // namespace

int open_container(device_ref dev, uint32_t app_id, const std::string& name,
                   uint32_t* container_id) {
  return container_id_command(dev, cmd_open_container, app_id, name, container_id);
}

int get_container_info(device_ref dev, uint32_t app_id, const std::string& name,
                       container_info* info) {
  std::vector<uint8_t> data = app_and_name(app_id, name);
  uint8_t reply[container_info_size];
  command_call c = call_with_reply(data, reply, sizeof reply);
  c.min_reply = sizeof reply;
  int r = run_command(dev, cmd_get_container_info, c);
  if (r != cmd_ok) return r;
  info->type = reply[0];
  info->value1 = get_be32(reply + 1);
  info->value2 = get_be32(reply + 5);
  info->byte9 = reply[9];
  info->byte10 = reply[10];
  return cmd_ok;
}

int get_container_name(device_ref dev, uint32_t app_id, uint32_t container_id, uint8_t* out,
                       size_t room, size_t* length) {
  std::vector<uint8_t> data = app_and_container(app_id, container_id);
  std::vector<uint8_t> reply(reply_room);
  size_t got = 0;
  int r = run_command(dev, cmd_get_container_name,
                      call_with_reply(data, reply.data(), reply.size(), &got));
  if (r != cmd_ok) return r;
  if (out != nullptr && got <= room) memcpy(out, reply.data(), got);
  *length = got;
  return cmd_ok;
}

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                             HCONTAINER* phContainer) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return sar_invalid_handle;
    if (szContainerName == nullptr || szContainerName[0] == '\0' || phContainer == nullptr ||
        bounded_strlen(szContainerName, create_name_limit) > create_name_limit)
      return sar_invalid_param;
    if (!a.app->logged_in()) return sar_user_not_logged_in;
    std::string name(szContainerName);
    uint32_t id = 0;
    int r = container_id_command(a.dev->device, cmd_create_container,
                                 static_cast<uint32_t>(a.app->app_id), name, &id);
    if (r != cmd_ok) return status_of(r);
    *phContainer = add_container_handle(a.app, id, name);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return sar_invalid_handle;
    std::string name;
    if (ULONG s = check_container_name(szContainerName, &name); s != sar_ok) return s;
    if (!a.app->logged_in()) return sar_user_not_logged_in;
    int r = run_command(a.dev->device, cmd_delete_container,
                        app_and_name(static_cast<uint32_t>(a.app->app_id), name));
    if (r != cmd_ok) return status_of(r);
    a.app->remove_containers(name);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                           HCONTAINER* phContainer) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return sar_invalid_handle;
    std::string name;
    if (ULONG s = check_container_name(szContainerName, &name); s != sar_ok) return s;
    if (phContainer == nullptr) return sar_invalid_param;
    uint32_t id = 0;
    int r = open_container(a.dev->device, static_cast<uint32_t>(a.app->app_id), name, &id);
    if (r != cmd_ok) return status_of(r);
    *phContainer = add_container_handle(a.app, id, name);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_CloseContainer(HCONTAINER hContainer) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    container_path k = registry().find_container(hContainer);
    if (!k) return sar_invalid_handle;
    int r = run_command(k.dev->device, cmd_close_container,
                        app_and_container(static_cast<uint32_t>(k.app->app_id),
                                          static_cast<uint32_t>(k.cont->container_id)));
    if (r != cmd_ok) return status_of(r);
    k.app->close_container(k.cont);
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                           ULONG* pulSize) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return sar_invalid_handle;
    if (pulSize == nullptr) return sar_invalid_param;
    std::vector<uint8_t> data;
    put_be16(data, static_cast<uint32_t>(a.app->app_id));
    std::vector<uint8_t> list;
    ULONG s = collect_name_list(a.dev->device, cmd_enum_containers, data, list_capacity, list_piece,
                                list);
    if (s != sar_ok) return s;
    return deliver_bytes(list, reinterpret_cast<uint8_t*>(szContainerName), pulSize);
  });
}

SKF_EXPORT ULONG SKF_API SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    container_path k = registry().find_container(hContainer);
    if (!k) return sar_invalid_handle;
    if (pulContainerType == nullptr) return sar_invalid_param;
    container_info info;
    int r = get_container_info(k.dev->device, static_cast<uint32_t>(k.app->app_id), k.cont->name,
                               &info);
    if (r != cmd_ok) return status_of(r);
    *pulContainerType = info.type;
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_GetContainerInfo(HCONTAINER hContainer, BYTE* pbType,
                                              ULONG* pulInfo1, ULONG* pulInfo2, BYTE* pbInfo3,
                                              BYTE* pbInfo4) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    container_path k = registry().find_container(hContainer);
    if (!k) return sar_invalid_handle;
    if (pbType == nullptr || pulInfo1 == nullptr || pulInfo2 == nullptr || pbInfo3 == nullptr ||
        pbInfo4 == nullptr)
      return sar_invalid_param;
    container_info info;
    int r = get_container_info(k.dev->device, static_cast<uint32_t>(k.app->app_id), k.cont->name,
                               &info);
    if (r != cmd_ok) return status_of(r);
    *pbType = info.type;
    *pulInfo1 = info.value1;
    *pulInfo2 = info.value2;
    *pbInfo3 = info.byte9;
    *pbInfo4 = info.byte10;
    return sar_ok;
  });
}

SKF_EXPORT ULONG SKF_API SKF_SetContainerExInfo(HCONTAINER hContainer, ULONG ulTag,
                                                ULONG ulDataLen, BYTE* pbData) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    container_path k = registry().find_container(hContainer);
    if (!k) return sar_invalid_handle;
    if (pbData == nullptr && ulDataLen > 0) return sar_invalid_param;
    if (ulDataLen > channel().max_data_for(k.dev->device, 4)) return sar_indata_len;
    std::vector<uint8_t> data = app_and_container(static_cast<uint32_t>(k.app->app_id),
                                                  static_cast<uint32_t>(k.cont->container_id),
                                                  ulDataLen);
    if (ulDataLen > 0) memcpy(data.data() + 4, pbData, ulDataLen);
    command_call c;
    c.p1 = static_cast<int>((ulTag >> 8) & 0xFF);
    c.p2 = static_cast<int>(ulTag & 0xFF);
    c.data = data.data();
    c.data_length = data.size();
    int r = run_command(k.dev->device, cmd_set_container_ext_info, c);
    return r == cmd_ok ? sar_ok : status_of(r);
  });
}

// A certificate of no bytes, or of more than the export can take back
// (64 KiB), is refused before anything is sent.
SKF_EXPORT ULONG SKF_API SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                               ULONG ulCertLen) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    if (hContainer == nullptr) return sar_invalid_handle;
    container_path k = registry().find_container(hContainer);
    if (!k) return sar_invalid_handle;
    if (pbCert == nullptr) return sar_invalid_param;
    if (ulCertLen == 0 || ulCertLen > cert_capacity) return sar_indata_len;
    const uint32_t app_id = static_cast<uint32_t>(k.app->app_id);
    container_info info;
    int r = get_container_info(k.dev->device, app_id, k.cont->name, &info);
    if (r != cmd_ok) return status_of(r);
    r = import_certificate(k.dev->device, app_id, static_cast<uint32_t>(k.cont->container_id),
                           static_cast<uint8_t>(bSignFlag), pbCert, ulCertLen);
    return r == cmd_ok ? sar_ok : status_of(r);
  });
}

SKF_EXPORT ULONG SKF_API SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                               ULONG* pulCertLen) {
  SKF_API_FRAME();
  return guarded([&]() -> ULONG {
    container_path k = registry().find_container(hContainer);
    if (!k) return sar_invalid_handle;
    if (pulCertLen == nullptr) return sar_invalid_param;
    std::vector<uint8_t> cert;
    ULONG s = export_certificate(k.dev->device, static_cast<uint32_t>(k.app->app_id),
                                 static_cast<uint32_t>(k.cont->container_id),
                                 static_cast<uint8_t>(bSignFlag), cert);
    if (s != sar_ok) return s;
    return deliver_bytes(cert, pbCert, pulCertLen);
  });
}
