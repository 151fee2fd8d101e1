/*
 * Signs people in and out against the authentication service's REST endpoints and keeps one
 * session per Services object in a shared AuthState. Every sign-in path goes through sign_in_call,
 * which posts the request, builds a Session from the answer and hands it to set_session.
 * set_session bumps the generation, reschedules the token refresh, persists the user and refresh
 * token to the credential store and emits the change event. start must run first: it loads the
 * stored session once, and until that load ends get_id_token callers are parked in init_waiters.
 * Callbacks compare a captured generation with the current one, so answers for a replaced session
 * do nothing.
 */
#include "services/signin/auth_client.h"
#include "runtime/json_limits.h"

#include <cctype>
#include <chrono>
#include <map>
#include <vector>

#include "services/signin/credential_store.h"
#include "runtime/services.h"
#include "services/cloud/cloud_binding.h"
#include "services/http/http_client.h"
#include "runtime/text.h"

namespace ivra::account {

namespace {

// A token with less than this left is refreshed before it is presented.
constexpr int64_t kRefreshMarginMs = 5 * 60 * 1000;
constexpr int64_t kAuthRequestTimeoutMs = 30000;
constexpr const char* kAuthStateChanged = "account.authStateChanged";

using TokenDone = std::function<void(Result<std::optional<std::string>>)>;

// Milliseconds on the steady clock, used for token expiry so that a change of the wall clock
// cannot make a token look fresh or stale; these values are only compared within one run.
int64_t steady_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One signed-in session. Only user and refresh_token are persisted, while id_token and its
// steady-clock expiry live in memory, so a restored session starts with an empty id_token and
// expires_at_steady_ms of 0.
struct Session {
  AuthUser user;
  std::string id_token;
  std::string refresh_token;
  int64_t expires_at_steady_ms = 0;
};

struct AuthState {
  // Set by the first start call so the stored session is loaded only once.
  bool started = false;
  // True until the stored session has been read, or cleared at once when not configured;
  // get_id_token defers its work while it is set.
  bool initializing = true;
  std::optional<Session> session;
  // Changes with every change of session; answers that belong to an older session are dropped.
  uint64_t generation = 0;
  // Pending delayed refresh, cancelled whenever a new one is scheduled.
  std::optional<TimerId> refresh_timer;
  // Blocks a second refresh request while one is in flight; set_session resets it because the
  // in-flight answer will then fail the generation check.
  bool refreshing = false;
  std::vector<TokenDone> token_waiters;
  std::vector<std::function<void()>> init_waiters;
};

AuthState& state_of(Services& services) { return services.state<AuthState>(); }

// Error whose message wraps the code in the service-style text described for AuthError.
AuthError make_error(const std::string& code) { return {code, "Firebase: Error (" + code + ")."}; }

}  // namespace

AuthError not_configured_error() {
  return {"firebase_not_configured",
          "Firebase credentials are missing. Set the Firebase build settings (IVRA_FIREBASE_API_KEY, "
          "IVRA_FIREBASE_AUTH_DOMAIN, IVRA_FIREBASE_PROJECT_ID, IVRA_FIREBASE_APP_ID or their FIREBASE_ names) "
          "to enable sign-in."};
}

namespace {

// Codes after which the refresh token can never work again; refresh_tokens clears the session on
// these, while other failures such as a network error keep it so a later refresh can try again.
bool is_definitive_token_failure(const std::string& code) {
  return code == "auth/user-token-expired" || code == "auth/invalid-user-token" || code == "auth/user-disabled" ||
         code == "auth/user-not-found";
}

// The outcome of one REST call: the parsed answer, or the mapped error.
struct RestOutcome {
  std::optional<Json> answer;
  AuthError error;
};

// Texts typed by the person may hold invalid UTF-8; they are sent with replacement characters
// rather than failing inside a completion.
std::string to_body(const Json& body) { return body.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Percent-encodes the refresh token so characters such as '&', '=' or '+' cannot break the form
// body.
std::string form_encode(const std::string& text) { return text::percent_encode_unreserved(text); }

// Posts one request and reports a RestOutcome: answer is set only for a 2xx status with a JSON
// object body, otherwise error holds the mapped auth code.
void rest_call(Services& services, std::string url, std::string body, std::string content_type,
               std::function<void(RestOutcome)> done) {
  http::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers = {"Content-Type: " + content_type, "Accept: application/json"};
  request.total_timeout_ms = kAuthRequestTimeoutMs;
  http::client(services).send(std::move(request), [done = std::move(done)](http::HttpResponse response) {
    RestOutcome outcome;
    // No HTTP answer at all, for example a connection failure or the timeout, is reported as a
    // network failure without looking at a body.
    if (!response.transport_ok()) {
      outcome.error = make_error("auth/network-request-failed");
      done(std::move(outcome));
      return;
    }
    // Parsed before the status check so that an error body's message can be mapped too; a body
    // that is not an object falls through to the error branch.
    Json parsed = parse_json_bounded(response.body);
    if (response.status >= 200 && response.status < 300 && parsed.is_object()) {
      outcome.answer = std::move(parsed);
    } else {
      // An error answer without a readable error.message leaves this empty, which
      // auth_code_for_service_error maps to auth/internal-error.
      std::string service_message;
      if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object() &&
          parsed["error"].value("message", Json()).is_string()) {
        service_message = parsed["error"]["message"].get<std::string>();
      }
      outcome.error = make_error(auth_code_for_service_error(service_message));
    }
    done(std::move(outcome));
  });
}

// Reads a string field; a missing key, a non-string value and an empty string all count as absent.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string() || found->get<std::string>().empty()) return std::nullopt;
  return found->get<std::string>();
}

// Turns a lifetime in seconds into milliseconds. The service may send it as a string or an
// integer, so "3600" gives 3600000. A missing field or a string that stoll rejects keeps the 3600
// default, and 0 or negative values are raised to 1, giving 1000.
int64_t expires_in_ms(const Json& answer, const char* key) {
  auto found = answer.find(key);
  int64_t seconds = 3600;
  if (found != answer.end()) {
    if (found->is_string()) {
      try {
        seconds = std::stoll(found->get<std::string>());
      } catch (...) {
      }
    } else if (found->is_number_integer()) {
      seconds = found->get<int64_t>();
    }
  }
  return std::max<int64_t>(1, seconds) * 1000;
}

// Stored form of a session: the user's JSON plus refreshToken. The ID token is not stored, so a
// restored session must fetch a new one.
Json persisted_blob(const Session& session) {
  Json blob = session.user.to_json();
  blob["refreshToken"] = session.refresh_token;
  return blob;
}

// Writes the current session to the credential store, or clears it when signed out. The save and
// clear results are ignored, so a failing store only loses the session at the next start.
void persist(Services& services) {
  auto& state = state_of(services);
  if (state.session) {
    credential_store(services).save(to_body(persisted_blob(*state.session)), [](bool) {});
  } else {
    credential_store(services).clear([](bool) {});
  }
}

void emit_user(Services& services) {
  auto& state = state_of(services);
  services.emit(kAuthStateChanged, state.session ? state.session->user.to_json() : Json(nullptr));
}

// Answers every parked get_id_token caller with one result. The list is moved out first so that a
// waiter calling get_id_token again queues into a fresh list rather than the one being walked;
// clear() leaves the moved-from vector in a known empty state.
void flush_token_waiters(AuthState& state, const Result<std::optional<std::string>>& result) {
  auto waiters = std::move(state.token_waiters);
  state.token_waiters.clear();
  for (auto& waiter : waiters) waiter(result);
}

// Runs once: it leaves initializing and replays deferred get_id_token calls, which now see the
// loaded session or its absence. Later calls return at the guard.
void finish_initializing(Services& services) {
  auto& state = state_of(services);
  if (!state.initializing) return;
  state.initializing = false;
  auto waiters = std::move(state.init_waiters);
  state.init_waiters.clear();
  for (auto& waiter : waiters) waiter();
}

void refresh_tokens(Services& services);

// Schedules the next refresh five minutes before expiry, but never sooner than half the remaining
// time or one second. With 3600000 ms left the delay is 3300000. With 400000 left it is 100000,
// raised to left/2 = 200000. A restored session with expiry 0 has a negative left, so the delay
// becomes 1000.
void schedule_refresh(Services& services) {
  auto& state = state_of(services);
  if (state.refresh_timer) services.scheduler().cancel(*state.refresh_timer);
  state.refresh_timer.reset();
  if (!state.session || state.session->refresh_token.empty()) return;
  int64_t left = state.session->expires_at_steady_ms - steady_now_ms();
  int64_t delay = left - kRefreshMarginMs;
  if (delay < left / 2) delay = left / 2;
  if (delay < 1000) delay = 1000;
  // The timer captures the generation, so a firing that outlives its session does nothing.
  uint64_t generation = state.generation;
  state.refresh_timer = services.scheduler().post_delayed(delay, [&services, generation] {
    auto& current = state_of(services);
    current.refresh_timer.reset();
    if (current.generation == generation) refresh_tokens(services);
  });
}

// Replaces the session (or clears it), stores it and tells the page.
void set_session(Services& services, std::optional<Session> session) {
  auto& state = state_of(services);
  std::string old_uid = state.session ? state.session->user.uid : "";
  // Bumping the generation first makes every outstanding refresh, timer or load answer from the
  // old session stale.
  ++state.generation;
  state.refreshing = false;
  bool had_waiters = !state.token_waiters.empty();
  state.session = std::move(session);
  schedule_refresh(services);
  persist(services);
  // A sign-in or sign-out that lands before the stored session has loaded also ends initialization
  // and releases deferred token requests.
  finish_initializing(services);
  emit_user(services);
  // Runs only when the uid changes, so a sign-out or a session for the same uid does not run
  // onSignedIn.
  if (state.session && state.session->user.uid != old_uid && authHooks().onSignedIn) {
    // After the caller's own completion, so the sign-in answers before the step runs.
    services.scheduler().post([&services, generation = state.generation] {
      auto& current = state_of(services);
      // Rechecked when the posted task runs, since the session may have been replaced or cleared
      // in the meantime.
      if (current.generation != generation || !current.session || !authHooks().onSignedIn) return;
      authHooks().onSignedIn(services, current.session->user);
    });
  }
  // Requests waiting on the old session's token go on with the new one; a session restored
  // without a token answers them when its first refresh lands.
  if (had_waiters && !state.session) {
    flush_token_waiters(state, std::optional<std::string>());
  } else if (had_waiters && !state.session->id_token.empty()) {
    flush_token_waiters(state, std::optional<std::string>(state.session->id_token));
  }
}

void refresh_tokens(Services& services) {
  auto& state = state_of(services);
  // There is nothing to refresh without a session, and only one refresh request is in flight at a
  // time.
  if (!state.session || state.refreshing) return;
  state.refreshing = true;
  uint64_t generation = state.generation;
  const auto& binding = cloud::binding(services);
  std::string body = "grant_type=refresh_token&refresh_token=" + form_encode(state.session->refresh_token);
  rest_call(services, binding.endpoints.auth_token_url(binding.config.apiKey), std::move(body),
            "application/x-www-form-urlencoded", [&services, generation](RestOutcome outcome) {
              auto& current = state_of(services);
              if (current.generation != generation || !current.session) return;  // an older session's answer
              current.refreshing = false;
              if (!outcome.answer) {
                // Waiters see the refusal as PermissionDenied carrying the auth code; the
                // set_session that may follow finds no waiters left.
                flush_token_waiters(current, Status::PermissionDenied(outcome.error.code));
                // The service refused this session for good: the person is signed out.
                if (is_definitive_token_failure(outcome.error.code)) set_session(services, std::nullopt);
                return;
              }
              const Json& answer = *outcome.answer;
              auto id_token = optional_text(answer, "id_token");
              if (!id_token) {
                // A success answer without id_token fails the waiters but keeps the session and
                // its old tokens.
                flush_token_waiters(current, Status::Internal("auth/internal-error"));
                return;
              }
              Session& session = *current.session;
              session.id_token = *id_token;
              // The service may rotate the refresh token; when it does, the new one replaces the
              // old and is persisted below.
              if (auto rotated = optional_text(answer, "refresh_token")) session.refresh_token = *rotated;
              session.expires_at_steady_ms = steady_now_ms() + expires_in_ms(answer, "expires_in");
              persist(services);
              schedule_refresh(services);
              flush_token_waiters(current, std::optional<std::string>(session.id_token));
            });
}

// Builds a session from a sign-up or sign-in answer.
std::optional<Session> session_from(const Json& answer, bool anonymous) {
  // A uid, an ID token and a refresh token are all required, and if any is missing or empty the
  // caller reports auth/internal-error. email and displayName stay absent when the answer lacks
  // them.
  auto uid = optional_text(answer, "localId");
  auto id_token = optional_text(answer, "idToken");
  auto refresh_token = optional_text(answer, "refreshToken");
  if (!uid || !id_token || !refresh_token) return std::nullopt;
  Session session;
  session.user.uid = *uid;
  session.user.isAnonymous = anonymous;
  session.user.email = optional_text(answer, "email");
  session.user.displayName = optional_text(answer, "displayName");
  session.id_token = *id_token;
  session.refresh_token = *refresh_token;
  session.expires_at_steady_ms = steady_now_ms() + expires_in_ms(answer, "expiresIn");
  return session;
}

// Common path for every sign-in and sign-up. It fails with not_configured_error before touching
// state, starts the stored-session load, then installs the answer as the new session; done gets
// nothing on success or the mapped AuthError.
void sign_in_call(Services& services, const std::string& method, Json body, bool anonymous,
                  std::function<void(std::optional<AuthError>)> done) {
  const auto& binding = cloud::binding(services);
  if (!binding.configured) {
    done(not_configured_error());
    return;
  }
  // Because the load starts here, a sign-in that finishes before the stored session loads bumps
  // the generation, so the late load result is discarded instead of overwriting it.
  start(services);
  // Asks the service to return the ID and refresh tokens that session_from requires.
  body["returnSecureToken"] = true;
  rest_call(services, binding.endpoints.auth_accounts_url(method, binding.config.apiKey), to_body(body),
            "application/json", [&services, anonymous, done = std::move(done)](RestOutcome outcome) {
              if (!outcome.answer) {
                done(outcome.error);
                return;
              }
              auto session = session_from(*outcome.answer, anonymous);
              if (!session) {
                done(make_error("auth/internal-error"));
                return;
              }
              // set_session runs before done, so the caller's completion already sees the new
              // user.
              set_session(services, std::move(session));
              done(std::nullopt);
            });
}

}  // namespace

