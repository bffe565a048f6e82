// Certificate commands: import an X.509 certificate (PEM or DER) into a
// container, export one as PEM or DER. OpenSSL reads what is imported, so
// only certificates go in.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "app_common.h"
#include "ossl.h"

namespace skftool {

namespace {

// Shared by import and export. With exchange left false, both work on the signing certificate.
struct cert_options {
  std::string app, container, file, out;
  bool exchange = false, der = false;
  pin_source pin;
};

std::string subject_of(X509* x) {
  // Given a null buffer, OpenSSL allocates the text itself, so it is copied into out and then
  // released with OPENSSL_free, which accepts null.
  char* s = X509_NAME_oneline(X509_get_subject_name(x), nullptr, 0);
  std::string out = s != nullptr ? s : "?";
  OPENSSL_free(s);
  return out;
}

// The DER of the first certificate in a PEM or DER file, with a warning
// about any further certificates of a PEM chain; nullopt after printing
// the reason.
std::optional<bytes> certificate_der(const std::string& path, const bytes& content) {
  std::vector<ossl::x509_ptr> certs;
  const std::string text(content.begin(), content.end());
  // The PEM marker decides how the content is read. PEM text may hold several certificates, and
  // the loop collects them until no more is found; blocks of other kinds, such as a private key,
  // are passed over.
  if (text.find("-----BEGIN ") != std::string::npos) {
    ossl::bio_ptr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(x);
  } else {
    const unsigned char* p = content.data();
    ossl::x509_ptr x(d2i_X509(nullptr, &p, static_cast<long>(content.size())));
    // d2i_X509 moves p past what it parsed. Requiring p to reach the end refuses a file with bytes
    // after the certificate.
    if (x && p == content.data() + content.size()) certs.push_back(std::move(x));
  }
  if (certs.empty()) {
    fail(path + ": not an X.509 certificate (PEM or DER)");
    return std::nullopt;
  }
  if (certs.size() > 1) {
    std::string rest;
    // Starts at 1, since the first certificate is the one imported. A chain of three gives a
    // warning that names the first and lists the other two.
    for (size_t i = 1; i < certs.size(); ++i) rest += "\n  " + subject_of(certs[i].get());
    warn(path + " holds " + std::to_string(certs.size()) + " certificates; importing the first (" +
         subject_of(certs[0].get()) + "), leaving out:" + rest);
  }
  // Called with null, i2d_X509 only returns the length. The second call writes the bytes and
  // advances the pointer it is given, so it gets the copy q.
  int n = i2d_X509(certs[0].get(), nullptr);
  if (n <= 0) {
    fail(path + ": cannot encode the certificate");
    return std::nullopt;
  }
  bytes der(static_cast<size_t>(n));
  unsigned char* q = der.data();
  i2d_X509(certs[0].get(), &q);
  return der;
}

int run_import(context& ctx, cert_options& o) {
  auto content = read_file(o.file);
  if (!content) return exit_failed;
  // The file is read and parsed before the PIN is asked for, so a bad file fails without a prompt
  // or a login.
  auto der = certificate_der(o.file, *content);
  if (!der) return exit_failed;
  std::optional<secret> pin = get_pin(o.pin, "user PIN: ");
  if (!pin) return exit_failed;
  open_app_container cont;
  if (!cont.open(ctx, o.app, o.container, &*pin)) return exit_failed;
  if (!check(SKF_ImportCertificate(cont.get(), o.exchange ? FALSE : TRUE, der->data(),
                                   static_cast<ULONG>(der->size())),
             "SKF_ImportCertificate"))
    return exit_failed;
  printf("imported %zu bytes as the %s certificate\n", der->size(),
         o.exchange ? "exchange" : "signing");
  return exit_ok;
}

std::string pem_of(const bytes& der) {
  const unsigned char* p = der.data();
  // Parsing first shows whether the stored bytes are a certificate. If they are, OpenSSL writes
  // the PEM from the parsed object; if not, they are armoured unparsed, so the export still yields
  // something.
  ossl::x509_ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ossl::bio_ptr bio(BIO_new(BIO_s_mem()));
  if (x && bio && PEM_write_bio_X509(bio.get(), x.get()) == 1) {
    char* data = nullptr;
    // The pointer returned belongs to the BIO and has no terminating zero to rely on, so the text
    // is copied by length before the BIO is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }
  // Not a certificate (stored by another program): PEM-armoured as it is.
  ossl::bio_ptr mem(BIO_new(BIO_s_mem()));
  PEM_write_bio(mem.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  long n = BIO_get_mem_data(mem.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

int run_export(context& ctx, cert_options& o) {
  open_app_container cont;
  // No PIN is passed, unlike in run_import: reading a certificate is done without a login.
  if (!cont.open(ctx, o.app, o.container)) return exit_failed;
  ULONG len = 0;
  BOOL flag = o.exchange ? FALSE : TRUE;
  if (!check(SKF_ExportCertificate(cont.get(), flag, nullptr, &len), "SKF_ExportCertificate"))
    return exit_failed;
  // One byte more than reported, so that data() is not null even for length 0, which would turn
  // the second call into another size query. The resize below cuts it to the length really
  // written.
  bytes der(len + 1);
  if (!check(SKF_ExportCertificate(cont.get(), flag, der.data(), &len), "SKF_ExportCertificate"))
    return exit_failed;
  der.resize(len);
  // With no --out, DER goes to "-" rather than to the empty name, which elsewhere in the tool
  // stands for hex on standard output.
  if (o.der) return write_data(der, o.out.empty() ? "-" : o.out) ? exit_ok : exit_failed;
  return write_text(pem_of(der), o.out) ? exit_ok : exit_failed;
}

void add(command_line& cl) {
  CLI::App* fam = cl.family("cert", "certificates of a container");
  // Both commands bind their options to this one object, and their callbacks share ownership of
  // it, so it outlives add().
  auto o = std::make_shared<cert_options>();
  CLI::App* c = cl.command(fam, "import",
                           "log in and import an X.509 certificate (PEM or DER; of a PEM chain "
                           "the first)",
                           [o](context& ctx) { return run_import(ctx, *o); });
  add_container(c, o->app, o->container);
  add_key_pair(c, o->exchange);
  add_pin(c, o->pin, "--pin", "the user PIN");
  c->add_option("FILE", o->file, "the certificate file (- for standard input)")->required();
  c = cl.command(fam, "export", "export a certificate (PEM, or DER with --der)",
                 [o](context& ctx) { return run_export(ctx, *o); });
  add_container(c, o->app, o->container);
  add_key_pair(c, o->exchange);
  c->add_flag("--der", o->der, "DER instead of PEM");
  add_out(c, o->out, "write it to FILE instead of standard output");
}

const registrar reg{add};

}  // namespace
}  // namespace skftool
