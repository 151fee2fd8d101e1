// Sign-in with Google or Apple through the system browser.
//
// Google: OAuth 2.0 for native apps. The core opens a listener on 127.0.0.1 on a free port, the
// host opens the authorisation address in the browser (with `state` and a PKCE S256
// `code_challenge`), the browser comes back to http://127.0.0.1:<port>/callback, and the code is
// exchanged (with the verifier) for the provider's ID token, which the authentication service
// turns into a session.
//
// Apple accepts no loopback return address and wants a client secret signed with the maker's
// key, so the authorisation goes to the maker's https return page (a setting); that page makes
// the exchange and sends the browser on to the loopback address with the ID token and the same
// `state`. Without the setting Apple sign-in is not offered.
//
// The state and verifier of the one sign-in in progress wait in the store for at most ten
// minutes; a completion whose state differs, or that finds no verifier, is refused.
//
// Settings (environment, then the configuration file):
//   IVRA_GOOGLE_OAUTH_CLIENT_ID        the desktop client id; empty: Google is not offered
//   IVRA_GOOGLE_OAUTH_CLIENT_SECRET    the desktop client's (non-confidential) secret, if any
//   IVRA_GOOGLE_AUTH_URL               default https://accounts.google.com/o/oauth2/v2/auth
//   IVRA_GOOGLE_TOKEN_URL              default https://oauth2.googleapis.com/token
//   IVRA_APPLE_SIGN_IN_RETURN_URL      the maker's https return page; empty: Apple is not offered
//   IVRA_APPLE_SERVICE_ID              the service id the return page is registered for
//   IVRA_APPLE_AUTH_URL                default https://appleid.apple.com/auth/authorize
// Endpoint addresses must be https, or http on a loopback host.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "services/signin/auth_client.h"
#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::account {

struct ProviderSettings {
  std::string google_client_id;
  std::string google_client_secret;
  std::string google_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token_url = "https://oauth2.googleapis.com/token";
  std::string apple_return_url;
  std::string apple_service_id;
  std::string apple_auth_url = "https://appleid.apple.com/auth/authorize";
};

// The settings as the process and the configuration file give them now.
ProviderSettings provider_settings();

// {"google": bool, "apple": bool}: which provider buttons are offered.
Json provider_availability(const ProviderSettings& settings);

// How the host opens an address in the system browser; set once at start-up. Without one (a
// command-line call) a sign-in that must open the browser fails.
using BrowserOpener = std::function<Status(const std::string& address)>;
void set_sign_in_browser(BrowserOpener opener);

// The pending record's store key.
inline constexpr const char* kPendingProviderSignInKey = "ivra.account.provider_sign_in.pending";
// How long a started sign-in may be completed.
inline constexpr int64_t kProviderSignInLifetimeMs = 10 * 60 * 1000;

// Parts of a PKCE pair and state, exposed for the checks of the tests.
std::string pkce_challenge_for(const std::string& verifier);

struct ProviderStartOptions {
  bool open_browser = true;
};

// Starts a sign-in. With `open_browser` false it answers {"authorizationUrl", "state",
// "redirectUri", "codeChallenge"} at once and keeps no listener; otherwise it opens the browser,
// waits for the return (at most ten minutes) and answers like a sign-in: nothing on success.
// Errors are AuthErrors ("auth/popup-closed-by-user" when the person declines or never comes
// back, "auth/operation-not-allowed" when the provider is not set up).
using ProviderStartDone = std::function<void(std::optional<AuthError>, Json started)>;
void signInWithProvider(Services& services, const std::string& provider, ProviderStartOptions options,
                        ProviderStartDone done);

// Ends a sign-in that waits for the browser: it answers "auth_cancelled". False when none waits.
bool cancelProviderSignIn(Services& services);

// Completes the sign-in from the address the browser was sent back to.
void completeProviderSignIn(Services& services, const std::string& provider, const std::string& redirect_address,
                            AuthDone done);

}  // namespace ivra::account
