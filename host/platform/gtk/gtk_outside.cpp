/*
 * Hands web, mail and telephone addresses to the desktop's default application and refuses every
 * other scheme, reporting failure as false.
 */
#include <gio/gio.h>

#include <cstdio>

#include "host/platform/outside.h"

namespace ivra::host {

bool is_outside_address_allowed(const std::string& uri) {
  g_autofree char* scheme = g_uri_parse_scheme(uri.c_str());
  if (!scheme) return false;
  // Schemes are compared without regard to case, so "HTTPS:" passes, and a string without a
  // parsable scheme is refused.
  for (const char* allowed : {"https", "http", "mailto", "tel"}) {
    if (g_ascii_strcasecmp(scheme, allowed) == 0) return true;
  }
  return false;
}

bool open_outside_address(const std::string& uri) {
  if (!is_outside_address_allowed(uri)) return false;
  g_autofree char* scheme = g_uri_parse_scheme(uri.c_str());
  // Without a handler for the scheme (often the case for tel on a desktop) nothing is launched.
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme);
  if (!handler) return false;
  // The handler is only checked for existence, so its reference is dropped at once.
  g_object_unref(handler);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "ivra: could not open an outside address: %s\n", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace ivra::host
