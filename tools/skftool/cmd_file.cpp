// File commands: file create, list, info, read, write, delete.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app_session.h"
#include "commands.h"

namespace skftool {

namespace {

// Reads and writes go in pieces of this size so that progress can be shown.
constexpr uint32_t piece = 8192;

// read_size is optional so that an explicit --size 0, which reads nothing, differs from no --size,
// which reads to the end. The rights start as text that parse_rights has to accept, because
// run_create uses its result without a test.
struct file_options {
  app_session s;
  std::string name;
  uint32_t size = 0;
  std::optional<uint32_t> read_size;
  uint32_t offset = 0;
  std::string read_rights = "anyone", write_rights = "anyone";
  std::string data, out;
};

int run_create(context& ctx, file_options& o) {
  HAPPLICATION h = o.s.open(ctx);
  if (h == nullptr) return exit_failed;
  // Dereferencing parse_rights relies on the options: rights_validator has refused unknown words
  // during parsing.
  return check(SKF_CreateFile(h, o.name.data(), o.size, *parse_rights(o.read_rights),
                              *parse_rights(o.write_rights)),
               "SKF_CreateFile")
             ? exit_ok
             : exit_failed;
}

int run_list(context& ctx, file_options& o) {
  HAPPLICATION h = o.s.open(ctx);
  if (h == nullptr) return exit_failed;
  // The list is fetched in two calls: the first, with a null buffer, gives the size, the second
  // the names.
  ULONG size = 0;
  if (!check(SKF_EnumFiles(h, nullptr, &size), "SKF_EnumFiles")) return exit_failed;
  // Two extra zero bytes keep the buffer non-empty and ended by a double zero even when the token
  // reports a size of 0.
  std::vector<char> list(size + 2, '\0');
  if (!check(SKF_EnumFiles(h, list.data(), &size), "SKF_EnumFiles")) return exit_failed;
  print_names(ctx, split_names(list, size));
  return exit_ok;
}

int run_info(context& ctx, file_options& o) {
  HAPPLICATION h = o.s.open(ctx);
  if (h == nullptr) return exit_failed;
  FILEATTRIBUTE fa;
  memset(&fa, 0, sizeof fa);
  if (!check(SKF_GetFileInfo(h, o.name.data(), &fa), "SKF_GetFileInfo")) return exit_failed;
  fields f;
  f.add("name", field_text(fa.FileName, sizeof fa.FileName));
  // The size is passed twice, as text with its unit and as a plain number.
  f.add("size", std::to_string(fa.FileSize) + " bytes", fa.FileSize);
  f.add("read rights", rights_text(fa.ReadRights));
  f.add("write rights", rights_text(fa.WriteRights));
  f.print(ctx, 14);
  return exit_ok;
}

// Asks for the file's size first, then reads in pieces and writes the output once all are in. A
// failure on the way therefore produces no partial output.
int run_read(context& ctx, file_options& o) {
  HAPPLICATION h = o.s.open(ctx);
  if (h == nullptr) return exit_failed;
  FILEATTRIBUTE fa;
  memset(&fa, 0, sizeof fa);
  if (!check(SKF_GetFileInfo(h, o.name.data(), &fa), "SKF_GetFileInfo")) return exit_failed;
  if (o.offset > fa.FileSize)
    return fail("offset " + std::to_string(o.offset) + " is past the end of " + o.name + " (" +
                std::to_string(fa.FileSize) + " bytes)");
  // What the file holds from the offset on; a read never goes past its end.
  uint32_t left = fa.FileSize - o.offset;
  // With a file of 20000 bytes and offset 1000, left is 19000. No --size, or --size 30000 with a
  // warning, reads 19000 bytes; --size 100 reads 100. An offset equal to the file size leaves 0,
  // so the loop is skipped and the output is empty.
  uint32_t want = o.read_size ? std::min(*o.read_size, left) : left;
  if (o.read_size && *o.read_size > left)
    warn(std::to_string(left) + " bytes of " + o.name + " from offset " + std::to_string(o.offset) +
         ", not " + std::to_string(*o.read_size));
  bytes data;
  progress bar(ctx, "reading " + o.name, want);
  while (data.size() < want) {
    // The loop condition keeps data.size() below want, so the subtraction cannot wrap. 19000 bytes
    // go as 8192, 8192 and 2616.
    uint32_t n = std::min<uint32_t>(piece, want - static_cast<uint32_t>(data.size()));
    size_t at = data.size();
    data.resize(at + n);
    ULONG len = n;
    if (!check(SKF_ReadFile(h, o.name.data(), o.offset + static_cast<uint32_t>(at), n,
                            data.data() + at, &len),
               "SKF_ReadFile"))
      return exit_failed;
    // A larger count would make the next resize pad the data with zeros that were never read.
    if (len > n) return fail("SKF_ReadFile gave more bytes than asked for");
    // A short read is kept as it is, and the next round continues from the new end of the data.
    data.resize(at + len);
    // Without this break a token that keeps answering with zero bytes would hold the loop forever.
    if (len == 0) break;  // the token has no more
    bar.advance(data.size());
  }
  return write_data(data, o.out) ? exit_ok : exit_failed;
}

int run_write(context& ctx, file_options& o) {
  // The data is read before the application is opened, so malformed input is reported before the
  // token is involved.
  auto data = read_data(o.data);
  if (!data) return exit_failed;
  HAPPLICATION h = o.s.open(ctx);
  if (h == nullptr) return exit_failed;
  progress bar(ctx, "writing " + o.name, data->size());
  size_t at = 0;
  // The body runs at least once: empty data still makes one SKF_WriteFile call with length 0, so a
  // wrong file name is not passed over in silence. 20000 bytes go as 8192, 8192 and 3616. Pieces
  // accepted before a failure are not undone.
  do {
    ULONG n = static_cast<ULONG>(std::min<size_t>(piece, data->size() - at));
    if (!check(SKF_WriteFile(h, o.name.data(), o.offset + static_cast<ULONG>(at), data->data() + at, n),
               "SKF_WriteFile"))
      return exit_failed;
    at += n;
    bar.advance(at);
  } while (at < data->size());
  return exit_ok;
}

int run_delete(context& ctx, file_options& o) {
  HAPPLICATION h = o.s.open(ctx);
  if (h == nullptr) return exit_failed;
  return check(SKF_DeleteFile(h, o.name.data()), "SKF_DeleteFile") ? exit_ok : exit_failed;
}

// A file command with its own options: --app, the PIN options and (when
// `named`) the file name.
CLI::App* file_command(command_line& cl, CLI::App* fam, const char* name, const char* help,
                       int (*run)(context&, file_options&), std::shared_ptr<file_options>& o,
                       bool named = true) {
  // o is an out parameter: it is replaced by a fresh structure, and the caller binds further
  // options to that one. The handler keeps its own shared pointer, so a later replacement does not
  // affect it.
  o = std::make_shared<file_options>();
  CLI::App* c = cl.command(fam, name, help, [o, run](context& ctx) { return run(ctx, *o); });
  o->s.add_options(c);
  if (named) c->add_option("NAME", o->name, "the file")->required();
  return c;
}

// Shared by read and write. Offsets stop at 65535, the largest SIZE that create accepts.
CLI::Option* add_offset(CLI::App* c, uint32_t& offset) {
  return c->add_option("--offset", offset, "where in the file to start")
      ->type_name("N")
      ->check(CLI::Range(0, 0xFFFF));
}

void add(command_line& cl) {
  CLI::App* fam = cl.family("file", "files of an application");
  // Each file_command call points o at a new structure, so the options of a command must be added
  // before the next call.
  std::shared_ptr<file_options> o;
  CLI::App* c = file_command(cl, fam, "create", "create a file", run_create, o);
  c->add_option("SIZE", o->size, "its size in bytes")->required()->check(CLI::Range(0, 0xFFFF));
  c->add_option("--read", o->read_rights, "who may read it")->type_name("RIGHTS")->check(rights_validator());
  c->add_option("--write", o->write_rights, "who may write it")->type_name("RIGHTS")->check(rights_validator());
  file_command(cl, fam, "list", "list the files of an application", run_list, o, false);
  file_command(cl, fam, "info", "show a file's size and rights", run_info, o);
  c = file_command(cl, fam, "read", "read a file (to its end by default; hex, or to FILE)", run_read, o);
  add_offset(c, o->offset);
  c->add_option("--size", o->read_size, "read at most N bytes (default: to the end)")
      ->type_name("N")
      ->check(CLI::Range(0, 0x10000));
  add_out(c, o->out, "write the bytes to FILE instead of hex on standard output");
  c = file_command(cl, fam, "write", "write data into a file", run_write, o);
  add_offset(c, o->offset);
  c->add_option("DATA", o->data, "the data: hex digits, @FILE or - (standard input)")->required();
  file_command(cl, fam, "delete", "delete a file", run_delete, o);
}

const registrar reg{add};

}  // namespace
}  // namespace skftool
