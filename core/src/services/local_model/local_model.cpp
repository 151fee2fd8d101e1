/*
 * Decides which generator answers AI replies and runs streamed OpenAI-style chat calls against a
 * checked base address. resolve_choice reads the stored Settings record first, then the process
 * setting sources, then the cloud binding. start_chat registers an ActiveCall in the per-Services
 * CallsState, waits for load_api_key, and then sends the request. Body chunks are parsed by
 * SseParser on the I/O thread and handed to the core thread through scheduler posts. Three timers
 * and the HTTP completion all end the call through settle, which runs at most once per call and
 * removes the call from the active map before `done` is told.
 */
#include "services/local_model/local_model.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "services/signin/credential_store.h"
#include "frame/store/key_catalogue.h"
#include "runtime/json_limits.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "services/http/http_client.h"

namespace ivra::local_model {

namespace {

// A body that is not a stream is kept up to this size to be read as one answer.
constexpr size_t kMaxPlainAnswerBytes = 4u * 1024u * 1024u;
// A streamed reply longer than this is cut off as a failure.
constexpr size_t kMaxStreamedTextBytes = 512u * 1024u;

// Takes the string by value and returns a lowered copy; the cast to unsigned char keeps
// std::tolower defined for bytes above 127.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as four decimal parts.
  int parts = 0;
  size_t at = 0;
  // The `<=` bound lets a host that ends in a dot reach one more pass, where the empty part is
  // refused.
  while (at <= host.size()) {
    size_t dot = host.find('.', at);
    std::string part = host.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    // Limiting a part to three digits keeps std::stoi far from overflow and lets the 255 check
    // below do the range test.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
    int value = std::stoi(part);
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

// The diagnostic line of a failed call: a short code only.
void warn(const std::string& what, const std::string& error) {
  std::fprintf(stderr, "Ivra local model %s failed: %s\n", what.c_str(), error.c_str());
  std::fflush(stderr);
}

struct SourcesState {
  std::unique_ptr<cloud::SettingSources> sources;
};

// The process sources are built once per Services on first use and reused afterwards;
// set_sources_for_testing replaces them through the same state slot.
const cloud::SettingSources& sources(Services& services) {
  auto& state = services.state<SourcesState>();
  if (!state.sources) state.sources = std::make_unique<cloud::SettingSources>(cloud::process_setting_sources());
  return *state.sources;
}

// Limits are stored in milliseconds, so an accepted value lies between 1000 and 3600000; for
// example 500 or a string keeps the fallback.
int64_t limit_field(const Json& record, const char* field, int64_t fallback) {
  if (!record.contains(field) || !record[field].is_number()) return fallback;
  double value = record[field].get<double>();
  // One second to one hour; anything else is not a usable limit.
  if (!(value >= 1000 && value <= 3600000)) return fallback;
  return static_cast<int64_t>(value);
}

}  // namespace

Endpoint check_endpoint(const std::string& raw) {
  Endpoint out;
  std::string url = raw;
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.pop_back();
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.front()))) url.erase(url.begin());
  std::string text = lower(url);
  bool https = starts_with(text, "https://");
  if (!https && !starts_with(text, "http://")) {
    out.error = "ivra.aiReplies.errors.notAnAddress";
    return out;
  }
  std::string rest = text.substr(https ? 8 : 7);
  // Refusing '@', '?', '#', whitespace and backslash anywhere after the scheme excludes user
  // information, a query and a fragment.
  if (rest.find_first_of("@?# \t\r\n\\") != std::string::npos) {
    out.error = "ivra.aiReplies.errors.notAnAddress";
    return out;
  }
  std::string host;
  // A bracketed host is kept together with its brackets, so only the exact form "[::1]" is later
  // taken as loopback; any other bracketed host needs https.
  if (starts_with(rest, "[")) {
    size_t close = rest.find(']');
    if (close == std::string::npos) {
      out.error = "ivra.aiReplies.errors.notAnAddress";
      return out;
    }
    host = rest.substr(0, close + 1);
    rest = rest.substr(close + 1);
  } else {
    size_t end = rest.find_first_of(":/");
    host = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  if (host.empty()) {
    out.error = "ivra.aiReplies.errors.notAnAddress";
    return out;
  }
  // `digits` counts the colon too, so a port of one to five digits is accepted, and ":" on its own
  // (digits == 1) is refused.
  if (starts_with(rest, ":")) {
    size_t digits = 1;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 1 || digits > 6) {
      out.error = "ivra.aiReplies.errors.notAnAddress";
      return out;
    }
    rest = rest.substr(digits);
  }
  if (!rest.empty() && rest[0] != '/') {
    out.error = "ivra.aiReplies.errors.notAnAddress";
    return out;
  }
  out.loopback = is_loopback_host(host);
  if (!https && !out.loopback) {
    out.error = "ivra.aiReplies.errors.httpNotLoopback";
    return out;
  }
  // The address as given (case of the path kept), without trailing slashes.
  out.base = url;
  while (!out.base.empty() && out.base.back() == '/') out.base.pop_back();
  out.ok = true;
  return out;
}

