// The authentication engine: e-mail and password accounts, guest (anonymous) accounts, the
// current user, ID tokens refreshed before they expire, and sign-out. It talks to the
// authentication service's REST interface through the HTTP layer, keeps the session in the
// credential store, and tells the page about every change of user with the event
// "account.authStateChanged" (the user record, or null). Tokens never leave this module except
// as the bearer credential of a cloud request, and are never logged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::account {

using Json = nlohmann::json;

struct AuthUser {
  std::string uid;
  bool isAnonymous = false;
  std::optional<std::string> email;
  std::optional<std::string> displayName;
  // {uid, isAnonymous, email, displayName}; absent texts are null.
  Json to_json() const;
};

// A failed account operation: `code` is "auth/..." (or "firebase_not_configured"), `message` the
// service-style text "Firebase: Error (auth/...)." or a sentence.
struct AuthError {
  std::string code;
  std::string message;
  Json to_json() const { return Json{{"code", code}, {"message", message}}; }
};

// The failure of every account operation while the back end is not configured.
AuthError not_configured_error();

using AuthDone = std::function<void(std::optional<AuthError>)>;

// The "auth/..." code for an error text of the service ("EMAIL_EXISTS",
// "WEAK_PASSWORD : Password should be at least 6 characters"); "auth/internal-error" for unknown.
std::string auth_code_for_service_error(const std::string& service_message);

// Points where later modules join sign-in. Each is a no-op until a module installs it (from a
// static initialiser, like the operation table).
struct AuthHooks {
  // Runs on the core thread after a different signed-in user takes the session (a sign-in, or
  // the session restored at start); not on sign-out. The profile-and-sync step lives here.
  std::function<void(Services&, const AuthUser&)> onSignedIn;
  // The cloud sync of the signed-in person's modules; `done(failed)` gets the required modules
  // that failed (empty on success). Installed by the sync module.
  std::function<void(Services&, const std::string& uid, bool force,
                     std::function<void(std::vector<std::string> failed_required)> done)>
      runCloudSyncForUser;
};
AuthHooks& authHooks();

// Starts following the stored session (once per core); harmless to call again.
void start(Services& services);
// The signed-in user, if any.
std::optional<AuthUser> current_user(Services& services);
// {user, initializing, isConfigured, syncReadiness}.
Json auth_state(Services& services);

// Account operations; `done` runs once on the core thread with nothing on success.
// `display_name`, when not empty, becomes the new account's display name (a failure there is
// ignored).
void signUpWithEmail(Services& services, const std::string& email, const std::string& password,
                     const std::string& display_name, AuthDone done);
void signInWithEmail(Services& services, const std::string& email, const std::string& password, AuthDone done);
void signInAnonymously(Services& services, AuthDone done);
void signOut(Services& services, AuthDone done);
// Signs in with a provider's credential: `post_body` is the form "id_token=...&providerId=..."
// (with "&nonce=..." where the provider bound one), `request_uri` the return address used.
void signInWithIdp(Services& services, const std::string& post_body, const std::string& request_uri, AuthDone done);
// Where the session is kept: "secret_service", or "memory" when no secret service answers (the
// person then signs in again at the next start).
std::string session_keeping(Services& services);

// The ID token to present as a bearer credential: nothing when nobody is signed in, a token that
// is valid for at least a few more minutes (refreshed first when needed) otherwise, or an error
// when the refresh was refused.
void get_id_token(Services& services, std::function<void(Result<std::optional<std::string>>)> done);

}  // namespace ivra::account
