// Files of an application: creation, deletion, listing, information, reading
// and writing, plainly or through a session key on the token.
#include <algorithm>
#include <cstring>
#include <vector>

#include "apdu/command.h"
#include "api/api_util.h"
#include "api/app_internal.h"
#include "api/export.h"
#include "api/file_commands.h"
#include "api/session_key.h"

namespace skf {

namespace {

// Turns each file operation into one or more token commands. A handle is resolved through the
// registry, to an application for the plain functions and to a session key for the encrypted ones;
// then the arguments are checked, and only then is a command sent. Long reads and writes are cut
// into pieces that fit the channel, and each piece repeats application ID, offset and name, so it
// stands on its own. The encrypted pair also puts the key's IDs into each piece and marks the last
// one with P1 = 1.
constexpr command_def cmd_create_file{"CreateFile", case3_ext, 0x80, 0x30};
constexpr command_def cmd_delete_file{"DeleteFile", case3_ext, 0x80, 0x32, 0x00, 0x00, 0, 10000};
constexpr command_def cmd_enum_files{"EnumFiles", case2_ext, 0x80, 0x34};
constexpr command_def cmd_get_file_info{"GetFileInfo", case4_ext, 0x80, 0x36, 0x00, 0x00, 12};
constexpr command_def cmd_read_file{"ReadFile", case4_ext, 0x80, 0x38};
constexpr command_def cmd_write_file{"WriteFile", case3_ext, 0x80, 0x3A};
constexpr command_def cmd_crypt_read_file{"CryptReadFile", case4_ext, 0xC0, 0x54};
constexpr command_def cmd_crypt_write_file{"CryptWriteFile", case3_ext, 0xC0, 0x56};

// The 44 bytes are 32 for the name, 4 for the size and 4 for each of the two rights. The offsets
// 32, 36 and 40 in SKF_CreateFile follow from this split and must change with it.
constexpr size_t creation_record = 44;
// The "GetFileInfo" reply: the size big-endian, the rights as they lie.
struct file_info_record {
  // Byte arrays keep the struct free of padding, so a plain memcpy of the reply puts each field in
  // its place.
  uint8_t size[4];
  uint8_t read_rights[4];
  uint8_t write_rights[4];
};
constexpr size_t file_info_reply = sizeof(file_info_record);
static_assert(file_info_reply == 12, "GetFileInfo reply layout");
constexpr size_t file_list_room = 2048;
// Keeps a created file within what the 16-bit offsets of the read and write commands can address.
constexpr uint32_t max_file_size = 0xFFFF;

// Header bytes in front of the data of "WriteFile" and "CryptWriteFile":
// application ID, offset, name length, name, data length (and the key's
// three IDs for the crypted form).
constexpr size_t write_header = 2 + 2 + 2 + 2;
// Neither header size counts the bytes of the name; callers add name_length. With a 5-byte name
// the plain form needs 8 + 5 = 13 bytes in front of the data, the encrypted form 14 + 5 = 19.
constexpr size_t crypt_write_header = write_header + 6;

// The value is compared as a whole and not bit by bit, so something like 0x12 or 0x100 is refused
// although it contains bits of accepted values.
bool rights_accepted(ULONG rights) {
  return rights == 0x00 || rights == 0x01 || rights == 0x10 || rights == 0x11 || rights == 0xFF;
}

// Used for the rights in the creation record: 0x10 becomes 10 00 00 00. The size in the same
// record has the opposite byte order and must not go through here.
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// For commands whose data is just a record or a name, the application travels in the header: ID
// 0x1234 gives P1 0x12 and P2 0x34. The read and write commands carry the ID in their data
// instead.
command_call with_app_header(uint32_t app_id) {
  command_call c;
  c.p1 = static_cast<int>((app_id >> 8) & 0xFF);
  c.p2 = static_cast<int>(app_id & 0xFF);
  return c;
}

// The length of a caller's file name, or a status code: a null name is a
// bad parameter; a name longer than any file can have is refused before it
// reaches a command (its length also sizes the command's header).
ULONG checked_name(const char* name, ULONG too_long, size_t* length) {
  if (name == nullptr) return SAR_INVALIDPARAMERR;
  // A name of exactly 32 characters passes and one of 33 is refused. An empty name passes too,
  // with length 0. On a refusal *length is not written.
  size_t n = bounded_strlen(name, max_file_name);
  if (n > max_file_name) return too_long;
  *length = n;
  return SAR_OK;
}

// Start of the data of "ReadFile"/"CryptReadFile": application ID, offset,
// length, name length, name.
std::vector<uint8_t> read_header(uint32_t app_id, size_t position, size_t length, const char* name,
                                 size_t name_length) {
  std::vector<uint8_t> d;
  // The 8 bytes are the four 16-bit fields. The extra 6 are for the three key IDs that
  // SKF_EncryptReadFile appends, so the vector need not grow again.
  d.reserve(8 + name_length + 6);
  // For application 1, offset 0x200, length 0x100 and the name "ab" the result is 00 01 02 00 01
  // 00 00 02 61 62.
  put_be16(d, app_id);
  put_be16(d, static_cast<uint32_t>(position));
  put_be16(d, static_cast<uint32_t>(length));
  put_be16(d, static_cast<uint32_t>(name_length));
  d.insert(d.end(), name, name + name_length);
  return d;
}

// The checks of a read before anything is sent, in this order: the length
// pointer; the caller's room for `size` bytes (*out_length is set to `size`
// either way); the name; the range.
ULONG check_read(const char* name, ULONG offset, ULONG size, ULONG* out_length,
                 size_t* name_length) {
  if (out_length == nullptr) return SAR_INVALIDPARAMERR;
  // Callers test for a null output buffer only after this, so even a length query must come with
  // *out_length of at least `size`. With `size` 100 and *out_length 60, the caller gets 100 back
  // and no command is sent.
  if (*out_length < size) {
    *out_length = size;
    return SAR_BUFFER_TOO_SMALL;
  }
  *out_length = size;
  if (ULONG s = checked_name(name, SAR_NAMELENERR, name_length); s != SAR_OK) return s;
  // Offsets and lengths travel in 16 bits.
  if (static_cast<uint64_t>(offset) + size > file_space_end) return SAR_INDATALENERR;
  return SAR_OK;
}

// The checks of a write before anything is sent: the name, the data, the
// range.
ULONG check_write(const char* name, ULONG offset, const BYTE* data, ULONG size,
                  size_t* name_length) {
  if (ULONG s = checked_name(name, SAR_NAMELENERR, name_length); s != SAR_OK) return s;
  // A null buffer is accepted when there is nothing to write.
  if (size > 0 && data == nullptr) return SAR_INVALIDPARAMERR;
  // The sum is formed in 64 bits so that two large 32-bit values cannot wrap round and pass.
  // Offset 0xFFF0 with 0x10 bytes gives 0x10000 and is accepted; one byte more is refused.
  if (static_cast<uint64_t>(offset) + size > file_space_end) return SAR_INDATALENERR;
  return SAR_OK;
}

// Start of the data of "WriteFile"/"CryptWriteFile": application ID, offset,
// name length, name, data length. `header` is the form's header size, so
// that the whole command data is reserved at once.
std::vector<uint8_t> write_start(uint32_t app_id, size_t offset, const char* name,
                                 size_t name_length, size_t n, size_t header) {
  std::vector<uint8_t> d;
  d.reserve(header + name_length + n);
  put_be16(d, app_id);
  put_be16(d, static_cast<uint32_t>(offset));
  put_be16(d, static_cast<uint32_t>(name_length));
  d.insert(d.end(), name, name + name_length);
  // The data length ends the part both forms share. The plain form continues with the data, the
  // encrypted form with the key IDs and then the data, so appending is left to the callers.
  put_be16(d, static_cast<uint32_t>(n));
  return d;
}

// One piece of a read: at most `length` bytes land at `out` (never more:
// a longer reply is refused as not fitting).
cmd_result read_piece(device_ref dev, const command_def& def, int p1,
                      const std::vector<uint8_t>& data, size_t length, uint8_t* out, size_t* got) {
  // The call only points into `data`, so that vector must live until run_command returns; a
  // temporary in the caller's argument list does. The expected length and the room are both
  // `length`, so the caller must have that many bytes free at `out`.
  command_call c;
  c.p1 = p1;
  c.le = static_cast<int32_t>(length);
  c.data = data.data();
  c.data_length = data.size();
  c.out = out;
  c.room = length;
  c.out_length = got;
  *got = 0;
  return run_command(dev, def, c);
}

}  // namespace

cmd_result get_file_info(device_ref dev, uint32_t app_id, const char* name, size_t name_length,
                         file_info* info) {
  uint8_t reply[256];
  size_t got = 0;
  command_call c = with_app_header(app_id);
  c.data = reinterpret_cast<const uint8_t*>(name);
  c.data_length = name_length;  // an empty name cannot be encoded (0x8001)
  c.out = reply;
  c.room = sizeof reply;
  c.out_length = &got;
  // A shorter reply counts as a failure, so the 12-byte copy below reads only bytes the token has
  // sent.
  c.min_reply = file_info_reply;
  cmd_result r = run_command(dev, cmd_get_file_info, c);
  // On failure `info` keeps whatever it held.
  if (r != cmd_ok) return r;
  file_info_record rec;
  memcpy(&rec, reply, sizeof rec);
  info->size = get_be32(rec.size);
  // The rights are copied without swapping. The bytes 10 00 00 00 read as 0x10 on a little-endian
  // host, and the comparisons in SKF_ReadFile depend on that; the size is big-endian and needs
  // get_be32.
  memcpy(&info->read_rights, rec.read_rights, sizeof info->read_rights);
  memcpy(&info->write_rights, rec.write_rights, sizeof info->write_rights);
  return cmd_ok;
}

}  // namespace skf

