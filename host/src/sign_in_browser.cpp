/*
 * Gives the account code a sign-in opener that goes through the host's outside opener; removing it
 * sets null.
 */
#include "host/src/sign_in_browser.h"

#include "account/provider_sign_in.h"
#include "frame/outside_open.h"

namespace ivra::host {

void install_sign_in_browser() {
  account::set_sign_in_browser([](const std::string& address) { return frame::openOutsideAddress(address); });
}

void remove_sign_in_browser() { account::set_sign_in_browser(nullptr); }

}  // namespace ivra::host
