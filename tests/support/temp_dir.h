// A fresh directory of the test's own, removed with everything in it when
// the object goes. On POSIX systems under /tmp (mkdtemp: mode 0700, a name no
// other run has; /tmp rather than TMPDIR: bus sockets are made inside it, and
// a socket path has to stay short). On Windows under the user's temporary
// folder, which only the user may use, with a random name made once.
#pragma once

#if !defined(_WIN32)
#include <stdlib.h>
#include <sys/stat.h>
#endif

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace skf::test {

class temp_dir {
 public:
  explicit temp_dir(const std::string& prefix = "skf-test") {
#if defined(_WIN32)
    std::random_device entropy;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 16 && path_.empty(); ++attempt) {
      std::filesystem::path p = base / (prefix + "." + std::to_string(entropy()) + std::to_string(entropy()));
      if (std::filesystem::create_directory(p)) path_ = p;
    }
    if (path_.empty()) throw std::runtime_error("no temporary directory for " + prefix);
    text_ = path_.string();
#else
    std::string tmpl("/tmp/");
    tmpl.append(prefix).append(".XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    text_ = tmpl;
    path_ = tmpl;
#endif
  }
  ~temp_dir() {
#if !defined(_WIN32)
    // A test may have taken the owner's rights away to see them refused.
    ::chmod(text_.c_str(), 0700);
#endif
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
#if !defined(_WIN32)
    ::chmod(p.c_str(), 0700);
#endif
    return p;
  }

 private:
  std::string text_;
  std::filesystem::path path_;
};

}  // namespace skf::test