using namespace skf;

SKF_EXPORT ULONG SKF_API SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName,
                                        ULONG ulFileSize, ULONG ulReadRights,
                                        ULONG ulWriteRights) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    size_t name_length = 0;
    if (ULONG s = checked_name(szFileName, SAR_NAMELENERR, &name_length); s != SAR_OK) return s;
    if (ulFileSize > max_file_size) return SAR_INDATALENERR;
    if (!rights_accepted(ulReadRights) || !rights_accepted(ulWriteRights))
      return SAR_INVALIDPARAMERR;
    // The zero fill pads a short name. A 32-byte name fills its field completely and has no
    // terminator.
    std::vector<uint8_t> record(creation_record, 0);
    memcpy(record.data(), szFileName, name_length);
    // Most significant byte first: a size of 0x1234 is stored as 00 00 12 34.
    record[32] = static_cast<uint8_t>(ulFileSize >> 24);
    record[33] = static_cast<uint8_t>(ulFileSize >> 16);
    record[34] = static_cast<uint8_t>(ulFileSize >> 8);
    record[35] = static_cast<uint8_t>(ulFileSize);
    put_le32(record.data() + 36, ulReadRights);
    put_le32(record.data() + 40, ulWriteRights);
    command_call c = with_app_header(static_cast<uint32_t>(a.app->app_id));
    c.data = record.data();
    c.data_length = record.size();
    return status_of(run_command(a.dev->device, cmd_create_file, c));
  });
}

