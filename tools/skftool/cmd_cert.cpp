// Certificate commands: import a DER or PEM file into a container, export
// one as DER or PEM.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "app_common.h"

namespace skftool {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The base64 text between the first BEGIN line and its END line, decoded.
// nullopt when the text is not PEM.
std::optional<bytes> pem_decode(const std::string& text) {
  size_t begin = text.find("-----BEGIN ");
  if (begin == std::string::npos) return std::nullopt;
  size_t body = text.find('\n', begin);
  size_t end = text.find("-----END ", begin);
  if (body == std::string::npos || end == std::string::npos || end < body) return std::nullopt;
  bytes out;
  uint32_t acc = 0;
  int bits = 0;
  bool padded = false;
  for (size_t i = body + 1; i < end; ++i) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padded = true;
      continue;
    }
    int v = base64_value(c);
    if (v < 0 || padded) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string pem_encode(const bytes& der) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < der.size(); i += 3) {
    uint32_t v = uint32_t{der[i]} << 16;
    if (i + 1 < der.size()) v |= uint32_t{der[i + 1]} << 8;
    if (i + 2 < der.size()) v |= der[i + 2];
    b64.push_back(alphabet[(v >> 18) & 63]);
    b64.push_back(alphabet[(v >> 12) & 63]);
    b64.push_back(i + 1 < der.size() ? alphabet[(v >> 6) & 63] : '=');
    b64.push_back(i + 2 < der.size() ? alphabet[v & 63] : '=');
  }
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END CERTIFICATE-----\n";
  return out;
}

std::optional<container_target> take_target(args& a, const char* name) {
  auto t = take_container_target(a, name);
  if (!t) return std::nullopt;
  t->sign = !take_flag(a, "--exchange");
  take_flag(a, "--sign");
  return t;
}

int run_import(context& ctx, args& a) {
  const char* name = "cert import";
  auto t = take_target(a, name);
  if (!t) return exit_usage;
  option_value pin_opt = take_option(a, "--pin");
  if (pin_opt.missing) return usage_error(name, "--pin needs a value");
  if (a.size() != 1) return usage_error(name, "give the certificate file (DER or PEM)");
  std::ifstream f(a[0], std::ios::binary);
  if (!f) return fail("cannot read " + a[0]);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  bytes der;
  if (content.find("-----BEGIN ") != std::string::npos) {
    auto d = pem_decode(content);
    if (!d) return fail(a[0] + ": not a readable PEM file");
    der = std::move(*d);
  } else {
    der.assign(content.begin(), content.end());
  }
  if (der.empty()) return fail(a[0] + ": empty file");
  std::optional<secret> pin = pin_or_prompt(pin_opt, "user PIN: ");
  if (!pin) return exit_failed;
  open_app_container cont;
  if (!cont.open(ctx, t->app, t->container, &*pin)) return exit_failed;
  if (!check(SKF_ImportCertificate(cont.get(), t->sign ? TRUE : FALSE, der.data(),
                                   static_cast<ULONG>(der.size())),
             "SKF_ImportCertificate"))
    return exit_failed;
  printf("imported %zu bytes as the %s certificate\n", der.size(), t->sign ? "signing" : "exchange");
  return exit_ok;
}

int run_export(context& ctx, args& a) {
  const char* name = "cert export";
  auto t = take_target(a, name);
  if (!t) return exit_usage;
  bool pem = take_flag(a, "--pem");
  option_value out = take_option(a, "--out");
  if (out.missing) return usage_error(name, "--out needs a file name");
  if (!a.empty()) return usage_error(name, "unexpected argument " + a[0]);
  open_app_container cont;
  if (!cont.open(ctx, t->app, t->container)) return exit_failed;
  ULONG len = 0;
  BOOL flag = t->sign ? TRUE : FALSE;
  if (!check(SKF_ExportCertificate(cont.get(), flag, nullptr, &len), "SKF_ExportCertificate"))
    return exit_failed;
  bytes der(len);
  if (!check(SKF_ExportCertificate(cont.get(), flag, der.data(), &len), "SKF_ExportCertificate"))
    return exit_failed;
  der.resize(len);
  // Without --out the certificate goes to standard output as PEM.
  if (!out.value || pem) return print_or_write(pem_encode(der), out) ? exit_ok : exit_failed;
  return write_data(der, *out.value) ? exit_ok : exit_failed;
}

const registrar reg{{
    {"cert import", "--app NAME --container NAME [--sign|--exchange] [--pin PIN] FILE",
     "log in and import a certificate (DER or PEM file)", run_import},
    {"cert export", "--app NAME --container NAME [--sign|--exchange] [--out FILE [--pem]]",
     "export a certificate (PEM on standard output, or DER/PEM to FILE)", run_export},
}};

}  // namespace
}  // namespace skftool
