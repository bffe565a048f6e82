// A fresh directory of the test's own under /tmp (mkdtemp: mode 0700, a name
// no other run has), removed with everything in it when the object goes.
// /tmp rather than TMPDIR: bus sockets are made inside it, and a socket path
// has to stay short.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace skf::test {

class temp_dir {
 public:
  explicit temp_dir(const std::string& prefix = "skf-test") {
    std::string tmpl("/tmp/");
    tmpl.append(prefix).append(".XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    text_ = tmpl;
    path_ = tmpl;
  }
  ~temp_dir() {
    // A test may have taken the owner's rights away to see them refused.
    ::chmod(text_.c_str(), 0700);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& str() const { return text_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // A subdirectory that only the owner may use (e.g. a private bus).
  std::filesystem::path private_subdir(const std::string& name) const {
    std::filesystem::path p = path_ / name;
    std::filesystem::create_directory(p);
    ::chmod(p.c_str(), 0700);
    return p;
  }

 private:
  std::string text_;
  std::filesystem::path path_;
};

}  // namespace skf::test
