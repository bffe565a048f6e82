// What skftool needs of the operating system, behind one interface:
// os_posix.cpp implements it with POSIX calls, os_win32.cpp with Win32 ones.
// Nothing else in skftool includes an OS header.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace skftool::os {

// Makes standard input and output carry bytes as they are (no newline
// translation), before the first read or write.
void binary_std_streams();

// Sets an environment variable for this process (and the library in it).
void set_env(const char* name, const std::string& value);

// True when standard error is a terminal.
bool stderr_is_terminal();

// The library this process runs on, as --version shows it: its version and
// path where the system tells them ("libskf 0.1.0 (/usr/lib/libskf.so.0.1.0)").
std::string library_text();

// A new directory under the user's temporary folder that only the user can
// use. nullopt after setting `error` to the reason.
std::optional<std::filesystem::path> make_private_temp_dir(std::string* error);

// Why the library skips the virtual bus it reads (SKF_VBUS, else its
// default directory): missing, a link, not the user's, open to others.
// Empty when it reads it.
std::string bus_problem();

// Where this run reaches the I/O service when the library is in pipe mode;
// empty when it is not.
std::string pipe_mode_endpoint();
// The service's default endpoint of the --iosvc option, which puts the
// library into pipe mode for the run; null where a process cannot choose
// pipe mode (on Windows it follows the protected-mode query).
const char* iosvc_option_default();

// Creates (or truncates) a file only its owner can read and write, for
// private keys; null when that fails.
std::FILE* create_private_file(const std::string& path);

// Reads PIN lines: from the process's terminal with echo off (the prompt
// goes to the terminal), or from standard input when there is no terminal.
class secret_reader {
 public:
  // Opens the terminal; without one reads standard input if
  // `stdin_allowed`, else is not usable().
  explicit secret_reader(bool stdin_allowed);
  ~secret_reader();
  secret_reader(const secret_reader&) = delete;
  secret_reader& operator=(const secret_reader&) = delete;

  bool usable() const;
  // True when the lines are typed blind on a terminal (a new PIN is then
  // asked twice).
  bool on_terminal() const;
  // Shows the prompt and appends one line (at most 257 characters, without
  // its end) to `line`. False when nothing came.
  bool read_line(const char* prompt, std::string& line);

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// Calls `on_interrupt` once, from a thread of its own (never from a signal
// handler), when the user interrupts the program (Ctrl-C, SIGINT, SIGTERM)
// while the hook exists.
class interrupt_hook {
 public:
  explicit interrupt_hook(std::function<void()> on_interrupt);
  ~interrupt_hook();
  interrupt_hook(const interrupt_hook&) = delete;
  interrupt_hook& operator=(const interrupt_hook&) = delete;
  // True once the interrupt came.
  bool interrupted() const;

 private:
  struct state;
  std::unique_ptr<state> s_;
};

}  // namespace skftool::os