void set_sources_for_testing(Services& services, cloud::SettingSources given) {
  services.state<SourcesState>().sources = std::make_unique<cloud::SettingSources>(std::move(given));
}

Result<std::optional<std::string>> readAiDataConsent(KvStore& store) {
  return store.getItem(std::string(keys::IVRA_AI_DATA_CONSENT_KEY));
}

Status writeAiDataConsent(KvStore& store, const std::string& choice) {
  if (choice != "allow" && choice != "decline") {
    return Status::InvalidArgument("the consent choice must be \"allow\" or \"decline\"");
  }
  return store.setItem(std::string(keys::IVRA_AI_DATA_CONSENT_KEY), choice);
}

// A store that cannot be read counts as declined, and no stored value counts as not declined. Both
// the bare word and its JSON-quoted form are accepted.
bool ai_consent_declined(Services& services) {
  auto stored = readAiDataConsent(services.store());
  if (!stored.ok()) return true;  // unknown: do not send
  if (!stored.value()) return false;
  const std::string& value = *stored.value();
  return value == "decline" || value == "\"decline\"";
}

// The limits are read from the record whatever its provider, so they also apply when the address
// comes from the environment. A missing or unparsable record behaves like an empty object, which
// leads to the process sources and then the cloud binding.
Choice resolve_choice(Services& services) {
  Choice choice;
  Json record = Json::object();
  auto stored = services.store().getItem(std::string(IVRA_AI_REPLIES_SETTINGS_KEY));
  if (stored.ok() && stored.value()) {
    Json parsed = parse_json_bounded(*stored.value());
    if (parsed.is_object()) record = parsed;
  }
  choice.limits.first_token_ms = limit_field(record, "firstTokenMs", choice.limits.first_token_ms);
  choice.limits.idle_ms = limit_field(record, "idleMs", choice.limits.idle_ms);
  choice.limits.total_ms = limit_field(record, "totalMs", choice.limits.total_ms);
  std::string provider = record.contains("provider") && record["provider"].is_string() ? record["provider"].get<std::string>() : "";
  if (provider == "none") {
    choice.source = "settings";
    return choice;
  }
  // With "maker" saved but no cloud binding configured, the provider stays None while the source
  // still reports "settings".
  if (provider == "maker") {
    choice.source = "settings";
    if (cloud::binding(services).configured) choice.provider = Provider::Maker;
    return choice;
  }
  if (provider == "local") {
    choice.source = "settings";
    choice.provider = Provider::Local;
    // A `url` that is missing or not a string is checked as "", which yields the notAnAddress
    // error; the provider is Local all the same.
    choice.endpoint = check_endpoint(record.value("url", Json("")).is_string() ? record.value("url", "") : "");
    choice.model = record.value("model", Json("")).is_string() ? record.value("model", "") : "";
    return choice;
  }
  const auto& from = sources(services);
  if (auto url = cloud::lookup_setting(from, "IVRA_LOCAL_MODEL_URL")) {
    // The source reports "environment" only when the environment lookup itself has the variable;
    // otherwise the value came from the configuration file.
    bool in_environment = from.environment && from.environment("IVRA_LOCAL_MODEL_URL");
    choice.source = in_environment ? "environment" : "file";
    choice.provider = Provider::Local;
    choice.endpoint = check_endpoint(*url);
    choice.model = cloud::lookup_setting(from, "IVRA_LOCAL_MODEL").value_or("");
    return choice;
  }
  if (cloud::binding(services).configured) {
    choice.provider = Provider::Maker;
    choice.source = "cloud";
    return choice;
  }
  choice.source = "none";
  return choice;
}

