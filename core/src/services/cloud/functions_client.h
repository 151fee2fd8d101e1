// Calls one callable function of the back end over its HTTPS protocol: POST {"data": payload}
// with the signed-in user's ID token as a bearer credential when there is one; the answer is
// {"result": ...} or {"error": {"status", "message"}}.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::cloud {

using Json = nlohmann::json;

// The outcome of a call: the result data (nullopt when the answer's result is null or absent),
// or an error whose message is a short code such as "functions/internal" or
// "functions/unavailable". Error messages never quote the payload or the function's own text.
using CallableDone = std::function<void(Result<std::optional<Json>>)>;

// The callable's error code ("functions/...") for an HTTP status and an answer body.
std::string callable_error_code(long http_status, const Json& body);

// Invokes `name` in the configured region. The back end must be configured; `done` runs once on
// the core thread.
void invoke_callable(Services& services, const std::string& name, const Json& payload, CallableDone done);

}  // namespace ivra::cloud
