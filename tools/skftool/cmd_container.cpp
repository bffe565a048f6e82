// Container commands: create, list, info, delete, and "objects": every
// container's key pairs and certificates in one listing. Creating and
// deleting log in with the user PIN first (asked for when not given).
#include <openssl/x509.h>

#include <cstdio>

#include "app_common.h"
#include "ossl.h"

namespace skftool {

namespace {

// Turns the type number from SKF_GetContainerInfo into a word. A value outside the three constants
// becomes "unknown"; run_info prints the number beside the word, so a type of 7, if that is none
// of them, would still show as "unknown (7)".
const char* type_name(ULONG t) {
  switch (t) {
    case SKF_CONTAINER_TYPE_EMPTY: return "empty";
    case SKF_CONTAINER_TYPE_RSA: return "RSA";
    case SKF_CONTAINER_TYPE_SM2: return "SM2";
    default: return "unknown";
  }
}

// One object serves all the container commands, each of which reads only the fields its own
// options fill. The pin source is used by create and delete alone.
struct container_options {
  std::string app, container;
  pin_source pin;
};

int run_create(context& ctx, container_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  auto pin = get_pin(o.pin, "user PIN: ");
  // The test for a missing PIN has to come first: the short circuit keeps *pin from being read
  // when get_pin gave nothing.
  if (!pin || !login(app.get(), USER_TYPE, *pin)) return exit_failed;
  HCONTAINER c = nullptr;
  // The name goes in through data() as a writable char pointer, which is why the create and delete
  // handlers take their options by non-const reference.
  if (!check(SKF_CreateContainer(app.get(), o.container.data(), &c), "SKF_CreateContainer"))
    return exit_failed;
  // Creating also hands back an open handle. Nothing more is done with the new container here, so
  // the handle is closed at once.
  SKF_CloseContainer(c);
  printf("created container %s\n", o.container.c_str());
  return exit_ok;
}

int run_delete(context& ctx, container_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  auto pin = get_pin(o.pin, "user PIN: ");
  if (!pin || !login(app.get(), USER_TYPE, *pin)) return exit_failed;
  // Asked before deleting so that a mistyped name gets a message naming both the container and the
  // application, and the delete call is not made.
  if (!has_container(app.get(), o.container))
    return fail("no container " + o.container + " in application " + o.app);
  if (!check(SKF_DeleteContainer(app.get(), o.container.data()), "SKF_DeleteContainer"))
    return exit_failed;
  printf("deleted container %s\n", o.container.c_str());
  return exit_ok;
}

// The container names of an application; nullopt after printing the reason.
std::optional<std::vector<std::string>> container_names(HAPPLICATION app) {
  // The usual two-call pattern: a null buffer makes the library report the size it needs, and the
  // second call fills a buffer of that size.
  ULONG size = 0;
  if (!check(SKF_EnumContainer(app, nullptr, &size), "SKF_EnumContainer")) return std::nullopt;
  // The extra zero byte keeps the buffer non-empty, and data() therefore a real pointer, even when
  // the reported size is 0. A null pointer in the second call would turn it into another size
  // query.
  std::vector<char> buf(size + 1, '\0');
  if (!check(SKF_EnumContainer(app, buf.data(), &size), "SKF_EnumContainer")) return std::nullopt;
  return split_names(buf, size);
}

int run_list(context& ctx, const container_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  auto names = container_names(app.get());
  if (!names) return exit_failed;
  print_names(ctx, *names);
  return exit_ok;
}

// Prints the type as word and number, then the four other values as plain numbers in the order the
// call's arguments return them, without interpreting them.
int run_info(context& ctx, const container_options& o) {
  open_app_container cont;
  if (!cont.open(ctx, o.app, o.container)) return exit_failed;
  BYTE type = 0, b9 = 0, b10 = 0;
  ULONG v1 = 0, v2 = 0;
  if (!check(SKF_GetContainerInfo(cont.get(), &type, &v1, &v2, &b9, &b10), "SKF_GetContainerInfo"))
    return exit_failed;
  fields f;
  f.add("type", std::string(type_name(type)) + " (" + std::to_string(type) + ")");
  f.add("values", std::to_string(v1) + " " + std::to_string(v2) + " " + std::to_string(b9) + " " +
                      std::to_string(b10));
  f.print(ctx, 15);
  return exit_ok;
}

// One key pair of a container as the listing shows it: "SM2 256", "RSA
// 2048" or empty when there is none.
std::string key_text(HCONTAINER c, bool sign) {
  // The caller can't know beforehand which key type comes back, so the union offers room for
  // either blob and the returned length tells which member to read.
  union {
    RSAPUBLICKEYBLOB rsa;
    ECCPUBLICKEYBLOB ecc;
  } blob;
  // In: the room available, which is the larger of the two blobs. Out: the length written, which
  // the comparisons below depend on.
  ULONG n = sizeof blob;
  // Every failure becomes empty text, not just a missing key pair, so one unreadable key does not
  // end the listing in run_objects.
  if (SKF_ExportPublicKey(c, sign ? TRUE : FALSE, reinterpret_cast<BYTE*>(&blob), &n) != SAR_OK)
    return "";
  if (n == sizeof(ECCPUBLICKEYBLOB)) return "SM2 " + std::to_string(blob.ecc.BitLen);
  if (n == sizeof(RSAPUBLICKEYBLOB)) return "RSA " + std::to_string(blob.rsa.BitLen);
  return "unknown";
}

// A certificate's subject, "(not X.509)" for other bytes, empty when the
// container holds none.
std::string cert_text(HCONTAINER c, bool sign) {
  ULONG n = 0;
  // The size query also answers whether there is a certificate: an error or a length of 0 both
  // count as none.
  if (SKF_ExportCertificate(c, sign ? TRUE : FALSE, nullptr, &n) != SAR_OK || n == 0) return "";
  bytes der(n);
  if (SKF_ExportCertificate(c, sign ? TRUE : FALSE, der.data(), &n) != SAR_OK) return "";
  // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and the
  // vector's own pointer is left alone.
  const unsigned char* p = der.data();
  ossl::x509_ptr x(d2i_X509(nullptr, &p, static_cast<long>(n)));
  if (!x) return "(not X.509)";
  // With a null buffer OpenSSL allocates the string itself. It is copied into out and then
  // released with OPENSSL_free, which accepts null as well.
  char* s = X509_NAME_oneline(X509_get_subject_name(x.get()), nullptr, 0);
  std::string out = s != nullptr ? s : "";
  OPENSSL_free(s);
  return out;
}

// Collects two key texts and two certificate texts per container, then emits them as JSON or plain
// text. JSON is gathered in a string and printed only at the end, so a container that fails to
// open leaves no half-finished array on standard output; in text mode the containers before it
// have already been printed.
int run_objects(context& ctx, const container_options& o) {
  open_application app;
  if (!app.open(ctx, o.app)) return exit_failed;
  auto names = container_names(app.get());
  if (!names) return exit_failed;
  std::string json = "[";
  for (const std::string& name : *names) {
    open_container c;
    if (!c.open(app.get(), o.app, name)) return exit_failed;
    const char* kinds[] = {"signature", "exchange"};
    std::string keys[2], certs[2];
    // Index 0 is the signature pair and 1 the exchange pair, matching kinds; i == 0 therefore
    // doubles as the sign argument.
    for (int i = 0; i < 2; ++i) {
      keys[i] = key_text(c.get(), i == 0);
      certs[i] = cert_text(c.get(), i == 0);
    }
    if (ctx.options().json) {
      // The string starts as "[", so a size above 1 means an object is already there and a comma
      // is due. Absent keys and certificates keep their members, with empty text as the value.
      json += (json.size() > 1 ? "," : "") + std::string("{\"label\":") + json_string(name);
      for (int i = 0; i < 2; ++i)
        json += std::string(",\"") + kinds[i] + "_key\":" + json_string(keys[i]) + ",\"" +
                kinds[i] + "_certificate\":" + json_string(certs[i]);
      json += "}";
      continue;
    }
    printf("Container %s\n", name.c_str());
    for (int i = 0; i < 2; ++i) {
      // The longest label, "signature certificate:", has 22 characters, so a column of 23 keeps
      // the values aligned.
      if (!keys[i].empty())
        printf("  %-23s %s\n", (std::string(kinds[i]) + " key pair:").c_str(), keys[i].c_str());
      if (!certs[i].empty())
        printf("  %-23s %s\n", (std::string(kinds[i]) + " certificate:").c_str(), certs[i].c_str());
    }
    if (keys[0].empty() && keys[1].empty() && certs[0].empty() && certs[1].empty())
      printf("  (empty)\n");
  }
  // An application without containers gives "[]" here and no output in text mode.
  if (ctx.options().json) printf("%s]\n", json.c_str());
  return exit_ok;
}

// The options are bound by reference to fields of the shared object, and each handler captures the
// shared pointer by value. That keeps the fields alive after add returns, when the command line is
// parsed and the handler runs.
void add(command_line& cl) {
  CLI::App* fam = cl.family("container", "containers of an application and what they hold");
  auto o = std::make_shared<container_options>();
  CLI::App* c = cl.command(fam, "create", "log in and create a container",
                           [o](context& ctx) { return run_create(ctx, *o); });
  add_app(c, o->app);
  add_pin(c, o->pin, "--pin", "the user PIN");
  c->add_option("CONTAINER", o->container, "the new container's name")->required();
  c = cl.command(fam, "list", "list the containers of an application",
                 [o](context& ctx) { return run_list(ctx, *o); });
  add_app(c, o->app);
  c = cl.command(fam, "info", "show a container's type and information",
                 [o](context& ctx) { return run_info(ctx, *o); });
  add_app(c, o->app);
  c->add_option("CONTAINER", o->container, "the container")->required();
  c = cl.command(fam, "objects", "list every container's key pairs and certificates",
                 [o](context& ctx) { return run_objects(ctx, *o); });
  add_app(c, o->app);
  c = cl.command(fam, "delete", "log in and delete a container",
                 [o](context& ctx) { return run_delete(ctx, *o); });
  add_app(c, o->app);
  add_pin(c, o->pin, "--pin", "the user PIN");
  c->add_option("CONTAINER", o->container, "the container")->required();
}

// Hands add to the registrar during static initialization; nothing else here refers to add.
const registrar reg{add};

}  // namespace
}  // namespace skftool