// A function-local static is created on first use, so modules can install hooks from their own
// static initialisers whatever the initialisation order.
AuthHooks& authHooks() {
  static AuthHooks hooks;
  return hooks;
}

Json AuthUser::to_json() const {
  return Json{{"uid", uid},
              {"isAnonymous", isAnonymous},
              {"email", email ? Json(*email) : Json(nullptr)},
              {"displayName", displayName ? Json(*displayName) : Json(nullptr)}};
}

// Matches only the head of the message. "WEAK_PASSWORD : Password should be at least 6 characters"
// is cut at " : " to WEAK_PASSWORD and gives auth/weak-password. A message without " : " is used
// whole, because find returns npos, and trailing spaces are trimmed. An empty or unknown head
// falls to the API-key text check, then to auth/internal-error.
std::string auth_code_for_service_error(const std::string& service_message) {
  static const std::map<std::string, std::string> kCodes = {
      {"EMAIL_EXISTS", "auth/email-already-in-use"},
      {"INVALID_EMAIL", "auth/invalid-email"},
      {"MISSING_EMAIL", "auth/missing-email"},
      {"MISSING_PASSWORD", "auth/missing-password"},
      {"WEAK_PASSWORD", "auth/weak-password"},
      {"EMAIL_NOT_FOUND", "auth/user-not-found"},
      {"USER_NOT_FOUND", "auth/user-not-found"},
      {"INVALID_PASSWORD", "auth/wrong-password"},
      {"INVALID_LOGIN_CREDENTIALS", "auth/invalid-credential"},
      {"USER_DISABLED", "auth/user-disabled"},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", "auth/too-many-requests"},
      {"OPERATION_NOT_ALLOWED", "auth/operation-not-allowed"},
      {"ADMIN_ONLY_OPERATION", "auth/admin-restricted-operation"},
      {"TOKEN_EXPIRED", "auth/user-token-expired"},
      {"INVALID_REFRESH_TOKEN", "auth/invalid-user-token"},
      {"INVALID_ID_TOKEN", "auth/invalid-user-token"},
      {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN", "auth/requires-recent-login"},
      {"INVALID_IDP_RESPONSE", "auth/invalid-credential"},
      {"MISSING_OR_INVALID_NONCE", "auth/missing-or-invalid-nonce"},
      {"INVALID_PROVIDER_ID", "auth/invalid-provider-id"},
      {"INVALID_GRANT_TYPE", "auth/internal-error"},
      {"MISSING_REFRESH_TOKEN", "auth/internal-error"},
  };
  // The service puts details after " : " ("WEAK_PASSWORD : Password should be ...").
  std::string head = service_message.substr(0, service_message.find(" : "));
  while (!head.empty() && head.back() == ' ') head.pop_back();
  auto found = kCodes.find(head);
  if (found != kCodes.end()) return found->second;
  if (service_message.find("API key not valid") != std::string::npos) return "auth/invalid-api-key";
  return "auth/internal-error";
}

void start(Services& services) {
  auto& state = state_of(services);
  if (state.started) return;
  state.started = true;
  // When unconfigured there is nothing to load, so initialization ends at once and get_id_token
  // answers without waiting.
  if (!cloud::binding(services).configured) {
    state.initializing = false;
    return;
  }
  uint64_t generation = state.generation;
  credential_store(services).load([&services, generation](std::optional<std::string> secret) {
    auto& current = state_of(services);
    if (current.generation != generation) {  // a sign-in or sign-out happened meanwhile
      finish_initializing(services);
      return;
    }
    Json blob = secret ? parse_json_bounded(*secret) : Json();
    auto uid = blob.is_object() ? optional_text(blob, "uid") : std::nullopt;
    auto refresh_token = blob.is_object() ? optional_text(blob, "refreshToken") : std::nullopt;
    // A missing or unreadable stored session ends initialization and tells the page that nobody is
    // signed in.
    if (!uid || !refresh_token) {
      finish_initializing(services);
      emit_user(services);
      return;
    }
    Session session;
    session.user.uid = *uid;
    // True only when the stored isAnonymous is the boolean true; a missing or non-boolean value
    // gives false.
    session.user.isAnonymous = blob.value("isAnonymous", Json(false)).is_boolean() && blob["isAnonymous"].get<bool>();
    session.user.email = optional_text(blob, "email");
    session.user.displayName = optional_text(blob, "displayName");
    session.refresh_token = *refresh_token;
    // Restored with an empty id_token and expiry 0, so set_session keeps any token waiters for the
    // refresh below and schedules a one-second fallback refresh.
    set_session(services, std::move(session));
    // The stored session has no ID token yet; fetch one now so a refused session is noticed early.
    refresh_tokens(services);
  });
}

// Calls start so the first query begins loading the stored session; while that load runs the
// answer is empty.
std::optional<AuthUser> current_user(Services& services) {
  start(services);
  auto& state = state_of(services);
  if (!state.session) return std::nullopt;
  return state.session->user;
}

Json auth_state(Services& services) {
  start(services);
  auto& state = state_of(services);
  const auto& binding = cloud::binding(services);
  std::optional<std::string> uid;
  if (state.session) uid = state.session->user.uid;
  return Json{{"user", state.session ? state.session->user.to_json() : Json(nullptr)},
              {"initializing", state.initializing},
              {"isConfigured", binding.configured},
              {"syncReadiness", cloud::buildSyncReadiness(binding, uid)}};
}

// Signs up, then sends an update with the new ID token when a display name is given and the
// session exists. Once the sign-up itself succeeds, done always reports success.
void signUpWithEmail(Services& services, const std::string& email, const std::string& password,
                     const std::string& display_name, AuthDone done) {
  Json body = {{"email", email}, {"password", password}};
  sign_in_call(services, "signUp", body, false,
               [&services, display_name, done = std::move(done)](std::optional<AuthError> error) {
                 auto& state = state_of(services);
                 if (error || display_name.empty() || !state.session) {
                   done(std::move(error));
                   return;
                 }
                 const auto& binding = cloud::binding(services);
                 Json update = {{"idToken", state.session->id_token},
                                {"displayName", display_name},
                                {"returnSecureToken", false}};
                 // Captured so that a sign-out or another sign-in before the update answers does
                 // not write the name into a different session.
                 uint64_t generation = state.generation;
                 rest_call(services, binding.endpoints.auth_accounts_url("update", binding.config.apiKey),
                           to_body(update), "application/json",
                           [&services, generation, display_name, done](RestOutcome outcome) {
                             auto& current = state_of(services);
                             // A failure to set the name is not a failure of the sign-up.
                             if (outcome.answer && current.generation == generation && current.session) {
                               current.session->user.displayName = display_name;
                               persist(services);
                               emit_user(services);
                             }
                             done(std::nullopt);
                           });
               });
}

void signInWithEmail(Services& services, const std::string& email, const std::string& password, AuthDone done) {
  sign_in_call(services, "signInWithPassword", Json{{"email", email}, {"password", password}}, false,
               std::move(done));
}

// An empty signUp body creates a new anonymous account, and the session is marked isAnonymous.
void signInAnonymously(Services& services, AuthDone done) {
  sign_in_call(services, "signUp", Json::object(), true, std::move(done));
}

void signInWithIdp(Services& services, const std::string& post_body, const std::string& request_uri, AuthDone done) {
  Json body = {{"postBody", post_body}, {"requestUri", request_uri}, {"returnIdpCredential", true}};
  sign_in_call(services, "signInWithIdp", std::move(body), false, std::move(done));
}

std::string session_keeping(Services& services) { return credential_store(services).kind(); }

// Only drops the local session and its stored copy; no request reaches the service, and done runs
// straight after.
void signOut(Services& services, AuthDone done) {
  if (!cloud::binding(services).configured) {
    done(not_configured_error());
    return;
  }
  start(services);
  set_session(services, std::nullopt);
  done(std::nullopt);
}

// Answers from the cached token when more than five minutes remain. Otherwise it parks done and
// starts a refresh, which also covers a restored session that has no token yet.
void get_id_token(Services& services, std::function<void(Result<std::optional<std::string>>)> done) {
  start(services);
  auto& state = state_of(services);
  if (state.initializing) {
    // Replays the whole call after initialization, so the checks below run against the loaded
    // session.
    state.init_waiters.push_back([&services, done = std::move(done)]() mutable { get_id_token(services, std::move(done)); });
    return;
  }
  if (!state.session) {
    done(std::optional<std::string>());
    return;
  }
  const Session& session = *state.session;
  if (!session.id_token.empty() && session.expires_at_steady_ms - steady_now_ms() > kRefreshMarginMs) {
    done(std::optional<std::string>(session.id_token));
    return;
  }
  state.token_waiters.push_back(std::move(done));
  // When a refresh is already in flight this returns at once, and done waits for that refresh's
  // answer.
  refresh_tokens(services);
}

}  // namespace ivra::account
