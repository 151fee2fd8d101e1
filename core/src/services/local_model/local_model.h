// Generated replies from a model the person runs themselves: an OpenAI-compatible
// chat-completions endpoint (a local server on this machine, or an https service they name).
//
// Which generator answers is the person's choice in Settings ("AI replies"); without one, the
// base address and model come from IVRA_LOCAL_MODEL_URL and IVRA_LOCAL_MODEL (environment, then
// the configuration file); without those, the maker's service when it is configured, else none.
//
// An endpoint on the loopback address sends nothing off the machine and is used whatever the AI
// data consent says; any other endpoint must be https and follows the consent. Requests stream
// (server-sent events parsed on the I/O thread); a loopback model may be slow to load, so calls
// have their own limits: time to the first token, the longest gap between tokens, and a total.
// Nothing here logs a prompt, a reply or the API key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status.h"
#include "services/cloud/cloud_binding.h"

namespace ivra {
class KvStore;
class Services;
}

namespace ivra::local_model {

using Json = nlohmann::json;

// The Settings choice: {provider: "maker" | "local" | "none", url, model, firstTokenMs, idleMs,
// totalMs}. The API key is never part of it.
inline constexpr std::string_view IVRA_AI_REPLIES_SETTINGS_KEY = "ivra.ai.replies.v1";

struct Limits {
  int64_t first_token_ms = 90000;
  int64_t idle_ms = 30000;
  int64_t total_ms = 300000;
};

// A base address checked against the endpoint rules.
struct Endpoint {
  bool ok = false;
  bool loopback = false;
  std::string base;   // without a trailing slash
  std::string error;  // text-table key of the reason when not ok
};
// Accepts http(s) addresses without user information, query or fragment; http only on a loopback
// host (127.0.0.0/8, ::1, localhost).
Endpoint check_endpoint(const std::string& url);

enum class Provider { None, Maker, Local };

struct Choice {
  Provider provider = Provider::None;
  Endpoint endpoint;  // for Local
  std::string model;  // may be empty: the server's default
  Limits limits;
  std::string source;  // "settings", "environment", "file", "cloud" or "none"
};

// The choice in force now (the Settings record is read each time; the process sources once).
Choice resolve_choice(Services& services);
// Replaces the process sources (environment and configuration file) of this core, for tests.
void set_sources_for_testing(Services& services, cloud::SettingSources sources);

// The AI data consent as stored ("ivra.ai.dataConsent.v1"): the raw value, none when no choice
// was made. Onboarding and Settings write it through writeAiDataConsent.
Result<std::optional<std::string>> readAiDataConsent(KvStore& store);
// Stores the person's choice, "allow" or "decline" (anything else is invalid_argument).
Status writeAiDataConsent(KvStore& store, const std::string& choice);

// True when the person declined sending their words to an AI service (or the stored choice
// cannot be read).
bool ai_consent_declined(Services& services);

// Server-sent events: fed the body piece by piece, hands back the data of every complete event
// (multi-line data joined by line breaks). Comments and other fields are skipped.
class SseParser {
 public:
  void feed(std::string_view chunk, const std::function<void(const std::string& data)>& on_event);
  bool saw_event() const { return saw_event_; }

 private:
  std::string pending_;
  std::string data_;
  bool has_data_ = false;
  bool saw_event_ = false;
};

// The text added by one streamed chunk ("choices[0].delta.content"), "" when none; `done` is set
// for the closing "[DONE]".
std::string stream_delta_text(const std::string& data, bool* done);

struct ChatOutcome {
  bool ok = false;           // a complete answer arrived
  std::string text;          // the answer, or the part received before an interruption
  bool interrupted = false;  // stopped or failed after the first token; `text` is what arrived
  std::string error;         // short code when not ok ("timeout", "http_500", "stopped" ...)
};
using DeltaFn = std::function<void(const std::string& delta)>;
using ChatDone = std::function<void(ChatOutcome)>;
using CallId = uint64_t;

// Sends one chat-completions request (OpenAI shape: messages, temperature, max_tokens ...) to the
// chosen endpoint, streamed. `on_delta` (may be empty) runs on the core thread for each piece of
// text; `done` runs once, on the core thread. The model and `stream` are filled in here.
CallId start_chat(Services& services, const Choice& choice, Json body, DeltaFn on_delta, ChatDone done);
// Ends a call: the request is closed and `done` gets what arrived so far, marked interrupted
// ("stopped"). Unknown or finished ids are ignored.
void stop_chat(Services& services, CallId id);
// Calls still running.
size_t calls_in_flight(Services& services);

// GET <base>/models: the ids the endpoint lists, or the failure as a text-table key.
void list_models(Services& services, const Endpoint& endpoint, std::function<void(std::vector<std::string>, std::string)> done);

// The API key of the local endpoint, kept in the desktop's credential store (memory when there
// is none). `done` runs on the core thread.
void load_api_key(Services& services, std::function<void(std::optional<std::string>)> done);
void save_api_key(Services& services, std::string key, std::function<void(bool)> done);
void clear_api_key(Services& services, std::function<void(bool)> done);

}  // namespace ivra::local_model
