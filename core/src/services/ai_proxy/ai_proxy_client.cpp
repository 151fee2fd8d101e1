#include "services/ai_proxy/ai_proxy_client.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "frame/store/key_catalogue.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "services/ai_proxy/ai_proxy_testing.h"
#include "services/cloud/cloud_binding.h"
#include "services/cloud/functions_client.h"

namespace ivra::ai_proxy {

namespace {

constexpr const char* kMainChatReply = "ivraGenerateMainChatReply";
constexpr const char* kThoughtChatUtility = "ivraGenerateThoughtChatUtility";
constexpr const char* kProgramTurn = "ivraGenerateProgramTurn";
constexpr const char* kMemoryInsights = "ivraGenerateMemoryInsights";
constexpr const char* kImportSummaries = "ivraGenerateImportSummaries";

std::atomic<int64_t> g_timeout_override_ms{0};

int64_t timeout_ms() {
  int64_t override_ms = g_timeout_override_ms.load();
  return override_ms > 0 ? override_ms : IVRA_AI_PROXY_TIMEOUT_MS;
}

// The diagnostic line of a failed call. `error` is a short code, never the payload or the
// function's own text, so nothing the person wrote reaches the log.
void warn(const std::string& callable, const std::string& error) {
  std::fprintf(stderr, "Ivra AI proxy %s failed: %s\n", callable.c_str(), error.c_str());
  std::fflush(stderr);
}

struct PendingCall {
  std::string callable;
  ProxyDone done;
  TimerId timer = 0;
  bool settled = false;
};

// The person declined AI replies: nothing of theirs goes to a generating function until they allow
// it. The choice is stored as the plain word (or as a JSON string by older writers).
bool consent_declined(Services& services) {
  auto stored = services.store().getItem(std::string(keys::IVRA_AI_DATA_CONSENT_KEY));
  if (!stored.ok()) return true;  // unknown: do not send
  if (!stored.value()) return false;
  const std::string& value = *stored.value();
  return value == "decline" || value == "\"decline\"";
}

// One call: nothing at once when the back end is not configured or the person declined AI
// replies; otherwise the invocation raced against the time-out. Whichever ends first answers; the
// other is ignored.
void call(Services& services, const char* callable, Json payload, ProxyDone done) {
  if (!cloud::binding(services).configured || consent_declined(services)) {
    done(std::nullopt);
    return;
  }
  auto pending = std::make_shared<PendingCall>();
  pending->callable = callable;
  pending->done = std::move(done);
  pending->timer = services.scheduler().post_delayed(timeout_ms(), [pending] {
    if (pending->settled) return;
    pending->settled = true;
    warn(pending->callable, "ivra_ai_proxy_" + pending->callable + "_timeout");
    auto answer = std::move(pending->done);
    answer(std::nullopt);
  });
  cloud::invoke_callable(services, callable, payload, [&services, pending](Result<std::optional<Json>> outcome) {
    if (pending->settled) return;  // a late answer after the time-out
    pending->settled = true;
    services.scheduler().cancel(pending->timer);
    auto answer = std::move(pending->done);
    if (!outcome.ok()) {
      warn(pending->callable, outcome.status().message());
      answer(std::nullopt);
      return;
    }
    answer(std::move(outcome).value());
  });
}

// The utility payload: the mode first, then the caller's fields, which may replace it.
Json utility_payload(const char* mode, const Json& payload) {
  Json out = Json::object();
  out["mode"] = mode;
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace

void set_timeout_ms_for_testing(int64_t timeout) { g_timeout_override_ms.store(timeout > 0 ? timeout : 0); }

void generateIvraMainChatReplyViaProxy(Services& services, const Json& payload, ProxyDone done) {
  call(services, kMainChatReply, payload, std::move(done));
}
void generateIvraStarterPromptsViaProxy(Services& services, const Json& payload, ProxyDone done) {
  call(services, kThoughtChatUtility, utility_payload("starter_prompts", payload), std::move(done));
}
void generateIvraThreadSummaryViaProxy(Services& services, const Json& payload, ProxyDone done) {
  call(services, kThoughtChatUtility, utility_payload("thread_summary", payload), std::move(done));
}
void generateIvraTranslationViaProxy(Services& services, const Json& payload, ProxyDone done) {
  call(services, kThoughtChatUtility, utility_payload("translate", payload), std::move(done));
}
void generateIvraActionPlanViaProxy(Services& services, const Json& payload, ProxyDone done) {
  call(services, kThoughtChatUtility, utility_payload("action_plan", payload), std::move(done));
}
void generateIvraProgramTurnViaProxy(Services& services, const Json& payload, ProxyDone done) {
  call(services, kProgramTurn, payload, std::move(done));
}
void generateIvraMemoryInsightsViaProxy(Services& services, const Json& lines, ProxyDone done) {
  call(services, kMemoryInsights, Json{{"lines", lines}}, std::move(done));
}
void generateIvraImportSummariesViaProxy(Services& services, const Json& items, ProxyDone done) {
  call(services, kImportSummaries, Json{{"items", items}}, std::move(done));
}

namespace {

using ProxyOperation = void (*)(Services&, const Json&, ProxyDone);

void register_proxy(OperationTable& table, const std::string& name, ProxyOperation operation) {
  table.add_async("conversation." + name, [operation](Services& services, const Json& params, Completion done) {
    operation(services, Args(params).at(0), [done](std::optional<Json> answer) {
      done(answer ? std::move(*answer) : Json(nullptr));
    });
  });
}

}  // namespace

IVRA_REGISTER_OPERATIONS(table) {
  register_proxy(table, "generateIvraMainChatReplyViaProxy", generateIvraMainChatReplyViaProxy);
  register_proxy(table, "generateIvraStarterPromptsViaProxy", generateIvraStarterPromptsViaProxy);
  register_proxy(table, "generateIvraThreadSummaryViaProxy", generateIvraThreadSummaryViaProxy);
  register_proxy(table, "generateIvraTranslationViaProxy", generateIvraTranslationViaProxy);
  register_proxy(table, "generateIvraActionPlanViaProxy", generateIvraActionPlanViaProxy);
  register_proxy(table, "generateIvraProgramTurnViaProxy", generateIvraProgramTurnViaProxy);
  register_proxy(table, "generateIvraMemoryInsightsViaProxy", generateIvraMemoryInsightsViaProxy);
  register_proxy(table, "generateIvraImportSummariesViaProxy", generateIvraImportSummariesViaProxy);
}

}  // namespace ivra::ai_proxy
