// Outside addresses: what may leave the application and how it is opened. Only https, http,
// mailto and tel addresses go out, each to the system's handler for its scheme; tel addresses
// reach the crisis lines from the crisis panel.
#pragma once

#include <string>

namespace ivra::host {

// True for an address whose scheme may be opened outside the application.
bool is_outside_address_allowed(const std::string& uri);

// Hands an allowed address to the system's handler for its scheme. False when the scheme is not
// allowed, no handler exists (a desktop without a telephony application) or the launch failed;
// the page then shows what to dial or visit instead. Call on the main thread.
bool open_outside_address(const std::string& uri);

}  // namespace ivra::host
