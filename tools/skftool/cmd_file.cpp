// File commands: file create, list, info, read, write, delete.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_session.h"
#include "commands.h"

namespace skftool {

namespace {

constexpr const char* app_usage = "--app NAME [--user-pin PIN|--admin-pin PIN]";

// Rights by name or number.
std::optional<ULONG> parse_rights(const std::string& s) {
  if (s == "never") return SECURE_NEVER_ACCOUNT;
  if (s == "admin") return SECURE_ADM_ACCOUNT;
  if (s == "user") return SECURE_USER_ACCOUNT;
  if (s == "user-or-admin") return SECURE_ADM_OR_USER_ACCOUNT;
  if (s == "anyone") return SECURE_ANYONE_ACCOUNT;
  auto n = parse_number(s, 0xFF);
  if (n) return *n;
  return std::nullopt;
}

std::string rights_text(ULONG r) {
  switch (r) {
    case SECURE_NEVER_ACCOUNT: return "never";
    case SECURE_ADM_ACCOUNT: return "admin";
    case SECURE_USER_ACCOUNT: return "user";
    case SECURE_ADM_OR_USER_ACCOUNT: return "user-or-admin";
    case SECURE_ANYONE_ACCOUNT: return "anyone";
    default: {
      char b[16];
      snprintf(b, sizeof b, "0x%02lX", static_cast<unsigned long>(r));
      return b;
    }
  }
}

// The rights an option names, anyone when it is not given; nullopt after a
// usage message.
std::optional<ULONG> rights_option(const option_value& v, const char* cmd) {
  if (!v.value) return ULONG{SECURE_ANYONE_ACCOUNT};
  auto r = parse_rights(*v.value);
  if (!r) usage_error(cmd, "unknown rights \"" + *v.value + "\"");
  return r;
}

// The --offset value, 0 when it is not given; nullopt after a usage message.
std::optional<uint32_t> offset_option(const option_value& v, const char* cmd) {
  if (!v.value) return uint32_t{0};
  auto n = parse_number(*v.value, 0xFFFF);
  if (!n) usage_error(cmd, "--offset must be a number from 0 to 65535");
  return n;
}

int run_create(context& ctx, args& a) {
  const char* cmd = "file create";
  app_session s;
  if (int r = s.take_options(a, cmd); r != exit_ok) return r;
  auto read = take_option(a, "--read");
  auto write = take_option(a, "--write");
  if (read.missing || write.missing) return usage_error(cmd, "--read and --write need a value");
  auto rr = rights_option(read, cmd);
  if (!rr) return exit_usage;
  auto wr = rights_option(write, cmd);
  if (!wr) return exit_usage;
  if (a.size() != 2) return usage_error(cmd, "give the file name and its size");
  auto size = parse_number(a[1], 0xFFFF);
  if (!size) return usage_error(cmd, "SIZE must be a number from 0 to 65535");
  HAPPLICATION h = s.open(ctx);
  if (h == nullptr) return exit_failed;
  return check(SKF_CreateFile(h, a[0].data(), *size, *rr, *wr), "SKF_CreateFile") ? exit_ok
                                                                                   : exit_failed;
}

int run_list(context& ctx, args& a) {
  app_session s;
  if (int r = s.take_options(a, "file list"); r != exit_ok) return r;
  if (!a.empty()) return usage_error("file list", "no arguments expected");
  HAPPLICATION h = s.open(ctx);
  if (h == nullptr) return exit_failed;
  ULONG size = 0;
  if (!check(SKF_EnumFiles(h, nullptr, &size), "SKF_EnumFiles")) return exit_failed;
  std::vector<char> list(size + 2, '\0');
  if (!check(SKF_EnumFiles(h, list.data(), &size), "SKF_EnumFiles")) return exit_failed;
  for (const std::string& n : split_names(list, size)) printf("%s\n", n.c_str());
  return exit_ok;
}

int run_info(context& ctx, args& a) {
  app_session s;
  if (int r = s.take_options(a, "file info"); r != exit_ok) return r;
  if (a.size() != 1) return usage_error("file info", "give the file name");
  HAPPLICATION h = s.open(ctx);
  if (h == nullptr) return exit_failed;
  FILEATTRIBUTE fa;
  memset(&fa, 0, sizeof fa);
  if (!check(SKF_GetFileInfo(h, a[0].data(), &fa), "SKF_GetFileInfo")) return exit_failed;
  printf("%-14s %s\n", "name:", field_text(fa.FileName, sizeof fa.FileName).c_str());
  printf("%-14s %lu bytes\n", "size:", static_cast<unsigned long>(fa.FileSize));
  printf("%-14s %s\n", "read rights:", rights_text(fa.ReadRights).c_str());
  printf("%-14s %s\n", "write rights:", rights_text(fa.WriteRights).c_str());
  return exit_ok;
}

int run_read(context& ctx, args& a) {
  const char* cmd = "file read";
  app_session s;
  if (int r = s.take_options(a, cmd); r != exit_ok) return r;
  auto offset_opt = take_option(a, "--offset");
  auto size_opt = take_option(a, "--size");
  auto out = take_option(a, "--out");
  if (offset_opt.missing || size_opt.missing || out.missing)
    return usage_error(cmd, "an option is missing its value");
  if (a.size() != 1) return usage_error(cmd, "give the file name");
  auto offset = offset_option(offset_opt, cmd);
  if (!offset) return exit_usage;
  std::optional<uint32_t> size;
  if (size_opt.value && !(size = parse_number(*size_opt.value, 0x10000)))
    return usage_error(cmd, "--size must be a number from 0 to 65536");
  HAPPLICATION h = s.open(ctx);
  if (h == nullptr) return exit_failed;
  if (!size) {
    FILEATTRIBUTE fa;
    if (!check(SKF_GetFileInfo(h, a[0].data(), &fa), "SKF_GetFileInfo")) return exit_failed;
    size = fa.FileSize > *offset ? fa.FileSize - *offset : 0;
  }
  bytes data(*size);
  ULONG len = *size;
  if (!check(SKF_ReadFile(h, a[0].data(), *offset, *size, data.data(), &len), "SKF_ReadFile"))
    return exit_failed;
  data.resize(len);
  return write_data(data, out.value.value_or("")) ? exit_ok : exit_failed;
}

int run_write(context& ctx, args& a) {
  const char* cmd = "file write";
  app_session s;
  if (int r = s.take_options(a, cmd); r != exit_ok) return r;
  auto offset_opt = take_option(a, "--offset");
  if (offset_opt.missing) return usage_error(cmd, "--offset needs a number");
  if (a.size() != 2) return usage_error(cmd, "give the file name and the data");
  auto offset = offset_option(offset_opt, cmd);
  if (!offset) return exit_usage;
  auto data = read_data(a[1]);
  if (!data) return exit_failed;
  HAPPLICATION h = s.open(ctx);
  if (h == nullptr) return exit_failed;
  return check(SKF_WriteFile(h, a[0].data(), *offset, data->data(), static_cast<ULONG>(data->size())),
               "SKF_WriteFile")
             ? exit_ok
             : exit_failed;
}

int run_delete(context& ctx, args& a) {
  app_session s;
  if (int r = s.take_options(a, "file delete"); r != exit_ok) return r;
  if (a.size() != 1) return usage_error("file delete", "give the file name");
  HAPPLICATION h = s.open(ctx);
  if (h == nullptr) return exit_failed;
  return check(SKF_DeleteFile(h, a[0].data()), "SKF_DeleteFile") ? exit_ok : exit_failed;
}

const std::string create_usage = std::string(app_usage) +
                                 " [--read RIGHTS] [--write RIGHTS] NAME SIZE";
const std::string list_usage = app_usage;
const std::string info_usage = std::string(app_usage) + " NAME";
const std::string read_usage = std::string(app_usage) + " [--offset N] [--size N] [--out FILE] NAME";
const std::string write_usage = std::string(app_usage) + " [--offset N] NAME DATA";
const std::string delete_usage = std::string(app_usage) + " NAME";

const registrar reg{{
    {"file create", create_usage.c_str(),
     "create a file (rights: anyone (default), user, admin, user-or-admin, never)", run_create},
    {"file list", list_usage.c_str(), "list the files of an application", run_list},
    {"file info", info_usage.c_str(), "show a file's size and rights", run_info},
    {"file read", read_usage.c_str(), "read a file (to its end by default; hex, or to FILE)",
     run_read},
    {"file write", write_usage.c_str(), "write data into a file", run_write},
    {"file delete", delete_usage.c_str(), "delete a file", run_delete},
}};

}  // namespace
}  // namespace skftool
