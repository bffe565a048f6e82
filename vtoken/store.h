// The token's persistent store.
//
// One directory per token. Inside it:
//   token.bin      the state image (format below)
//   token.bin.tmp  a new image being written; ignored and removed on open
//   lock           held exclusively (flock, LockFileEx) while a token object
//                  has the directory
//
// Image format, all numbers big-endian:
//   0   8  magic "VTOKSTOR"
//   8   2  format version (1)
//   10  2  zero
//   12  4  body length L
//   16  L  body: a sequence of sections
//   16+L 32 SHA-256 of bytes 0 .. 16+L-1
// Section: tag (4 printable characters), section version (2), payload
// length (4), payload. Version 1 has the sections "DEVI" (device info, name,
// hardware serial) and "OEMA" (the OEM area), then one section per family
// that keeps state, in tag order. A file with another magic or format
// version, a bad checksum, a missing, repeated or unknown section, a section
// version its reader does not know or a payload that does not parse exactly
// is refused as a whole (store_error); nothing is half-loaded.
//
// Every write is atomic: the image goes to token.bin.tmp, which is synced
// and renamed over token.bin, and then the directory is synced. A process
// killed at any moment leaves either the old or the new image. The file
// calls are the OS's own (store_posix.cpp: open, flock, fsync, rename;
// store_win32.cpp: CreateFileW, LockFileEx, FlushFileBuffers, MoveFileExW
// with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "vtoken/bytes.h"
#include "vtoken/model.h"

namespace vtoken {

struct store_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr uint16_t store_format_version = 1;
// A generous bound on an image: the OEM area plus room for the families.
inline constexpr size_t max_image_size = 64u << 20;

// Field writer for section payloads.
class store_writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { append_be16(out_, v); }
  void u32(uint32_t v) { append_be32(out_, v); }
  void blob(const uint8_t* p, size_t n);
  void blob(const bytes& b) { blob(b.data(), b.size()); }
  void str(const std::string& s) { blob(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  bytes& data() { return out_; }

 private:
  bytes out_;
};

// Field reader for section payloads: every read is bounds-checked and throws
// store_error naming the section when the payload is too short.
class store_reader {
 public:
  store_reader(const uint8_t* p, size_t n, std::string section)
      : p_(p), n_(n), section_(std::move(section)) {}
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  // A length-prefixed blob of at most `max` bytes.
  bytes blob(size_t max);
  std::string str(size_t max);
  // Throws unless every byte was read.
  void done() const;
  [[noreturn]] void fail(const std::string& why) const;

 private:
  const uint8_t* need(size_t k);
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
  std::string section_;
};

using state_factory = std::function<std::unique_ptr<family_state>()>;
using state_factories = std::map<std::string, state_factory>;

bytes serialize_model(const token_model& m);
// Throws store_error (with the reason) for anything but a complete, valid image.
token_model deserialize_model(const bytes& image, const state_factories& factories);

struct store_options {
  // fsync files and the directory on every write. Off only for fuzzing and
  // throwaway stores where durability does not matter.
  bool sync = true;
};

class token_store {
 public:
  // Opens the token directory (created private, mode 0700, when missing) and
  // takes its lock; throws store_error when another owner holds it.
  explicit token_store(std::filesystem::path dir, store_options opt = {});
  ~token_store();
  token_store(const token_store&) = delete;
  token_store& operator=(const token_store&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file() const { return dir_ / "token.bin"; }
  bool exists() const;
  bytes read() const;
  void write(const bytes& image);

  // Test hook: the next `n` writes fail as if the disk were full.
  void fail_next_writes(unsigned n) { fail_writes_ = n; }

 private:
  // The OS side: writes token.bin.tmp, syncs it and renames it over token.bin.
  void write_image(const bytes& image);

  std::filesystem::path dir_;
  store_options opt_;
  intptr_t lock_ = -1;  // the lock file's descriptor (POSIX) or HANDLE (Windows)
  unsigned fail_writes_ = 0;
};

}  // namespace vtoken
