/*
 * Turns one named callable into an authenticated HTTPS POST and maps the answer onto a
 * CallableDone outcome. invoke_callable first asks the sign-in client for an ID token. It then
 * builds the request from the core's cloud binding (project, region and endpoint) and sends it
 * through the core's HTTP client. The response handler reduces each failure to a short
 * "functions/..." code through callable_error_code, which prefers the body's error status and
 * falls back to a table keyed by the HTTP status. A successful answer yields its "result" member,
 * or "data" when there is no "result".
 */
#include "services/cloud/functions_client.h"
#include "runtime/json_limits.h"

#include <algorithm>
#include <cctype>

#include "services/signin/auth_client.h"
#include "runtime/services.h"
#include "services/cloud/cloud_binding.h"
#include "services/http/http_client.h"

namespace ivra::cloud {

namespace {

// Long enough for any caller's own time-out to end the wait first; the transfer then finishes
// or fails on its own and its answer is dropped.
constexpr int64_t kCallableTransportTimeoutMs = 70000;

// Fallback codes used when the answer body has no usable status; any status not listed here,
// including a 200 that reached the error path because its body was malformed, becomes "unknown".
std::string code_for_http_status(long status) {
  switch (status) {
    case 400: return "invalid-argument";
    case 401: return "unauthenticated";
    case 403: return "permission-denied";
    case 404: return "not-found";
    case 409: return "aborted";
    case 429: return "resource-exhausted";
    case 499: return "cancelled";
    case 500: return "internal";
    case 501: return "unimplemented";
    case 503: return "unavailable";
    case 504: return "deadline-exceeded";
    default: return "unknown";
  }
}

}  // namespace

// Example: a body {"error": {"status": "RESOURCE_EXHAUSTED"}} gives "functions/resource-exhausted"
// whatever the HTTP status. A body with no string status, or with one that fails the shape check
// below, falls through to the HTTP table, so a 503 gives "functions/unavailable".
std::string callable_error_code(long http_status, const Json& body) {
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const Json& status = body["error"].value("status", Json());
    if (status.is_string() && !status.get<std::string>().empty()) {
      std::string code = status.get<std::string>();
      // Lower-cases and turns underscores into hyphens, so "DEADLINE_EXCEEDED" becomes
      // "deadline-exceeded".
      std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) {
        return c == '_' ? '-' : static_cast<char>(std::tolower(c));
      });
      // Only the documented shape of a code is passed on; anything else could be the function's
      // own free text.
      bool plain = std::all_of(code.begin(), code.end(), [](char c) { return std::islower(static_cast<unsigned char>(c)) || c == '-'; });
      // The 40-character cap also stops a long status made only of letters and hyphens from
      // reaching callers.
      if (plain && code.size() <= 40) return "functions/" + code;
    }
  }
  return "functions/" + code_for_http_status(http_status);
}

// Both callbacks run later, and `services` is captured by reference, so the Services object must
// outlive the token fetch and the HTTP transfer.
void invoke_callable(Services& services, const std::string& name, const Json& payload, CallableDone done) {
  account::get_id_token(services, [&services, name, payload, done = std::move(done)](
                                      Result<std::optional<std::string>> token) mutable {
    // A failed token fetch is reported as unauthenticated and the function is not contacted. A
    // successful fetch that yields no token, because nobody is signed in, still sends the call,
    // only without the Authorization header.
    if (!token.ok()) {
      done(Status::PermissionDenied("functions/unauthenticated"));
      return;
    }
    // The binding is read here, after the token arrives, so the request uses whatever binding the
    // core holds at send time.
    const CloudBinding& binding = cloud::binding(services);
    http::HttpRequest request;
    request.method = "POST";
    request.url = binding.endpoints.callable_url(binding.config.projectId, binding.functions_region, name);
    request.headers = {"Content-Type: application/json", "Accept: application/json"};
    if (token.value()) request.headers.push_back("Authorization: Bearer " + *token.value());
    // The replace error handler substitutes invalid UTF-8 in payload strings instead of letting
    // dump throw.
    request.body = Json{{"data", payload}}.dump(-1, ' ', false, Json::error_handler_t::replace);
    request.total_timeout_ms = kCallableTransportTimeoutMs;
    http::client(services).send(std::move(request), [done = std::move(done)](http::HttpResponse response) {
      // No answer arrived, so the HTTP status is not consulted; a time-out and any other transport
      // failure get different codes.
      if (!response.transport_ok()) {
        done(Status::Unavailable(response.timed_out ? "functions/deadline-exceeded" : "functions/unavailable"));
        return;
      }
      Json body = parse_json_bounded(response.body);
      // A non-200 status, a body that is not an object (an unparseable one included) or an error
      // member, even alongside a 200, all count as a failed call.
      if (response.status != 200 || !body.is_object() || body.contains("error")) {
        done(Status::Unavailable(callable_error_code(response.status, body)));
        return;
      }
      // "result" is the protocol's field; "data" is accepted from older servers.
      auto found = body.find("result");
      if (found == body.end()) found = body.find("data");
      // A null result and an absent one both give nullopt, so the caller cannot tell them apart.
      if (found == body.end() || found->is_null()) {
        done(std::optional<Json>());
        return;
      }
      done(std::optional<Json>(*found));
    });
  });
}

}  // namespace ivra::cloud
