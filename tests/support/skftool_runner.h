// Runs the skftool program for the end-to-end tests of its commands and
// captures what it prints and its exit status. SKF_SKFTOOL_EXE is the path
// of the built program (a compile definition of every test).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace skftool_run {

struct run_result {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out, err;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Runs skftool with the arguments (no shell between), with TMPDIR and
// SKF_VBUS set to the given folders; standard output and standard error go
// to the files "out" and "err" in `scratch` and come back apart.
inline run_result run_direct(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                             const std::filesystem::path& tmpdir, const std::filesystem::path& bus) {
  run_result r;
  std::string out = (scratch / "out").string(), err = (scratch / "err").string();
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) _exit(126);
    dup2(o, 1);
    dup2(e, 2);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    setenv("SKF_VBUS", bus.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(SKF_SKFTOOL_EXE)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(SKF_SKFTOOL_EXE, argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// The shell command line of skftool on its embedded virtual token with a
// kept store; the caller adds its redirections.
inline std::string virtual_command(const std::filesystem::path& store, const std::string& arguments) {
  return std::string(SKF_SKFTOOL_EXE) + " --virtual --virtual-store " + store.string() + " " +
         arguments;
}

// Runs a shell command line; `out` is what it writes to standard output.
inline run_result run_shell(const std::string& command_line) {
  run_result r;
  FILE* p = popen(command_line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace skftool_run