SKF_EXPORT ULONG SKF_API SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    size_t name_length = 0;
    if (ULONG s = checked_name(szFileName, SAR_NAMELENERR, &name_length); s != SAR_OK) return s;
    command_call c = with_app_header(static_cast<uint32_t>(a.app->app_id));
    c.data = reinterpret_cast<const uint8_t*>(szFileName);
    // Unlike in the creation record, the name is sent at its own length, without padding.
    c.data_length = name_length;
    return status_of(run_command(a.dev->device, cmd_delete_file, c));
  });
}

SKF_EXPORT ULONG SKF_API SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList,
                                       ULONG* pulSize) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    if (pulSize == nullptr) return SAR_INVALIDPARAMERR;
    // The list command names the application in P1 P2.
    command_def def = cmd_enum_files;
    // The shared definition is constant, so a local copy takes the ID. collect_name_list is given
    // a definition and not a command_call, so with_app_header cannot serve here.
    def.p1 = static_cast<uint8_t>((a.app->app_id >> 8) & 0xFF);
    def.p2 = static_cast<uint8_t>(a.app->app_id & 0xFF);
    std::vector<uint8_t> list;
    ULONG s = collect_name_list(a.dev->device, def, {}, file_list_room, file_list_room, list);
    // An error returns before put_output, so the caller's buffer and *pulSize are still as they
    // were.
    if (s != SAR_OK) return s;
    return put_output(list.data(), list.size(), reinterpret_cast<uint8_t*>(szFileList), pulSize);
  });
}

