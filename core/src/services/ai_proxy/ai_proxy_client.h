// The client for every generated text. Each operation sends its payload to the generator the
// person chose (see services/local_model): one callable of the cloud back end, or a
// chat-completions request to their own model, and reports the answer's data, or nothing on any
// failure: no generator, a transport error, an error from the function, an answer that does not
// read as the fields asked for, or no answer in time (15 s for the cloud; the model's own limits
// otherwise). It never fails its caller. `done` runs exactly once, on the core thread.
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


// True when some generator would be asked now (a configured cloud the person has not declined, or
// a usable model endpoint); false means every operation answers nothing at once.
bool generation_available(Services& services);

// The chat reply of a free chat, streamed where the generator can: `on_delta` runs on the core
// thread for every piece of text as it arrives. The answer is {text} when complete, or {text,
// interrupted: true} when the person stopped it or the stream broke after some text arrived; a
// failure before any text answers nothing. `stream_key` names the reply for
// stopIvraReplyStream (the thread id).
void generateIvraMainChatReplyStreamed(Services& services, const Json& payload, const std::string& stream_key,
                                       std::function<void(const std::string&)> on_delta, ProxyDone done);
// Stops the streamed reply of `stream_key`; true when one was running.
bool stopIvraReplyStream(Services& services, const std::string& stream_key);

}  // namespace ivra::ai_proxy
