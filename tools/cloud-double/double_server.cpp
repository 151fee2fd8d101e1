/*
 * Serves an HTTP double of the sign-up, sign-in, account, token-refresh and callable-function
 * endpoints over one DoubleState, and wires in the document routes and, under test_control, the
 * OAuth and control routes. install_routes creates the state, registers handlers that capture a
 * raw pointer to it, and returns it as shared_ptr<void>, which the caller must keep alive while
 * serving. Accounts and tokens live in DoubleStore. The mutex guards only the test-steered fields.
 * A callable request is logged first, then answered from a test override if one is set, otherwise
 * from a canned reply chosen by function name.
 */
#include "double_server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "double_documents.h"
#include "double_oauth.h"
#include "double_store.h"

namespace ivra::cloud_double {

namespace {

using Json = nlohmann::json;

// What a test asked one callable to do instead of its canned answer.
struct CallableOverride {
  // Checked after raw and error, so it is used only when neither of those is set.
  std::optional<Json> result;      // answer {"result": result}
  // Takes precedence over result; the status comes from http_status.
  std::optional<Json> error;       // answer {"error": error} with http_status
  int http_status = 500;
  // Slept before any answer, the canned one included, while the mutex is not held.
  int64_t delay_ms = 0;
  // Checked first of all and sent with status 200, whether or not it is valid JSON.
  std::optional<std::string> raw;  // answer this body as it stands
};

// One per installed server; handlers reach it through a raw pointer captured in their lambdas.
struct DoubleState {
  explicit DoubleState(const DoubleOptions& options_in) : options(options_in), store(options_in.database) {}

