// Container commands: create, list, info, delete. Creating and deleting
// log in with the user PIN first (asked for when not given).
#include <cstdio>

#include "app_common.h"

namespace skftool {

namespace {

const char* type_name(ULONG t) {
  switch (t) {
    case SKF_CONTAINER_TYPE_EMPTY: return "empty";
    case SKF_CONTAINER_TYPE_RSA: return "RSA";
    case SKF_CONTAINER_TYPE_SM2: return "SM2";
    default: return "unknown";
  }
}

// Options shared by create and delete: --app, --pin, one container name.
struct logged_in_args {
  std::string app;
  std::optional<secret> pin;
  std::string container;
};

std::optional<logged_in_args> take_login_args(args& a, const char* name) {
  logged_in_args r;
  auto app = take_app(a, name);
  if (!app) return std::nullopt;
  r.app = *app;
  option_value pin = take_option(a, "--pin");
  if (pin.missing) {
    usage_error(name, "--pin needs a value");
    return std::nullopt;
  }
  if (a.size() != 1 || a[0].empty()) {
    usage_error(name, "give the container name");
    return std::nullopt;
  }
  r.container = a[0];
  r.pin = pin_or_prompt(pin, "user PIN: ");
  if (!r.pin) return std::nullopt;
  return r;
}

int run_create(context& ctx, args& a) {
  auto v = take_login_args(a, "container create");
  if (!v) return exit_usage;
  open_application app;
  if (!app.open(ctx, v->app) || !login(app.get(), USER_TYPE, *v->pin)) return exit_failed;
  HCONTAINER c = nullptr;
  if (!check(SKF_CreateContainer(app.get(), v->container.data(), &c), "SKF_CreateContainer"))
    return exit_failed;
  SKF_CloseContainer(c);
  printf("created container %s\n", v->container.c_str());
  return exit_ok;
}

int run_delete(context& ctx, args& a) {
  auto v = take_login_args(a, "container delete");
  if (!v) return exit_usage;
  open_application app;
  if (!app.open(ctx, v->app) || !login(app.get(), USER_TYPE, *v->pin)) return exit_failed;
  if (!check(SKF_DeleteContainer(app.get(), v->container.data()), "SKF_DeleteContainer"))
    return exit_failed;
  printf("deleted container %s\n", v->container.c_str());
  return exit_ok;
}

int run_list(context& ctx, args& a) {
  auto app_name = take_app(a, "container list");
  if (!app_name) return exit_usage;
  if (!a.empty()) return usage_error("container list", "unexpected argument " + a[0]);
  open_application app;
  if (!app.open(ctx, *app_name)) return exit_failed;
  ULONG size = 0;
  if (!check(SKF_EnumContainer(app.get(), nullptr, &size), "SKF_EnumContainer")) return exit_failed;
  std::vector<char> buf(size + 1, '\0');
  if (!check(SKF_EnumContainer(app.get(), buf.data(), &size), "SKF_EnumContainer"))
    return exit_failed;
  for (const std::string& n : split_names(buf, size)) printf("%s\n", n.c_str());
  return exit_ok;
}

int run_info(context& ctx, args& a) {
  auto app_name = take_app(a, "container info");
  if (!app_name) return exit_usage;
  if (a.size() != 1) return usage_error("container info", "give the container name");
  open_app_container cont;
  if (!cont.open(ctx, *app_name, a[0])) return exit_failed;
  BYTE type = 0, b9 = 0, b10 = 0;
  ULONG v1 = 0, v2 = 0;
  if (!check(SKF_GetContainerInfo(cont.get(), &type, &v1, &v2, &b9, &b10), "SKF_GetContainerInfo"))
    return exit_failed;
  printf("type:           %s (%u)\n", type_name(type), type);
  printf("values:         %lu %lu %u %u\n", static_cast<unsigned long>(v1),
         static_cast<unsigned long>(v2), b9, b10);
  return exit_ok;
}

const registrar reg{{
    {"container create", "--app NAME [--pin PIN] CONTAINER",
     "log in and create a container", run_create},
    {"container list", "--app NAME", "list the containers of an application", run_list},
    {"container info", "--app NAME CONTAINER", "show a container's type and information",
     run_info},
    {"container delete", "--app NAME [--pin PIN] CONTAINER",
     "log in and delete a container", run_delete},
}};

}  // namespace
}  // namespace skftool