// ---------------------------------------------------------------------------------------------
// Server-sent events.

void SseParser::feed(std::string_view chunk, const std::function<void(const std::string&)>& on_event) {
  // `pending_` holds the unfinished tail line between calls, so a line split across two chunks is
  // handled once its '\n' arrives.
  pending_.append(chunk.data(), chunk.size());
  size_t start = 0;
  while (true) {
    size_t end = pending_.find('\n', start);
    if (end == std::string::npos) break;
    std::string_view line(pending_.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    // A blank line closes an event. Its accumulated data is handed on only if some data line was
    // seen, and an event whose closing blank line never arrives is never handed on.
    if (line.empty()) {
      if (has_data_) {
        saw_event_ = true;
        on_event(data_);
      }
      data_.clear();
      has_data_ = false;
      continue;
    }
    if (line.front() == ':') continue;
    // Only the "data" field is used, and one optional space after the colon is dropped. For
    // example "data: a\ndata: b\n\n" produces the single event "a\nb".
    if (line.substr(0, 5) == "data:") {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (has_data_) data_ += '\n';
      data_.append(value.data(), value.size());
      has_data_ = true;
    }
  }
  // Every complete line is consumed here; only the text after the last '\n' stays for the next
  // chunk.
  pending_.erase(0, start);
}

// Trailing whitespace is ignored before comparing with "[DONE]". Any chunk without a string at
// choices[0].delta.content, such as a role-only first chunk, yields "" and leaves `done` false.
std::string stream_delta_text(const std::string& data, bool* done) {
  if (done) *done = false;
  std::string_view trimmed(data);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  if (trimmed == "[DONE]") {
    if (done) *done = true;
    return "";
  }
  Json chunk = parse_json_bounded(trimmed);
  if (!chunk.is_object() || !chunk.contains("choices") || !chunk["choices"].is_array() || chunk["choices"].empty()) return "";
  const Json& choice = chunk["choices"][0];
  if (!choice.is_object()) return "";
  if (choice.contains("delta") && choice["delta"].is_object()) {
    const Json& delta = choice["delta"];
    if (delta.contains("content") && delta["content"].is_string()) return delta["content"].get<std::string>();
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Calls.

namespace {

// What the I/O thread owns while a stream arrives.
struct StreamReader {
  // Owned by the request's data callback and its completion callback through a shared_ptr;
  // `status` is atomic because the core thread reads it after the I/O thread wrote it.
  SseParser parser;
  std::string plain;  // the body while no event has been seen (an answer that is not a stream)
  std::atomic<long> status{0};
  std::atomic<bool> too_long{false};
};

// Held strongly by CallsState.active until settle erases it; timers and posted tasks hold only
// weak pointers, so they stop acting once the call is gone.
struct ActiveCall {
  CallId id = 0;
  http::HttpRequestId http_id = 0;
  std::string text;
  bool started = false;
  bool finished_stream = false;  // "[DONE]" seen
  // Set by the first settle; every later timer, posted delta or completion checks it and returns
  // without effect.
  bool settled = false;
  TimerId first_timer = 0, idle_timer = 0, total_timer = 0;
  DeltaFn on_delta;
  ChatDone done;
};

struct CallsState {
  CallId next_id = 1;
  std::map<CallId, std::shared_ptr<ActiveCall>> active;
};

// Each id is reset to 0 after cancelling, so a later clear or arm_idle never cancels a timer
// twice.
void clear_timers(Services& services, ActiveCall& call) {
  for (TimerId* timer : {&call.first_timer, &call.idle_timer, &call.total_timer}) {
    if (*timer) services.scheduler().cancel(*timer);
    *timer = 0;
  }
}

// Ends a call once: timers cleared, the request closed when it still runs, `done` told.
void settle(Services& services, const std::shared_ptr<ActiveCall>& call, ChatOutcome outcome, bool close_request) {
  // The flag is set before anything else, so a nested interrupt triggered while `done` runs is
  // ignored.
  if (call->settled) return;
  call->settled = true;
  clear_timers(services, *call);
  if (close_request) http::client(services).cancel(call->http_id);
  // The call leaves the active map before `done` runs, so calls_in_flight no longer counts it from
  // inside the callback.
  services.state<CallsState>().active.erase(call->id);
  if (!outcome.ok) warn("chat", outcome.error);
  // `done` is moved out first, so the ActiveCall stops holding the callback and whatever it
  // captured.
  auto done = std::move(call->done);
  done(std::move(outcome));
}

// A call that ends early: what arrived is kept as an interrupted answer, or nothing came.
void interrupt(Services& services, const std::shared_ptr<ActiveCall>& call, const std::string& error) {
  ChatOutcome outcome;
  outcome.error = error;
  // Text counts as an interrupted answer only after at least one delta arrived; otherwise the
  // outcome carries just the error code, and `ok` stays false either way.
  if (call->started && !call->text.empty()) {
    outcome.text = call->text;
    outcome.interrupted = true;
  }
  settle(services, call, std::move(outcome), true);
}

// Each new piece of text restarts the gap timer: the previous one is cancelled and a fresh timer
// of `idle_ms` is posted.
void arm_idle(Services& services, const std::shared_ptr<ActiveCall>& call, int64_t idle_ms) {
  if (call->idle_timer) services.scheduler().cancel(call->idle_timer);
  std::weak_ptr<ActiveCall> weak = call;
  call->idle_timer = services.scheduler().post_delayed(idle_ms, [&services, weak] {
    if (auto held = weak.lock()) {
      held->idle_timer = 0;
      interrupt(services, held, "idle_timeout");
    }
  });
}

// The text of a whole (not streamed) chat-completions answer, nullopt when it is not one.
std::optional<std::string> plain_answer_text(const std::string& body) {
  Json answer = parse_json_bounded(body);
  if (!answer.is_object() || !answer.contains("choices") || !answer["choices"].is_array() || answer["choices"].empty()) {
    return std::nullopt;
  }
  const Json& choice = answer["choices"][0];
  if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) return std::nullopt;
  const Json& message = choice["message"];
  if (!message.contains("content") || !message["content"].is_string()) return std::nullopt;
  return message["content"].get<std::string>();
}

// Caches the key once it is loaded. `waiting` collects callbacks that arrive while the first load
// is still running, so the credential store is read only once.
struct KeyState {
  std::unique_ptr<account::CredentialStore> store;
  bool loaded = false;
  std::optional<std::string> key;
  std::vector<std::function<void(std::optional<std::string>)>> waiting;
};

account::CredentialStore& key_store(Services& services) {
  auto& state = services.state<KeyState>();
  if (!state.store) state.store = account::open_credential_store(services.scheduler(), "local-model-key", "Ivra local model key");
  return *state.store;
}

}  // namespace

// Once the key is loaded, `done` runs synchronously from this call; before that, only the first
// waiter starts the store's load.
void load_api_key(Services& services, std::function<void(std::optional<std::string>)> done) {
  auto& state = services.state<KeyState>();
  if (state.loaded) {
    done(state.key);
    return;
  }
  state.waiting.push_back(std::move(done));
  if (state.waiting.size() > 1) return;
  key_store(services).load([&services](std::optional<std::string> key) {
    auto& held = services.state<KeyState>();
    held.loaded = true;
    // An empty stored key is treated the same as none, so no Authorization header is sent.
    held.key = key && !key->empty() ? key : std::nullopt;
    // The queue is moved out before the callbacks run, so a callback that calls load_api_key again
    // finds `loaded` set and is answered at once.
    auto waiting = std::move(held.waiting);
    held.waiting.clear();
    for (auto& next : waiting) next(held.key);
  });
}

void save_api_key(Services& services, std::string key, std::function<void(bool)> done) {
  auto& state = services.state<KeyState>();
  // The cache is updated right away, before the store reports back, so a load in between already
  // sees the new key even if the save later fails.
  state.loaded = true;
  state.key = key;
  key_store(services).save(std::move(key), std::move(done));
}

void clear_api_key(Services& services, std::function<void(bool)> done) {
  auto& state = services.state<KeyState>();
  state.loaded = true;
  state.key.reset();
  key_store(services).clear(std::move(done));
}

CallId start_chat(Services& services, const Choice& choice, Json body, DeltaFn on_delta, ChatDone done) {
  auto& calls = services.state<CallsState>();
  auto call = std::make_shared<ActiveCall>();
  call->id = calls.next_id++;
  call->on_delta = std::move(on_delta);
  call->done = std::move(done);
  calls.active[call->id] = call;
  // The call is registered before this check, so a refused endpoint is also in flight until the
  // posted task settles it.
  if (!choice.endpoint.ok) {
    // Reported after the caller has its id, like every other outcome.
    services.scheduler().post([&services, call] {
      ChatOutcome outcome;
      outcome.error = "refused_endpoint";
      settle(services, call, std::move(outcome), false);
    });
    return call->id;
  }
  if (!choice.model.empty()) body["model"] = choice.model;
  body["stream"] = true;
  Limits limits = choice.limits;
  std::string url = choice.endpoint.base + "/chat/completions";
  // The replace handler swaps invalid UTF-8 in the caller's body for replacement characters
  // instead of throwing during the dump.
  std::string payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  load_api_key(services, [&services, call, limits, url, payload = std::move(payload)](std::optional<std::string> key) mutable {
    // The key may arrive asynchronously, and stop_chat can settle the call in the meantime; no
    // request is sent then.
    if (call->settled) return;  // stopped while the key was read
    http::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
    if (key) request.headers.push_back("Authorization: Bearer " + *key);
    request.body = std::move(payload);
    // With the default 90000 ms first-token limit, the connection gets 10000 ms; a first-token
    // limit of 5000 ms would cap it at 5000.
    request.connect_timeout_ms = std::min<int64_t>(10000, limits.first_token_ms);
    // The core's own timers end the call; the transport's limit is only a backstop.
    request.total_timeout_ms = limits.total_ms + 5000;
    auto reader = std::make_shared<StreamReader>();
    Scheduler& scheduler = services.scheduler();
    std::weak_ptr<ActiveCall> weak = call;
    // Runs on the I/O thread for each body chunk. A status outside 2xx, or a plain body over the
    // cap, makes it return false. Text is gathered per chunk and posted once to the core thread,
    // so ActiveCall is touched only there.
    request.on_data = [reader, &scheduler, weak, &services, limits](long status, const char* data, size_t size) {
      reader->status.store(status);
      if (status < 200 || status >= 300) return false;
      std::string texts;
      bool done_seen = false;
      reader->parser.feed(std::string_view(data, size), [&](const std::string& event) {
        bool done = false;
        texts += stream_delta_text(event, &done);
        done_seen = done_seen || done;
      });
      // Until the first complete event, the body is treated as a possible whole JSON answer and
      // kept raw, up to 4 MiB. The chunk in which the first event completes is not added to
      // `plain`.
      if (!reader->parser.saw_event()) {
        if (reader->plain.size() + size > kMaxPlainAnswerBytes) return false;
        reader->plain.append(data, size);
        return true;
      }
      if (texts.empty() && !done_seen) return true;
      scheduler.post([&services, weak, texts = std::move(texts), done_seen, limits] {
        auto held = weak.lock();
        if (!held || held->settled) return;
        if (done_seen) held->finished_stream = true;
        if (texts.empty()) return;
        // The length check runs on the core thread against the text already kept; with a 512 KiB
        // cap, a delta that would pass it interrupts the call as "too_long" and keeps the earlier
        // text.
        if (held->text.size() + texts.size() > kMaxStreamedTextBytes) {
          interrupt(services, held, "too_long");
          return;
        }
        // The first text stops the first-token timer; from then on only the idle and total timers
        // can end the call early.
        if (!held->started) {
          held->started = true;
          if (held->first_timer) services.scheduler().cancel(held->first_timer);
          held->first_timer = 0;
        }
        arm_idle(services, held, limits.idle_ms);
        held->text += texts;
        if (held->on_delta) held->on_delta(texts);
      });
      return true;
    };
    call->first_timer = services.scheduler().post_delayed(limits.first_token_ms, [&services, weak] {
      if (auto held = weak.lock()) {
        held->first_timer = 0;
        // The check on `started` is needed because a delta task may have set it before this timer
        // task ran.
        if (!held->started) interrupt(services, held, "first_token_timeout");
      }
    });
    call->total_timer = services.scheduler().post_delayed(limits.total_ms, [&services, weak] {
      if (auto held = weak.lock()) {
        held->total_timer = 0;
        interrupt(services, held, "timeout");
      }
    });
    call->http_id = http::client(services).send(std::move(request), [&services, weak, reader](http::HttpResponse response) {
      auto held = weak.lock();
      if (!held || held->settled) return;
      // A response without a status falls back to the last status seen by the data callback, so a
      // transfer stopped by a refused status still reports "http_<code>".
      long status = response.status ? response.status : reader->status.load();
      if (!response.transport_ok()) {
        interrupt(services, held, status && (status < 200 || status >= 300) ? "http_" + std::to_string(status)
                                   : response.timed_out ? "timeout" : "transport");
        return;
      }
      if (status < 200 || status >= 300) {
        interrupt(services, held, "http_" + std::to_string(status));
        return;
      }
      ChatOutcome outcome;
      // No event was seen, so the body is read as one non-streamed answer; its text is sent to
      // `on_delta` as a single piece before settling.
      if (!reader->parser.saw_event()) {
        auto text = plain_answer_text(reader->plain);
        if (!text) {
          interrupt(services, held, "not_an_answer");
          return;
        }
        outcome.ok = true;
        outcome.text = *text;
        if (held->on_delta && !text->empty()) held->on_delta(*text);
        settle(services, held, std::move(outcome), false);
        return;
      }
      // For a stream, the outcome is the text the posted delta tasks had appended when the
      // completion ran.
      outcome.ok = true;
      outcome.text = held->text;
      settle(services, held, std::move(outcome), false);
    });
  });
  return call->id;
}

void stop_chat(Services& services, CallId id) {
  auto& calls = services.state<CallsState>();
  auto found = calls.active.find(id);
  if (found == calls.active.end()) return;
  // The shared_ptr is copied first because settle erases the map entry, which would otherwise
  // destroy the call while interrupt is still using it.
  auto call = found->second;
  interrupt(services, call, "stopped");
}

size_t calls_in_flight(Services& services) { return services.state<CallsState>().active.size(); }

void list_models(Services& services, const Endpoint& endpoint,
                 std::function<void(std::vector<std::string>, std::string)> done) {
  // An endpoint that is not ok but has no error text still reports the notAnAddress key.
  if (!endpoint.ok) {
    done({}, endpoint.error.empty() ? "ivra.aiReplies.errors.notAnAddress" : endpoint.error);
    return;
  }
  std::string url = endpoint.base + "/models";
  load_api_key(services, [&services, url, done = std::move(done)](std::optional<std::string> key) mutable {
    // No method is set, so the request uses the client's default method; the timeouts are fixed at
    // 5 s to connect and 15 s in total.
    http::HttpRequest request;
    request.url = url;
    if (key) request.headers.push_back("Authorization: Bearer " + *key);
    request.connect_timeout_ms = 5000;
    request.total_timeout_ms = 15000;
    http::client(services).send(std::move(request), [done = std::move(done)](http::HttpResponse response) {
      if (!response.transport_ok()) {
        done({}, response.timed_out ? "ivra.aiReplies.errors.timeout" : "ivra.aiReplies.errors.unreachable");
        return;
      }
      // 401 and 403 are checked before the general 2xx test so that a missing or wrong key gets
      // its own message.
      if (response.status == 401 || response.status == 403) {
        done({}, "ivra.aiReplies.errors.unauthorized");
        return;
      }
      if (response.status < 200 || response.status >= 300) {
        done({}, "ivra.aiReplies.errors.badStatus");
        return;
      }
      Json answer = parse_json_bounded(response.body);
      if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array()) {
        done({}, "ivra.aiReplies.errors.notOpenAi");
        return;
      }
      std::vector<std::string> ids;
      // Entries without a string `id` are skipped, so a reachable endpoint can yield an empty list
      // with no error.
      for (const auto& model : answer["data"]) {
        if (model.is_object() && model.contains("id") && model["id"].is_string()) ids.push_back(model["id"].get<std::string>());
      }
      done(std::move(ids), "");
    });
  });
}

}  // namespace ivra::local_model
