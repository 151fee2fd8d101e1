// Browser sign-in (Google, Apple): the core prepares the authorisation address and waits on
// loopback; the host opens that address in the system browser, the same way it opens every
// outside address (under automation with IVRA_OUTSIDE_OPEN_LOG it is recorded instead).
#pragma once

namespace ivra::host {

void install_sign_in_browser();
void remove_sign_in_browser();

}  // namespace ivra::host
