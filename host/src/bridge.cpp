#include "host/src/bridge.h"

#include "runtime/json_limits.h"

namespace ivra::host {

bool is_allowed_rpc_request(const std::string& uri, const std::string& method, const std::string& origin_header) {
  if (uri != kRpcUrl || method != "POST") return false;
  return origin_header.empty() || origin_header == kAppOrigin;
}

void handle_rpc_body(Core& core, const std::string& body, std::function<void(std::string)> reply) {
  // Bounded before anything is built from it: a huge or deeply nested body is refused here.
  auto parsed = parse_json_checked(body, "the request");
  if (!parsed.ok()) {
    reply(envelope_of(parsed.status()).dump());
    return;
  }
  Json request = std::move(parsed).value();
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string()) {
    reply(envelope_of(Status::InvalidArgument("the request must be {\"method\": ..., \"params\": [...]}")).dump());
    return;
  }
  // Operations under "host." are the host's own entry points (a file picked in its dialog).
  if (is_host_only_operation(request["method"].get<std::string>())) {
    reply(envelope_of(Status::NotFound("no operation named " + request["method"].get<std::string>())).dump());
    return;
  }
  Json params = request.value("params", Json::array());
  core.call(request["method"].get<std::string>(), params, [reply = std::move(reply)](const Json& envelope) {
    reply(envelope.dump(-1, ' ', false, Json::error_handler_t::replace));
  });
}

std::string event_dispatch_script(const std::string& type, const Json& data) {
  Json detail{{"type", type}, {"data", data}};
  return "window.dispatchEvent(new CustomEvent(\"ivra:event\", {detail: " +
         detail.dump(-1, ' ', true, Json::error_handler_t::replace) + "}));";
}

}  // namespace ivra::host