  DoubleOptions options;
  DoubleStore store;
  std::mutex mutex;
  std::map<std::string, CallableOverride> overrides;
  // Appended by handle_callable in arrival order and served by /__control/requests; only reset
  // clears it.
  std::vector<Json> requests;  // callables seen, in order
  // Passed to every issue_tokens call through lifetime(), so a control change applies to the next
  // token issued.
  int64_t token_lifetime_seconds = 3600;
  bool anonymous_enabled = true;
  int token_refreshes = 0;
  // Null until install_document_routes returns, which happens after the control routes that call
  // counts() and reset() are registered.
  std::shared_ptr<DocumentService> documents;
  // Keeps the OAuth state alive; stays null when test_control is off.
  std::shared_ptr<void> oauth;
};

void send_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

// The authentication service's error shape.
void auth_error(httplib::Response& response, const std::string& message, int status = 400) {
  // The code field echoes the HTTP status, and the message appears both at top level and in
  // errors[0]; e.g. "EMAIL_EXISTS" goes out with status 400 and code 400.
  send_json(response, status,
            Json{{"error",
                  {{"code", status},
                   {"message", message},
                   {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}});
}

// The callable protocol's error shape.
void callable_error(httplib::Response& response, int status, const std::string& code, const std::string& message) {
  // The callable error body names a status string such as "NOT_FOUND" next to the message, unlike
  // the auth error shape.
  send_json(response, status, Json{{"error", {{"status", code}, {"message", message}}}});
}

// A key is always required; when options.api_key is empty any non-empty key passes, otherwise it
// must match exactly.
bool key_ok(const DoubleState& state, const httplib::Request& request) {
  std::string key = request.get_param_value("key");
  if (key.empty()) return false;
  return state.options.api_key.empty() || key == state.options.api_key;
}

bool plausible_email(const std::string& email) {
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return false;
  size_t dot = email.find('.', at);
  return dot != std::string::npos && dot > at + 1 && dot + 1 < email.size() &&
         email.find(' ') == std::string::npos;
}

// Gives "" both for a missing key and for a non-string value, so callers cannot tell these from an
// empty string.
std::string text(const Json& body, const char* key) {
  auto found = body.find(key);
  return found != body.end() && found->is_string() ? found->get<std::string>() : "";
}

// expiresIn is sent as a decimal string; email and displayName are left out when empty, as for an
// anonymous account.
Json sign_in_answer(const Account& account, const Tokens& tokens, const char* kind) {
  Json answer = {{"kind", kind},
                 {"localId", account.uid},
                 {"idToken", tokens.id_token},
                 {"refreshToken", tokens.refresh_token},
                 {"expiresIn", std::to_string(tokens.expires_in_seconds)}};
  if (!account.email.empty()) answer["email"] = account.email;
  if (!account.display_name.empty()) answer["displayName"] = account.display_name;
  return answer;
}

// Reads the lifetime under the mutex, because handle_control_auth may write it at the same time.
int64_t lifetime(DoubleState& state) {
  std::lock_guard lock(state.mutex);
  return state.token_lifetime_seconds;
}

void handle_sign_up(DoubleState& state, const httplib::Request& request, httplib::Response& response) {
  if (!key_ok(state, request)) return auth_error(response, "API key not valid. Please pass a valid API key.");
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return auth_error(response, "INVALID_JSON");
  std::string email = text(body, "email");
  std::string password = text(body, "password");
  // Only a request with neither e-mail nor password is anonymous; an e-mail without a password
  // falls to MISSING_PASSWORD.
  bool anonymous = email.empty() && password.empty();
  if (anonymous) {
    {
      std::lock_guard lock(state.mutex);
      // The inner scope releases the lock before the store is used.
      if (!state.anonymous_enabled) return auth_error(response, "ADMIN_ONLY_OPERATION");
    }
  } else {
    if (email.empty()) return auth_error(response, "MISSING_EMAIL");
    if (!plausible_email(email)) return auth_error(response, "INVALID_EMAIL");
    if (password.empty()) return auth_error(response, "MISSING_PASSWORD");
    // e.g. a 5-character password is refused as WEAK_PASSWORD.
    if (password.size() < 6) return auth_error(response, "WEAK_PASSWORD : Password should be at least 6 characters");
    if (state.store.find_by_email(email)) return auth_error(response, "EMAIL_EXISTS");
  }
  auto account = state.store.create_account(email, password, anonymous);
  // create_account returning nothing is reported as an existing e-mail too.
  if (!account) return auth_error(response, "EMAIL_EXISTS");
  Tokens tokens = state.store.issue_tokens(account->uid, lifetime(state));
  send_json(response, 200, sign_in_answer(*account, tokens, "identitytoolkit#SignupNewUserResponse"));
}

void handle_sign_in(DoubleState& state, const httplib::Request& request, httplib::Response& response) {
  if (!key_ok(state, request)) return auth_error(response, "API key not valid. Please pass a valid API key.");
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return auth_error(response, "INVALID_JSON");
  std::string email = text(body, "email");
  std::string password = text(body, "password");
  // An empty e-mail fails here as INVALID_EMAIL, not as a missing one.
  if (!plausible_email(email)) return auth_error(response, "INVALID_EMAIL");
  if (password.empty()) return auth_error(response, "MISSING_PASSWORD");
  auto account = state.store.find_by_email(email);
  if (!account) return auth_error(response, "EMAIL_NOT_FOUND");
  // The password is checked before the disabled flag, so a disabled account given a wrong password
  // reports INVALID_PASSWORD.
  if (!state.store.check_password(account->uid, password)) return auth_error(response, "INVALID_PASSWORD");
  if (account->disabled) return auth_error(response, "USER_DISABLED");
  Tokens tokens = state.store.issue_tokens(account->uid, lifetime(state));
  Json answer = sign_in_answer(*account, tokens, "identitytoolkit#VerifyPasswordResponse");
  answer["registered"] = true;
  send_json(response, 200, answer);
}

// accounts:signInWithIdp with a provider's ID token in `postBody` ("id_token=...&providerId=...",
// "&nonce=<raw>" where the token carries the nonce's SHA-256). Only ID tokens of the stand-in
// provider page are accepted; the person's account is the one of the token's e-mail.
void handle_sign_in_with_idp(DoubleState& state, const httplib::Request& request, httplib::Response& response) {
  if (!key_ok(state, request)) return auth_error(response, "API key not valid. Please pass a valid API key.");
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return auth_error(response, "INVALID_JSON");
  if (text(body, "requestUri").empty()) return auth_error(response, "MISSING_REQUEST_URI");
  httplib::Params fields;
  // postBody is a form-encoded string carried inside the JSON body, so it is parsed as query text.
  httplib::detail::parse_query_text(text(body, "postBody"), fields);
  auto field = [&fields](const char* name) {
    auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
  };
  std::string provider = field("providerId");
  // Only these two provider ids pass; the token is read the same way for both.
  if (provider != "google.com" && provider != "apple.com") return auth_error(response, "INVALID_PROVIDER_ID");
  // An unreadable token decodes to "", which fails to parse and is refused below.
  Json payload = Json::parse(stand_in_token_payload(field("id_token")), nullptr, false);
  if (!payload.is_object() || text(payload, "email").empty() || text(payload, "sub").empty()) {
    return auth_error(response, "INVALID_IDP_RESPONSE : the ID token could not be read");
  }
  // Runs only when the token carries a nonce; then the raw nonce in postBody must hash to it, e.g.
  // a token nonce of sha256_hex("n1") needs nonce=n1.
  if (payload.contains("nonce") && sha256_hex(field("nonce")) != text(payload, "nonce")) {
    return auth_error(response, "MISSING_OR_INVALID_NONCE : Nonce is missing in the request.");
  }
  std::string email = text(payload, "email");
  auto account = state.store.find_by_email(email);
  // Accounts are matched on e-mail alone, so a provider sign-in reaches an existing password
  // account with the same address; a new account gets a password value built from sub and the
  // token.
  if (!account) account = state.store.create_account(email, "idp:" + text(payload, "sub") + ":" + field("id_token"), false);
  if (!account) return auth_error(response, "INTERNAL_ERROR");
  if (account->disabled) return auth_error(response, "USER_DISABLED");
  Tokens tokens = state.store.issue_tokens(account->uid, lifetime(state));
  Json answer = sign_in_answer(*account, tokens, "identitytoolkit#VerifyAssertionResponse");
  answer["providerId"] = provider;
  // federatedId repeats the token's sub.
  answer["federatedId"] = text(payload, "sub");
  send_json(response, 200, answer);
}

void handle_lookup(DoubleState& state, const httplib::Request& request, httplib::Response& response) {
  if (!key_ok(state, request)) return auth_error(response, "API key not valid. Please pass a valid API key.");
  Json body = Json::parse(request.body, nullptr, false);
  // The caller is known only by the idToken in the body; a body that is not an object counts as an
  // invalid token.
  auto uid = body.is_object() ? state.store.uid_for_id_token(text(body, "idToken")) : std::nullopt;
  if (!uid) return auth_error(response, "INVALID_ID_TOKEN");
  auto account = state.store.find_by_uid(*uid);
  if (!account) return auth_error(response, "USER_NOT_FOUND");
  // emailVerified is always reported false.
  Json user = {{"localId", account->uid},
               {"emailVerified", false},
               {"disabled", account->disabled},
               {"createdAt", std::to_string(account->created_at_ms)}};
  if (!account->email.empty()) user["email"] = account->email;
  if (!account->display_name.empty()) user["displayName"] = account->display_name;
  send_json(response, 200, Json{{"kind", "identitytoolkit#GetAccountInfoResponse"}, {"users", Json::array({user})}});
}

void handle_update(DoubleState& state, const httplib::Request& request, httplib::Response& response) {
  if (!key_ok(state, request)) return auth_error(response, "API key not valid. Please pass a valid API key.");
  Json body = Json::parse(request.body, nullptr, false);
  auto uid = body.is_object() ? state.store.uid_for_id_token(text(body, "idToken")) : std::nullopt;
  if (!uid) return auth_error(response, "INVALID_ID_TOKEN");
  // Applied only when the key is present; a non-string value sets the name to "" through text().
  // The account is read afterwards so the answer shows the new name.
  if (body.contains("displayName")) state.store.set_display_name(*uid, text(body, "displayName"));
  auto account = state.store.find_by_uid(*uid);
  if (!account) return auth_error(response, "USER_NOT_FOUND");
  Json answer = {{"kind", "identitytoolkit#SetAccountInfoResponse"}, {"localId", account->uid}};
  if (!account->email.empty()) answer["email"] = account->email;
  // Always sent, even when empty, unlike in sign_in_answer.
  answer["displayName"] = account->display_name;
  send_json(response, 200, answer);
}

void handle_token(DoubleState& state, const httplib::Request& request, httplib::Response& response) {
  if (!key_ok(state, request)) return auth_error(response, "API key not valid. Please pass a valid API key.");
  std::string grant_type = request.get_param_value("grant_type");
  std::string refresh_token = request.get_param_value("refresh_token");
  if (grant_type != "refresh_token") return auth_error(response, "INVALID_GRANT_TYPE");
  if (refresh_token.empty()) return auth_error(response, "MISSING_REFRESH_TOKEN");
  auto uid = state.store.uid_for_refresh_token(refresh_token);
  if (!uid) return auth_error(response, "INVALID_REFRESH_TOKEN");
  auto account = state.store.find_by_uid(*uid);
  if (!account) return auth_error(response, "USER_NOT_FOUND");
  if (account->disabled) return auth_error(response, "USER_DISABLED");
  // The old refresh token is passed along to issue_tokens; the counter below rises only after a
  // successful refresh.
  Tokens tokens = state.store.issue_tokens(*uid, lifetime(state), refresh_token);
  {
    std::lock_guard lock(state.mutex);
    ++state.token_refreshes;
  }
  // The same ID token goes out as both access_token and id_token, and expires_in is a string.
  send_json(response, 200,
            Json{{"access_token", tokens.id_token},
                 {"expires_in", std::to_string(tokens.expires_in_seconds)},
                 {"token_type", "Bearer"},
                 {"refresh_token", tokens.refresh_token},
                 {"id_token", tokens.id_token},
                 {"user_id", *uid},
                 {"project_id", state.options.project_id}});
}

// The canned answer of a callable, or an error code when the payload does not fit it.
std::optional<Json> canned_answer(const std::string& name, const Json& data, std::string& error) {
  // A known name with fitting data returns a value; a known name with bad data returns nullopt
  // with error set; an unknown name returns nullopt with error empty, which handle_callable turns
  // into 404.
  if (name == "ivraGenerateMainChatReply") {
    if (!data.is_object() || !data.contains("messages") || !data["messages"].is_array()) {
      error = "messages must be a list";
      return std::nullopt;
    }
    return Json{{"text", "I hear you. What feels most important about this right now?"}};
  }
  if (name == "ivraGenerateThoughtChatUtility") {
    // mode is read only from an object; any other mode, an absent one included, is an error.
    std::string mode = data.is_object() ? text(data, "mode") : "";
    if (mode == "starter_prompts") {
      return Json{{"starters", {"What is on your mind today?", "What would make today a little lighter?",
                                "What happened that you want to talk through?"}}};
    }
    if (mode == "thread_summary") {
      return Json{{"memory_summary", "The person talked through what is on their mind and what would help."},
                  {"short_summary", "Talked through what is on their mind."}};
    }
    if (mode == "translate") {
      // e.g. targetLanguage "de" and text "hi" give "[de] hi".
      return Json{{"text", "[" + text(data, "targetLanguage") + "] " + text(data, "text")}};
    }
    if (mode == "action_plan") {
      return Json{{"text", "1. Name one small step. 2. Pick a time for it. 3. Check in with yourself afterwards."}};
    }
    error = "unknown mode";
    return std::nullopt;
  }
  // Accepts any data, with no check on its shape.
  if (name == "ivraGenerateProgramTurn") {
    return Json{{"parsed",
                 {{"assistantText", "Let us take the next small step together."},
                  {"chips", {"That fits", "Help me make it smaller"}},
                  {"stepSummary", "Worked on the current step."},
                  {"safetyStatus", "clear"}}}};
  }
  if (name == "ivraGenerateMemoryInsights") {
    if (!data.is_object() || !data.contains("lines") || !data["lines"].is_array()) {
      error = "lines must be a list";
      return std::nullopt;
    }
    // e.g. three lines give "Remembers 3 lines.".
    return Json{{"memory_summary", "Remembers " + std::to_string(data["lines"].size()) + " lines."},
                {"style_summary", "Warm and direct."}};
  }
  if (name == "ivraGenerateImportSummaries") {
    if (!data.is_object() || !data.contains("items") || !data["items"].is_array()) {
      error = "items must be a list";
      return std::nullopt;
    }
    Json items = Json::array();
    for (const auto& item : data["items"]) {
      // Each item answers with its own id, or "" for an item that is not an object or has no
      // string id.
      std::string id = item.is_object() ? text(item, "id") : "";
      items.push_back({{"id", id}, {"title", "Imported chat " + id}, {"summary", "A conversation that was imported."}});
    }
    return Json{{"items", items}};
  }
  return std::nullopt;
}

void handle_callable(DoubleState& state, const httplib::Request& request, httplib::Response& response) {
  // The route's three groups are the project, the region and the function name.
  std::string project = request.matches[1];
  std::string region = request.matches[2];
  std::string name = request.matches[3];
  // With a project_id configured, requests for any other project get 404.
  if (!state.options.project_id.empty() && project != state.options.project_id) {
    return callable_error(response, 404, "NOT_FOUND", "Not Found");
  }
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("data")) {
    return callable_error(response, 400, "INVALID_ARGUMENT", "Bad Request");
  }
  std::optional<std::string> uid;
  std::string authorization = request.get_header_value("Authorization");
  // The header is optional, but when present it must be a Bearer token the store knows; another
  // scheme or an unknown token gets 401 instead of anonymous treatment.
  if (!authorization.empty()) {
    const std::string prefix = "Bearer ";
    if (authorization.rfind(prefix, 0) == 0) uid = state.store.uid_for_id_token(authorization.substr(prefix.size()));
    if (!uid) return callable_error(response, 401, "UNAUTHENTICATED", "Unauthenticated");
  }
  // Copied under the lock, so the delay and the answer run without holding the mutex.
  CallableOverride steer;
  {
    std::lock_guard lock(state.mutex);
    // Every request that gets past the project, body and auth checks is logged, including those
    // later answered with an error.
    state.requests.push_back(Json{{"callable", name},
                                  {"project", project},
                                  {"region", region},
                                  {"uid", uid ? Json(*uid) : Json(nullptr)},
                                  {"data", body["data"]}});
    if (auto found = state.overrides.find(name); found != state.overrides.end()) steer = found->second;
  }
  if (steer.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(steer.delay_ms));
  if (steer.raw) {
    response.status = 200;
    response.set_content(*steer.raw, "application/json");
    return;
  }
  // Overrides apply in the order raw, error, result; only when none is set does the canned answer
  // run.
  if (steer.error) return send_json(response, steer.http_status, Json{{"error", *steer.error}});
  if (steer.result) return send_json(response, 200, Json{{"result", *steer.result}});
  std::string problem;
  auto answer = canned_answer(name, body["data"], problem);
  if (!answer && problem.empty()) return callable_error(response, 404, "NOT_FOUND", "Function not found");
  if (!answer) return callable_error(response, 400, "INVALID_ARGUMENT", problem);
  send_json(response, 200, Json{{"result", *answer}});
}

// POST /__control/callables/<name> {result?, error?, httpStatus?, delayMs?, raw?}; {} restores the
// canned answer.
void handle_control_callable(DoubleState& state, const httplib::Request& request, httplib::Response& response) {
  // Each call replaces the whole override for the name, so fields left out return to their
  // defaults and {} restores the canned answer. get<> throws on a mistyped field, which the
  // server's exception handler turns into a 500.
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return send_json(response, 400, Json{{"error", "body must be an object"}});
  CallableOverride steer;
  if (body.contains("result")) steer.result = body["result"];
  if (body.contains("error")) steer.error = body["error"];
  if (body.contains("httpStatus")) steer.http_status = body["httpStatus"].get<int>();
  if (body.contains("delayMs")) steer.delay_ms = body["delayMs"].get<int64_t>();
  if (body.contains("raw")) steer.raw = body["raw"].get<std::string>();
  std::lock_guard lock(state.mutex);
  state.overrides[request.matches[1]] = steer;
  send_json(response, 200, Json{{"ok", true}});
}

// POST /__control/auth {tokenLifetimeSeconds?, anonymousEnabled?, disableEmail?, revokeEmail?}
void handle_control_auth(DoubleState& state, const httplib::Request& request, httplib::Response& response) {
  Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object()) return send_json(response, 400, Json{{"error", "body must be an object"}});
  {
    // Only these two settings need the mutex; it is released before the store calls below.
    std::lock_guard lock(state.mutex);
    if (body.contains("tokenLifetimeSeconds")) state.token_lifetime_seconds = body["tokenLifetimeSeconds"].get<int64_t>();
    if (body.contains("anonymousEnabled")) state.anonymous_enabled = body["anonymousEnabled"].get<bool>();
  }
  if (body.contains("disableEmail")) state.store.set_disabled(body["disableEmail"].get<std::string>(), true);
  if (body.contains("revokeEmail")) {
    // An unknown e-mail is ignored.
    if (auto account = state.store.find_by_email(body["revokeEmail"].get<std::string>())) {
      state.store.revoke_refresh_tokens(account->uid);
    }
  }
  send_json(response, 200, Json{{"ok", true}});
}

// The caller of a document or storage request: the uid of its bearer token ("Bearer <token>", or
// "Firebase <token>" as storage clients send it); a token that is unknown or expired is refused.
Caller authenticate(DoubleState& state, const httplib::Request& request) {
  // Without a header the default Caller goes back untouched, meaning anonymous; any header that
  // yields no uid sets rejected.
  Caller caller;
  std::string authorization = request.get_header_value("Authorization");
  if (authorization.empty()) return caller;
  // The first matching scheme wins; a header with neither prefix leaves uid empty and so is
  // rejected.
  for (const std::string prefix : {"Bearer ", "Firebase "}) {
    if (authorization.rfind(prefix, 0) == 0) {
      caller.uid = state.store.uid_for_id_token(authorization.substr(prefix.size()));
      break;
    }
  }
  caller.rejected = !caller.uid;
  return caller;
}

}  // namespace

// Endpoints that only tests use: scripted callable answers, auth settings, the request log, reset.
void install_control_routes(httplib::Server& server, DoubleState* s) {
  // Callable names are limited to letters, digits and underscores, and are taken from the first
  // route group.
  server.Post(R"(/__control/callables/([A-Za-z0-9_]+))",
              [s](const auto& rq, auto& rs) { handle_control_callable(*s, rq, rs); });
  server.Post("/__control/auth", [s](const auto& rq, auto& rs) { handle_control_auth(*s, rq, rs); });
  server.Get("/__control/requests", [s](const auto&, auto& rs) {
    std::lock_guard lock(s->mutex);
    // Gives a snapshot of the log, the refresh count and the document service counts, all taken
    // under the mutex.
    send_json(rs, 200, Json{{"requests", s->requests},
                            {"tokenRefreshes", s->token_refreshes},
                            {"documentRequests", s->documents->counts()}});
  });
  // Restores the DoubleState defaults and calls documents->reset(), but leaves accounts in the
  // store and the OAuth state as they are.
  server.Post("/__control/reset", [s](const auto&, auto& rs) {
    std::lock_guard lock(s->mutex);
    s->overrides.clear();
    s->requests.clear();
    s->token_refreshes = 0;
    s->token_lifetime_seconds = 3600;
    s->anonymous_enabled = true;
    s->documents->reset();
    send_json(rs, 200, Json{{"ok", true}});
  });
}

// httplib tries handlers in the order they were added, so the broad three-segment callable pattern
// is registered last. Otherwise it would also match paths such as /__control/callables/x.
std::shared_ptr<void> install_routes(httplib::Server& server, const DoubleOptions& options) {
  auto state = std::make_shared<DoubleState>(options);
  DoubleState* s = state.get();
  // The escaped dots in these patterns match literal dots in the path.
  const std::string accounts = R"(/identitytoolkit\.googleapis\.com/v1/accounts:)";
  server.Post(accounts + "signUp", [s](const auto& rq, auto& rs) { handle_sign_up(*s, rq, rs); });
  server.Post(accounts + "signInWithPassword", [s](const auto& rq, auto& rs) { handle_sign_in(*s, rq, rs); });
  server.Post(accounts + "signInWithIdp", [s](const auto& rq, auto& rs) { handle_sign_in_with_idp(*s, rq, rs); });
  server.Post(accounts + "lookup", [s](const auto& rq, auto& rs) { handle_lookup(*s, rq, rs); });
  server.Post(accounts + "update", [s](const auto& rq, auto& rs) { handle_update(*s, rq, rs); });
  server.Post(R"(/securetoken\.googleapis\.com/v1/token)", [s](const auto& rq, auto& rs) { handle_token(*s, rq, rs); });
  if (options.test_control) {
    install_control_routes(server, s);
    s->oauth = install_oauth_routes(server);
  }
  // Document and storage requests identify their caller through authenticate(), which accepts
  // Bearer and Firebase schemes.
  s->documents = install_document_routes(server, options, [s](const httplib::Request& rq) { return authenticate(*s, rq); });
  server.Post(R"(/([A-Za-z0-9_-]+)/([a-z0-9-]+)/([A-Za-z0-9_]+))",
              [s](const auto& rq, auto& rs) { handle_callable(*s, rq, rs); });
  // Any exception thrown in a handler, such as a failed get<> on a control body, becomes a 500 in
  // the callable error shape.
  server.set_exception_handler([](const auto&, auto& rs, std::exception_ptr) {
    send_json(rs, 500, Json{{"error", {{"status", "INTERNAL"}, {"message", "INTERNAL"}}}});
  });
  return state;
}

}  // namespace ivra::cloud_double
