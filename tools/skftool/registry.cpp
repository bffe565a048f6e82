// The command registry, argument parsing and output helpers.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "commands.h"

namespace skftool {

namespace {

std::vector<command>& registry() {
  // A function-local object: registrars of other files may run first.
  static std::vector<command> commands;
  return commands;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

registrar::registrar(std::initializer_list<command> commands) {
  auto& r = registry();
  for (const command& c : commands) r.push_back(c);
  std::sort(r.begin(), r.end(),
            [](const command& a, const command& b) { return strcmp(a.name, b.name) < 0; });
}

const std::vector<command>& all_commands() { return registry(); }

int fail(const std::string& message) {
  fprintf(stderr, "skftool: %s\n", message.c_str());
  return exit_failed;
}

int usage_error(const char* command_name, const std::string& message) {
  fprintf(stderr, "skftool %s: %s\n", command_name, message.c_str());
  for (const command& c : all_commands())
    if (strcmp(c.name, command_name) == 0)
      fprintf(stderr, "usage: skftool [options] %s %s\n", c.name, c.usage);
  return exit_usage;
}

option_value take_option(args& a, const char* name) {
  option_value r;
  std::string eq = std::string(name) + "=";
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == name) {
      if (i + 1 >= a.size()) {
        r.missing = true;
        a.erase(a.begin() + static_cast<long>(i));
        return r;
      }
      r.value = a[i + 1];
      a.erase(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i) + 2);
      return r;
    }
    if (a[i].compare(0, eq.size(), eq) == 0) {
      r.value = a[i].substr(eq.size());
      a.erase(a.begin() + static_cast<long>(i));
      return r;
    }
  }
  return r;
}

bool take_flag(args& a, const char* name) {
  auto it = std::find(a.begin(), a.end(), name);
  if (it == a.end()) return false;
  a.erase(it);
  return true;
}

std::optional<uint32_t> parse_number(const std::string& s, uint32_t max) {
  if (s.empty() || s.size() > 12) return std::nullopt;
  uint64_t v = 0;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (size_t i = 2; i < s.size(); ++i) {
      int d = hex_digit(s[i]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
  } else {
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
  }
  if (v > max) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::optional<bytes> parse_hex(const std::string& s) {
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = 2;
  bytes out;
  int high = -1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == ':' || c == '\n' || c == '\t') {
      if (high >= 0) return std::nullopt;  // a separator inside a byte
      continue;
    }
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + d));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

std::optional<bytes> read_data(const std::string& arg) {
  if (arg == "-") {
    bytes b((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    return b;
  }
  if (!arg.empty() && arg[0] == '@') {
    std::ifstream f(arg.substr(1), std::ios::binary);
    if (!f) {
      fail("cannot read " + arg.substr(1) + ": " + strerror(errno));
      return std::nullopt;
    }
    bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) {
      fail("cannot read " + arg.substr(1));
      return std::nullopt;
    }
    return b;
  }
  auto h = parse_hex(arg);
  if (!h) fail("not hexadecimal data: \"" + arg + "\" (give hex digits, @FILE or -)");
  return h;
}

std::vector<std::string> split_names(const std::vector<char>& buf, size_t size) {
  std::vector<std::string> out;
  for (size_t i = 0; i < size && i < buf.size() && buf[i] != '\0';) {
    std::string n(&buf[i], strnlen(&buf[i], buf.size() - i));
    i += n.size() + 1;
    out.push_back(n);
  }
  return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

std::string field_text(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

bool print_or_write(const std::string& text, const option_value& out) {
  if (!out.value) {
    fputs(text.c_str(), stdout);
    return true;
  }
  return write_data(bytes(text.begin(), text.end()), *out.value);
}

bool write_data(const bytes& b, const std::string& file) {
  if (file.empty()) {
    printf("%s\n", to_hex(b).c_str());
    return true;
  }
  FILE* f = fopen(file.c_str(), "wb");
  if (f == nullptr) {
    fail("cannot write " + file + ": " + strerror(errno));
    return false;
  }
  bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
  ok = (fclose(f) == 0) && ok;
  if (!ok) fail("cannot write " + file);
  return ok;
}

}  // namespace skftool
