// The client for every generated text. Each operation sends its payload to one callable of the
// cloud back end and reports the answer's data, or nothing on any failure: not configured, a
// transport error, an error from the function, or no answer within 15 s. It never fails its
// caller. `done` runs exactly once, on the core thread.
#pragma once

#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::ai_proxy {

using Json = nlohmann::json;
using ProxyDone = std::function<void(std::optional<Json>)>;

inline constexpr int64_t IVRA_AI_PROXY_TIMEOUT_MS = 15000;

void generateIvraMainChatReplyViaProxy(Services& services, const Json& payload, ProxyDone done);
void generateIvraStarterPromptsViaProxy(Services& services, const Json& payload, ProxyDone done);
void generateIvraThreadSummaryViaProxy(Services& services, const Json& payload, ProxyDone done);
void generateIvraTranslationViaProxy(Services& services, const Json& payload, ProxyDone done);
void generateIvraActionPlanViaProxy(Services& services, const Json& payload, ProxyDone done);
void generateIvraProgramTurnViaProxy(Services& services, const Json& payload, ProxyDone done);
// `lines` and `items` are the bare arrays; the client wraps them.
void generateIvraMemoryInsightsViaProxy(Services& services, const Json& lines, ProxyDone done);
void generateIvraImportSummariesViaProxy(Services& services, const Json& items, ProxyDone done);

}  // namespace ivra::ai_proxy
