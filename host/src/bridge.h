// The page's way into the core: POST ivra://app/rpc with {"method", "params"}; the answer is
// {"result": ...} or {"error": {"code", "message"}}. Only the application's own main frame may
// call it; events from the core reach the page as a CustomEvent "ivra:event".
#pragma once

#include <functional>
#include <string>

#include "runtime/core.h"

namespace ivra::host {

inline constexpr const char* kAppOrigin = "ivra://app";
inline constexpr const char* kRpcUrl = "ivra://app/rpc";

// Whether a request may reach the core: the rpc address, POST, and (when the web view sends one)
// an Origin of the application itself.
bool is_allowed_rpc_request(const std::string& uri, const std::string& method, const std::string& origin_header);

// Parses the body and runs the call; `reply` gets the JSON text of the envelope (on the core
// thread, or at once for a malformed body).
void handle_rpc_body(Core& core, const std::string& body, std::function<void(std::string)> reply);

// The script that delivers one core event to the page.
std::string event_dispatch_script(const std::string& type, const Json& data);

}  // namespace ivra::host
