// Opening an address outside the application (default browser, mail client, phone). The core
// checks the address; the desktop host installs the function that hands it to the system.
#pragma once

#include <functional>
#include <string>

#include "runtime/status.h"

namespace ivra::frame {

// True for the only addresses that may leave the application: https, http, mailto and tel.
bool isOutsideAddress(const std::string& address);

using OutsideOpener = std::function<Status(const std::string& address)>;
// Installed once by the host before the core starts; without one (`ivra call`) opening fails
// as unavailable.
void set_outside_opener(OutsideOpener opener);

// Checks the address and hands it to the installed opener.
Status openOutsideAddress(const std::string& address);

}  // namespace ivra::frame
