/*
 * Checks that an address is a web, mail or phone address and passes it to an opener function that
 * the host installs. The opener sits in one process-wide slot guarded by a mutex, so it can be
 * installed or replaced while addresses are being opened.
 */
#include "frame/outside_open.h"

#include <mutex>

namespace ivra::frame {

namespace {
std::mutex g_mutex;
OutsideOpener g_opener;

// Answers the lower-cased text before the first ':', or "" when there is no ':' or when a
// character before it is not allowed in a scheme.
std::string scheme_of(const std::string& address) {
  std::string scheme;
  for (char c : address) {
    if (c == ':') return scheme;
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                   c == '-' || c == '.';
    if (!allowed) return "";
    scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return "";
}
}  // namespace

bool isOutsideAddress(const std::string& address) {
  if (address.empty() || address.size() > 8192) return false;
  for (unsigned char c : address) {
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  }
  std::string scheme = scheme_of(address);
  if (scheme == "https" || scheme == "http") {
    size_t rest = scheme.size() + 1;
    return address.compare(rest, 2, "//") == 0 && address.size() > rest + 2;
  }
  if (scheme == "mailto" || scheme == "tel") return address.size() > scheme.size() + 1;
  return false;
}

void set_outside_opener(OutsideOpener opener) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_opener = std::move(opener);
}

Status openOutsideAddress(const std::string& address) {
  if (!isOutsideAddress(address)) {
    return Status::InvalidArgument("only https, http, mailto and tel addresses open outside Ivra");
  }
  OutsideOpener opener;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copied under the lock and called after the lock is released, so a slow opener does not block
    // set_outside_opener.
    opener = g_opener;
  }
  if (!opener) return Status::Unavailable("there is no desktop to open the address with");
  return opener(address);
}

}  // namespace ivra::frame