SKF_EXPORT ULONG SKF_API SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                         FILEATTRIBUTE* pFileInfo) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    size_t name_length = 0;
    // An overlong name is SAR_INVALIDPARAMERR here, while the other functions that take a name
    // report SAR_NAMELENERR.
    if (ULONG s = checked_name(szFileName, SAR_INVALIDPARAMERR, &name_length); s != SAR_OK)
      return s;
    file_info info;
    cmd_result r = get_file_info(a.dev->device, static_cast<uint32_t>(a.app->app_id), szFileName,
                                 name_length, &info);
    if (r != cmd_ok) return status_of(r);
    // A null pFileInfo is no error. The command has already run, so the status still carries the
    // token's answer about the file.
    if (pFileInfo != nullptr) {
      FILEATTRIBUTE out;
      // The reply holds no name, so the caller's own is copied back. Zeroing first clears the rest
      // of FileName, and the finished structure then goes out in one copy.
      memset(&out, 0, sizeof out);
      memcpy(out.FileName, szFileName, name_length);
      out.FileSize = info.size;
      out.ReadRights = info.read_rights;
      out.WriteRights = info.write_rights;
      memcpy(pFileInfo, &out, sizeof out);
    }
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                      ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    size_t name_length = 0;
    if (ULONG s = check_read(szFileName, ulOffset, ulSize, pulOutLen, &name_length); s != SAR_OK)
      return s;
    const device_ref dev = a.dev->device;
    const uint32_t app_id = static_cast<uint32_t>(a.app->app_id);
    file_info info;
    cmd_result r = get_file_info(dev, app_id, szFileName, name_length, &info);
    if (r != cmd_ok) return status_of(r);
    // The size query comes before the rights check, so it works without a login. It is answered
    // from the size the token reported, not from ulSize.
    if (pbOutData == nullptr) return answer_size_query(info.size, pulOutLen);
    // Read right 0x10 needs logged_in_state and 0x01 needs admin_logged_in_state; without it no
    // read command is sent. Other values, 0x11 among them, are not checked here and the request
    // goes on to the token.
    if ((info.read_rights == 0x10 && a.app->logged_in_state == 0) ||
        (info.read_rights == 0x01 && a.app->admin_logged_in_state == 0))
      return SAR_USER_NOT_LOGGED_IN;

    // Each piece comes back whole in one reply.
    const size_t piece = channel().max_reply_data_for(dev);
    // With a piece of 0 the loop condition below would always hold and no read would advance.
    if (piece == 0) return SAR_FAIL;
    size_t remaining = ulSize;
    size_t position = ulOffset;
    size_t stored = 0;
    bool ended = false;
    // With ulSize 5000 and a piece of 2000 the loop reads twice and leaves 1000 for the tail. If
    // the second reply has only 500 bytes, `stored` ends at 2500 and no tail is requested. `got`
    // never exceeds the piece, so `remaining` cannot wrap.
    while (remaining >= piece) {
      size_t got = 0;
      r = read_piece(dev, cmd_read_file, -1,
                     read_header(app_id, position, piece, szFileName, name_length), piece,
                     pbOutData + stored, &got);
      // By now *pulOutLen holds ulSize, put there by check_read, and earlier pieces may be in the
      // buffer. The length counts the bytes read only when SAR_OK is returned.
      if (r != cmd_ok) return status_of(r);
      stored += got;
      position += got;
      remaining -= got;
      if (got < piece) {
        ended = true;  // the file has ended
        break;
      }
    }
    // Skipped when ulSize is 0 or an exact multiple of the piece.
    if (!ended && remaining > 0) {
      size_t got = 0;
      r = read_piece(dev, cmd_read_file, -1,
                     read_header(app_id, position, remaining, szFileName, name_length), remaining,
                     pbOutData + stored, &got);
      if (r != cmd_ok) return status_of(r);
      stored += got;
    }
    *pulOutLen = static_cast<ULONG>(stored);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName,
                                       ULONG ulOffset, BYTE* pbData, ULONG ulSize) {
  return api_call([&]() -> ULONG {
    app_path a = registry().find_application(hApplication);
    if (!a) return SAR_INVALIDHANDLEERR;
    size_t name_length = 0;
    if (ULONG s = check_write(szFileName, ulOffset, pbData, ulSize, &name_length); s != SAR_OK)
      return s;
    const device_ref dev = a.dev->device;
    const uint32_t app_id = static_cast<uint32_t>(a.app->app_id);
    // Each piece repeats the header and the name, so a longer name leaves less room for data.
    const size_t piece = channel().max_data_for(dev, write_header + name_length);
    if (piece == 0) return SAR_FAIL;
    // The last-piece argument is ignored because the plain command has no such flag. Pieces
    // written before a failure are not undone here.
    return status_of(for_each_piece(ulSize, piece, [&](size_t at, size_t n, bool) {
      std::vector<uint8_t> d =
          write_start(app_id, ulOffset + at, szFileName, name_length, n, write_header);
      d.insert(d.end(), pbData + at, pbData + at + n);
      return run_command(dev, cmd_write_file, d);
    }));
  });
}

