/*
 * Sends each generating request to whichever generator resolve_choice picks: a cloud callable
 * raced against a time-out, or a chat-completions request to a local model. For the local model,
 * each callable and mode gets its own system message and answer reader. The public entry points
 * shape their payload first: they add a mode for the utility callable or wrap a bare array. Every
 * entry point then goes through call, which checks usable_choice before it picks a transport. A
 * streamed main-chat reply records its local call id under a stream key in the shared
 * StreamsState, so stopIvraReplyStream can stop it, and a new stream for the same key stops the
 * old one first. The operations are also registered under "conversation." names, where no answer
 * becomes JSON null.
 */
#include "services/ai_proxy/ai_proxy_client.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <cstdio>
#include <memory>
#include <string>

#include "frame/store/key_catalogue.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "services/ai_proxy/ai_proxy_testing.h"
#include "services/cloud/cloud_binding.h"
#include "services/cloud/functions_client.h"
#include "services/local_model/local_model.h"
#include "runtime/json_limits.h"

namespace ivra::ai_proxy {

namespace {

// Names of the cloud callables. The local path switches on these same strings in local_task and
// call_local, so renaming one also removes its local form.
constexpr const char* kMainChatReply = "ivraGenerateMainChatReply";
constexpr const char* kThoughtChatUtility = "ivraGenerateThoughtChatUtility";
constexpr const char* kProgramTurn = "ivraGenerateProgramTurn";
constexpr const char* kMemoryInsights = "ivraGenerateMemoryInsights";
constexpr const char* kImportSummaries = "ivraGenerateImportSummaries";

// A value of zero means no override. Only set_timeout_ms_for_testing stores into it, and it turns
// negative values into 0.
std::atomic<int64_t> g_timeout_override_ms{0};

// Read at the start of each call, so a new override affects only calls that start afterwards. For
// example, an override of 50 gives a 50 ms race, while 0 falls back to 15000.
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

// Shared by the timer lambda and the invocation callback. Whichever runs first sets settled and is
// the only one to call done. done is moved out before it is called.
struct PendingCall {
  std::string callable;
  ProxyDone done;
  TimerId timer = 0;
  bool settled = false;
};

// The person declined AI replies: nothing of theirs goes to a generating function until they allow
// it. The choice is stored as the plain word (or as a JSON string by older writers).
bool consent_declined(Services& services) { return local_model::ai_consent_declined(services); }

// One call to the cloud: the invocation raced against the time-out. Whichever ends first answers;
// the other is ignored.
void call_cloud(Services& services, const char* callable, Json payload, ProxyDone done) {
  // Held by shared_ptr because both callbacks can outlive this function and each other.
  auto pending = std::make_shared<PendingCall>();
  pending->callable = callable;
  pending->done = std::move(done);
  // The timer is posted before the invocation so its id is already stored if the callback runs and
  // needs to cancel it.
  pending->timer = services.scheduler().post_delayed(timeout_ms(), [pending] {
    if (pending->settled) return;
    pending->settled = true;
    warn(pending->callable, "ivra_ai_proxy_" + pending->callable + "_timeout");
    auto answer = std::move(pending->done);
    answer(std::nullopt);
  });
  // A failed outcome logs only its status message and answers nothing. A successful one forwards
  // its optional body, which may itself be empty.
  cloud::invoke_callable(services, callable, payload, [&services, pending](Result<std::optional<Json>> outcome) {
    if (pending->settled) return;  // a late answer after the time-out
    pending->settled = true;
    // Cancels the pending time-out. If the timer fired anyway, settled would make it return at
    // once.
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

// The generator to ask now, or nothing: no choice, a refused address, or an off-machine
// generator the person has not allowed.
std::optional<local_model::Choice> usable_choice(Services& services) {
  // Resolved anew on every call, so a changed setting applies to the next request.
  local_model::Choice choice = local_model::resolve_choice(services);
  switch (choice.provider) {
    case local_model::Provider::None:
      return std::nullopt;
    // Maker choices are refused only when consent was declined; otherwise they go to call_cloud.
    case local_model::Provider::Maker:
      if (consent_declined(services)) return std::nullopt;
      return choice;
    // A local choice needs an accepted endpoint (ok). A loopback endpoint is then used even when
    // consent was declined.
    case local_model::Provider::Local:
      if (!choice.endpoint.ok) return std::nullopt;
      // A model on this machine sends nothing off it; any other follows the consent.
      if (!choice.endpoint.loopback && consent_declined(services)) return std::nullopt;
      return choice;
  }
  // Reached only if provider holds a value outside the three cases above.
  return std::nullopt;
}

// Declared here because call uses it. stream_key and on_delta default to empty, so a non-streamed
// call neither records an id nor streams.
void call_local(Services& services, const local_model::Choice& choice, const char* callable, const Json& payload,
                ProxyDone done, const std::string& stream_key = "", std::function<void(const std::string&)> on_delta = {});

// One call: nothing at once without a usable generator; otherwise the chosen transport.
void call(Services& services, const char* callable, Json payload, ProxyDone done) {
  auto choice = usable_choice(services);
  if (!choice) {
    // resolve_choice runs a second time only to single out a refused local endpoint in the log.
    // The warning carries no payload.
    local_model::Choice refused = local_model::resolve_choice(services);
    if (refused.provider == local_model::Provider::Local && !refused.endpoint.ok) warn(callable, "refused_endpoint");
    done(std::nullopt);
    return;
  }
  if (choice->provider == local_model::Provider::Maker) {
    call_cloud(services, callable, std::move(payload), std::move(done));
    return;
  }
  // The local path takes the payload by reference; call_local copies what it needs into the
  // request body.
  call_local(services, *choice, callable, payload, std::move(done));
}

// ---------------------------------------------------------------------------------------------
// The chat-completions form of each callable.

// Reads a JSON answer: the whole text, else the part from the first "{" to the last "}".
std::optional<Json> read_json_object(const std::string& raw) {
  // Empty or whitespace-only text gives nothing. A whole parse that yields an object wins;
  // otherwise the span from the first { to the last } is tried. For example, 'Sure: {"text":"hi"}
  // ok' yields {"text":"hi"}. A top-level array or scalar gives nothing.
  std::string text = raw;
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::nullopt;
  Json whole = parse_json_bounded(text);
  if (whole.is_object()) return whole;
  size_t open = text.find('{'), close = text.rfind('}');
  // The check close <= open also covers text whose only } comes before its first {.
  if (open == std::string::npos || close == std::string::npos || close <= open) return std::nullopt;
  Json part = parse_json_bounded(std::string_view(text).substr(open, close - open + 1));
  if (part.is_object()) return part;
  return std::nullopt;
}

// True only for a present, non-empty string. An empty string counts as missing.
bool is_text(const Json& object, const char* field) {
  return object.contains(field) && object[field].is_string() && !object[field].get<std::string>().empty();
}

// True only for a non-empty array in which every item is a string; for example, ["a", 1] fails.
bool is_text_list(const Json& object, const char* field) {
  if (!object.contains(field) || !object[field].is_array() || object[field].empty()) return false;
  return std::all_of(object[field].begin(), object[field].end(), [](const Json& item) { return item.is_string(); });
}

// What one callable asks a model for, and how its answer is read back as the cloud's answer.
struct LocalTask {
  std::string instructions;  // the system message
  double temperature = 0.3;
  int max_tokens = 400;
  // The cloud-shaped answer from the model's parsed object, or nothing when it lacks the fields.
  std::function<std::optional<Json>(const Json&)> read;
};

const char* kJsonOnly = " Answer with one JSON object only, no other text and no code fence.";

// The branch is picked by callable name and, for the utility callable, by its mode. A missing or
// non-string mode reads as empty and matches no utility branch, which leaves read empty. The main
// chat callable has no branch because call_local handles it before calling this.
LocalTask local_task(const std::string& callable, const Json& payload) {
  LocalTask task;
  std::string mode = payload.is_object() && payload.contains("mode") && payload["mode"].is_string() ? payload["mode"].get<std::string>() : "";
  if (callable == kThoughtChatUtility && mode == "starter_prompts") {
    task.instructions = std::string("You write short conversation starters for Ivra, a warm support companion. From the request "
                        "(topic, time of day, guidance, the app's own starters and recent context) write 3 or 4 short "
                        "first-person lines the person could send to begin.") + kJsonOnly + " Shape: {\"starters\": [\"...\"]}";
    task.max_tokens = 200;
    task.temperature = 0.6;
    task.read = [](const Json& answer) -> std::optional<Json> {
      if (!is_text_list(answer, "starters")) return std::nullopt;
      return Json{{"starters", answer["starters"]}};
    };
  } else if (callable == kThoughtChatUtility && mode == "thread_summary") {
    task.instructions = std::string("You keep a private running summary of what a person shared in one conversation. Merge the "
                        "existing summary with the recent messages: what matters to them, feelings, people, plans. Write "
                        "in the request's locale, third person, plain text.") + kJsonOnly +
                        " Shape: {\"memory_summary\": \"up to 5 sentences\", \"short_summary\": \"one line of at most 22 words\"}";
    // Accepts any of three spellings of the summary field. The whole answer is returned unchanged,
    // extra fields included.
    task.read = [](const Json& answer) -> std::optional<Json> {
      for (const char* field : {"memory_summary", "memorySummary", "summary"}) {
        if (is_text(answer, field)) return answer;
      }
      return std::nullopt;
    };
  } else if (callable == kThoughtChatUtility && mode == "translate") {
    task.instructions = std::string("Translate the request's text into the language whose code is targetLanguage. Keep the "
                        "meaning and tone; do not add anything.") + kJsonOnly + " Shape: {\"text\": \"the translation\"}";
    task.max_tokens = 800;
    task.temperature = 0.2;
    task.read = [](const Json& answer) -> std::optional<Json> {
      if (!is_text(answer, "text")) return std::nullopt;
      return Json{{"text", answer["text"]}};
    };
  } else if (callable == kThoughtChatUtility && mode == "action_plan") {
    task.instructions = std::string("From the situation, the automatic thought and the conversation lines, write a short, kind "
                        "action plan of 3 to 5 small concrete steps the person can take, one per line starting with "
                        "\"- \".") + kJsonOnly + " Shape: {\"text\": \"the plan\"}";
    task.max_tokens = 500;
    task.read = [](const Json& answer) -> std::optional<Json> {
      if (!is_text(answer, "text")) return std::nullopt;
      return Json{{"text", answer["text"]}};
    };
  } else if (callable == kProgramTurn) {
    task.instructions = std::string("You are Ivra guiding one step of a structured program. From the program, the step, the "
                        "progress and the recent messages, write the next turn: a warm reply that moves the step forward, "
                        "up to 3 short reply chips, and your reading of the step.") + kJsonOnly +
                        " Shape: {\"assistantText\": \"...\", \"chips\": [\"...\"], \"stepSummary\": \"...\", "
                        "\"recap\": \"...\", \"artifacts\": {}, \"riskFlags\": [], \"safetyStatus\": \"clear\", "
                        "\"needsPause\": false, \"pauseReason\": \"\", \"safeNextMove\": \"\", \"completionConfidence\": 0.5}";
    task.max_tokens = 500;
    task.read = [](const Json& answer) -> std::optional<Json> {
      // The turn may come bare or already wrapped.
      const Json& turn = answer.contains("parsed") && answer["parsed"].is_object() ? answer["parsed"] : answer;
      if (!is_text(turn, "assistantText")) return std::nullopt;
      return Json{{"parsed", turn}};
    };
  } else if (callable == kMemoryInsights) {
    task.instructions = std::string("From the memory lines a person kept, write what they tend to care about and how they like "
                        "to be spoken to. Plain, kind, second person.") + kJsonOnly +
                        " Shape: {\"memory_summary\": \"2 to 4 sentences\", \"style_summary\": \"1 or 2 sentences\"}";
    task.read = [](const Json& answer) -> std::optional<Json> {
      // Either summary alone is enough. Only fields that are non-empty strings are copied out.
      if (!is_text(answer, "memory_summary") && !is_text(answer, "style_summary")) return std::nullopt;
      Json out = Json::object();
      for (const char* field : {"memory_summary", "style_summary"}) {
        if (is_text(answer, field)) out[field] = answer[field];
      }
      return out;
    };
  } else if (callable == kImportSummaries) {
    task.instructions = std::string("For each item (an id and a sample of an imported conversation) write a short title and a "
                        "one-sentence summary. Keep every id exactly.") + kJsonOnly +
                        " Shape: {\"items\": [{\"id\": \"...\", \"title\": \"...\", \"summary\": \"...\"}]}";
    task.max_tokens = 800;
    task.read = [](const Json& answer) -> std::optional<Json> {
      // Items that are not objects or lack a non-empty string id are dropped. If none remain, the
      // answer counts as missing.
      if (!answer.contains("items") || !answer["items"].is_array()) return std::nullopt;
      Json items = Json::array();
      for (const auto& item : answer["items"]) {
        if (item.is_object() && is_text(item, "id")) items.push_back(item);
      }
      if (items.empty()) return std::nullopt;
      return Json{{"items", items}};
    };
  }
  return task;
}

// The chat completion of a chat payload: its messages as they are, its budget as max_tokens.
Json chat_body(const Json& payload) {
  // messages is copied only when it is an array, else it stays empty, which call_local treats as
  // no answer. maxTokens becomes max_tokens only when it is an integer, so 400.5 is dropped.
  Json body = Json::object();
  body["messages"] = payload.is_object() && payload.contains("messages") && payload["messages"].is_array() ? payload["messages"] : Json::array();
  if (payload.is_object() && payload.contains("temperature") && payload["temperature"].is_number()) body["temperature"] = payload["temperature"];
  if (payload.is_object() && payload.contains("maxTokens") && payload["maxTokens"].is_number_integer()) body["max_tokens"] = payload["maxTokens"];
  return body;
}

// Lives in the Services state so ids persist between calls. Maps each stream key to its running
// local call.
struct StreamsState {
  std::map<std::string, local_model::CallId> by_key;
};

void call_local(Services& services, const local_model::Choice& choice, const char* callable, const Json& payload,
                ProxyDone done, const std::string& stream_key, std::function<void(const std::string&)> on_delta) {
  std::string name = callable;
  // The main chat reply goes to the model as the caller's own messages, not through a LocalTask.
  if (name == kMainChatReply) {
    Json body = chat_body(payload);
    if (body["messages"].empty()) {
      done(std::nullopt);
      return;
    }
    auto id = local_model::start_chat(services, choice, std::move(body), std::move(on_delta),
                                      [&services, stream_key, done = std::move(done)](local_model::ChatOutcome outcome) {
      // The completion removes its key before answering. A complete but empty text answers
      // nothing. An interrupted outcome answers whatever text it carries.
      if (!stream_key.empty()) services.state<StreamsState>().by_key.erase(stream_key);
      if (outcome.ok && !outcome.text.empty()) {
        done(Json{{"text", outcome.text}});
      } else if (outcome.interrupted) {
        done(Json{{"text", outcome.text}, {"interrupted", true}});
      } else {
        done(std::nullopt);
      }
    });
    // Recorded after start_chat returns, so stopIvraReplyStream can find this call id by its key.
    if (!stream_key.empty()) services.state<StreamsState>().by_key[stream_key] = id;
    return;
  }
  LocalTask task = local_task(name, payload);
  if (!task.read) {
    warn(name, "no_local_form");
    done(std::nullopt);
    return;
  }
  // The model gets the payload without mode as its user message. Invalid UTF-8 in the payload is
  // replaced while dumping instead of throwing.
  Json request = payload;
  if (request.is_object()) request.erase("mode");
  Json body = {{"messages", Json::array({Json{{"role", "system"}, {"content", task.instructions}},
                                         Json{{"role", "user"}, {"content", request.dump(-1, ' ', false, Json::error_handler_t::replace)}}})},
               {"temperature", task.temperature},
               {"max_tokens", task.max_tokens}};
  // No delta sink is passed: structured answers are read only once the text is complete.
  local_model::start_chat(services, choice, std::move(body), {},
                          [name, read = task.read, done = std::move(done)](local_model::ChatOutcome outcome) {
    // A JSON answer must be whole; a part of one is no answer.
    if (!outcome.ok) {
      done(std::nullopt);
      return;
    }
    auto parsed = read_json_object(outcome.text);
    // Text that does not parse to an object, and an object the reader rejects, both log
    // unreadable_answer and answer nothing.
    std::optional<Json> answer = parsed ? read(*parsed) : std::nullopt;
    if (!answer) warn(name, "unreadable_answer");
    done(std::move(answer));
  });
}

// The utility payload: the mode first, then the caller's fields, which may replace it.
Json utility_payload(const char* mode, const Json& payload) {
  // The caller's fields are copied after mode, so a caller's own mode wins. For example,
  // utility_payload("translate", {mode:"x"}) keeps "x", which then matches no local branch. A
  // non-object payload is ignored.
  Json out = Json::object();
  out["mode"] = mode;
  if (payload.is_object()) {
    for (auto it = payload.begin(); it != payload.end(); ++it) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace

// Negative values are stored as 0, which timeout_ms reads as no override.
void set_timeout_ms_for_testing(int64_t timeout) { g_timeout_override_ms.store(timeout > 0 ? timeout : 0); }

void generateIvraMainChatReplyViaProxy(Services& services, const Json& payload, ProxyDone done) {
  call(services, kMainChatReply, payload, std::move(done));
}

// Uses the same usable_choice as call, so true means call would pick a transport instead of
// answering nothing at once.
bool generation_available(Services& services) { return usable_choice(services).has_value(); }

void generateIvraMainChatReplyStreamed(Services& services, const Json& payload, const std::string& stream_key,
                                       std::function<void(const std::string&)> on_delta, ProxyDone done) {
  auto choice = usable_choice(services);
  // Only a local choice streams. Having no usable choice also goes through call, which then
  // answers nothing.
  if (!choice || choice->provider != local_model::Provider::Local) {
    // The cloud answers whole; it is shown when it arrives.
    call(services, kMainChatReply, payload, std::move(done));
    return;
  }
  // A new reply for the same key replaces a stream still running.
  stopIvraReplyStream(services, stream_key);
  call_local(services, *choice, kMainChatReply, payload, std::move(done), stream_key, std::move(on_delta));
}

// Unknown keys return false without touching the model. The entry is erased before stop_chat is
// called.
bool stopIvraReplyStream(Services& services, const std::string& stream_key) {
  auto& streams = services.state<StreamsState>().by_key;
  auto found = streams.find(stream_key);
  if (found == streams.end()) return false;
  local_model::CallId id = found->second;
  streams.erase(found);
  local_model::stop_chat(services, id);
  return true;
}
// Each utility wrapper adds its mode, which is also what selects the local task.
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
// The bare array is wrapped under lines here and under items below.
void generateIvraMemoryInsightsViaProxy(Services& services, const Json& lines, ProxyDone done) {
  call(services, kMemoryInsights, Json{{"lines", lines}}, std::move(done));
}
void generateIvraImportSummariesViaProxy(Services& services, const Json& items, ProxyDone done) {
  call(services, kImportSummaries, Json{{"items", items}}, std::move(done));
}

namespace {

using ProxyOperation = void (*)(Services&, const Json&, ProxyDone);

// Exposes each operation as conversation.<name>. The first positional parameter becomes the
// payload, and no answer completes with JSON null so the caller always gets a value.
void register_proxy(OperationTable& table, const std::string& name, ProxyOperation operation) {
  table.add_async("conversation." + name, [operation](Services& services, const Json& params, Completion done) {
    operation(services, Args(params).at(0), [done](std::optional<Json> answer) {
      done(answer ? std::move(*answer) : Json(nullptr));
    });
  });
}

}  // namespace

// The streamed entry points and stopIvraReplyStream are not registered here.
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