SKF_EXPORT ULONG SKF_API SKF_EncryptReadFile(HANDLE hKey, LPSTR szFileName, ULONG ulOffset,
                                             ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
  return api_call([&]() -> ULONG {
    key_path k = registry().find_key(hKey);
    if (!k) return SAR_INVALIDHANDLEERR;
    size_t name_length = 0;
    if (ULONG s = check_read(szFileName, ulOffset, ulSize, pulOutLen, &name_length); s != SAR_OK)
      return s;
    // The answer is ulSize, which check_read has already stored in *pulOutLen. This function never
    // asks the token for the file's real size.
    if (pbOutData == nullptr) return SAR_OK;  // the length query

    const device_ref dev = k.dev->device;
    const uint32_t app_id = static_cast<uint32_t>(k.app->app_id);
    const size_t half = channel().max_reply_data_for(dev) / 2;
    // A zero here would keep the loop below running without progress.
    if (half == 0) return SAR_FAIL;
    auto request = [&](size_t position, size_t length) {
      std::vector<uint8_t> d = read_header(app_id, position, length, szFileName, name_length);
      // The key IDs must come after the name, and each piece carries them again.
      put_key_ids(d, k);
      return d;
    };
    size_t remaining = ulSize;
    size_t position = ulOffset;
    size_t stored = 0;
    while (remaining >= half) {
      size_t got = 0;
      cmd_result r = read_piece(dev, cmd_crypt_read_file, 0, request(position, half), half,
                                pbOutData + stored, &got);
      if (r != cmd_ok) return status_of(r);
      stored += got;
      position += got;
      // Setting `remaining` to a whole piece makes the closing request ask beyond the short reply,
      // from the position just advanced.
      if (got < half) {
        remaining = half;
        break;
      }
      remaining -= half;
    }
    // The last piece (flag 1) ends the token's processing. After a short
    // piece it asks again for a whole piece, but never for more than the
    // caller's buffer still holds.
    const size_t last = std::min(remaining, static_cast<size_t>(ulSize) - stored);
    size_t got = 0;
    cmd_result r = read_piece(dev, cmd_crypt_read_file, 1, request(position, last), last,
                              pbOutData + stored, &got);
    if (r != cmd_ok) return status_of(r);
    stored += got;
    *pulOutLen = static_cast<ULONG>(stored);
    return SAR_OK;
  });
}

SKF_EXPORT ULONG SKF_API SKF_EncryptWriteFile(HANDLE hKey, LPSTR szFileName, ULONG ulOffset,
                                              BYTE* pbData, ULONG ulSize) {
  return api_call([&]() -> ULONG {
    key_path k = registry().find_key(hKey);
    if (!k) return SAR_INVALIDHANDLEERR;
    size_t name_length = 0;
    if (ULONG s = check_write(szFileName, ulOffset, pbData, ulSize, &name_length); s != SAR_OK)
      return s;
    const device_ref dev = k.dev->device;
    const uint32_t app_id = static_cast<uint32_t>(k.app->app_id);
    // crypt_write_header already includes the 6 bytes that put_key_ids adds, so header, name and
    // data together stay within the channel's limit.
    const size_t half = channel().max_data_for(dev, crypt_write_header + name_length) / 2;
    if (half == 0) return SAR_FAIL;
    auto send = [&](size_t done, size_t n, int last) {
      std::vector<uint8_t> d =
          write_start(app_id, ulOffset + done, szFileName, name_length, n, crypt_write_header);
      put_key_ids(d, k);
      // Keeps a null pbData out of the pointer arithmetic when the piece is empty.
      if (n > 0) d.insert(d.end(), pbData + done, pbData + done + n);
      command_call c;
      c.p1 = last;
      c.data = d.data();
      c.data_length = d.size();
      return run_command(dev, cmd_crypt_write_file, c);
    };
    size_t done = 0;
    // `done` grows only while at least `half` bytes are left, so the subtraction cannot wrap. With
    // ulSize 2000 and `half` 1000, two pieces go out with flag 0 and the closing one is empty.
    while (ulSize - done >= half) {
      cmd_result r = send(done, half, 0);
      if (r != cmd_ok) return status_of(r);
      done += half;
    }
    return status_of(send(done, ulSize - done, 1));
  });
}
