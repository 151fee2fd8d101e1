// The bridge operations of the "AI replies" settings and the Stop of a streamed reply.
#include <algorithm>
#include <cmath>
#include <memory>

#include "frame/i18n/i18n.h"
#include "runtime/argument_error.h"
#include "runtime/json_limits.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "services/ai_proxy/ai_proxy_client.h"
#include "services/local_model/local_model.h"

namespace ivra::local_model {

namespace {

// The return after the switch covers a value outside the three enumerators.
const char* provider_name(Provider provider) {
  switch (provider) {
    case Provider::Maker:
      return "maker";
    case Provider::Local:
      return "local";
    case Provider::None:
      return "none";
  }
  return "none";
}

// Returns JSON null when nothing is stored, the read fails, or the stored text is not a JSON
// object.
Json stored_record(Services& services) {
  auto stored = services.store().getItem(std::string(IVRA_AI_REPLIES_SETTINGS_KEY));
  if (!stored.ok() || !stored.value()) return nullptr;
  Json parsed = parse_json_bounded(*stored.value());
  return parsed.is_object() ? parsed : Json(nullptr);
}

// A limit given in seconds: absent keeps `fallback`; otherwise a number from 1 to 3600.
int64_t seconds_field(const Json& options, const char* field, int64_t fallback_ms) {
  // A null value counts as absent. Otherwise, for example, 2.5 seconds becomes 2500 ms, and 0 or
  // 4000 throw ArgumentError.
  if (!options.contains(field) || options[field].is_null()) return fallback_ms;
  if (!options[field].is_number()) throw ArgumentError(std::string(field) + " must be a number");
  double seconds = options[field].get<double>();
  if (!(seconds >= 1 && seconds <= 3600)) throw ArgumentError(std::string(field) + " must be from 1 to 3600 seconds");
  return static_cast<int64_t>(std::llround(seconds * 1000));
}

// Reports what resolve_choice decides, but when the provider in force is not local, the url and
// model fall back to the saved record, so an address kept for a later switch is still shown.
// Limits are given back in seconds, for example 90000 ms as 90.
Json settings_view(Services& services, bool has_key) {
  Choice choice = resolve_choice(services);
  Json saved = stored_record(services);
  std::string url = choice.provider == Provider::Local ? choice.endpoint.base : "";
  if (url.empty() && saved.is_object() && saved.contains("url") && saved["url"].is_string()) url = saved["url"].get<std::string>();
  return Json{{"provider", provider_name(choice.provider)},
              {"savedProvider", saved.is_object() && saved.contains("provider") ? saved["provider"] : Json(nullptr)},
              {"source", choice.source},
              {"url", url},
              {"model", choice.model.empty() && saved.is_object() && saved.contains("model") && saved["model"].is_string()
                            ? saved["model"].get<std::string>() : choice.model},
              {"loopback", choice.provider == Provider::Local && choice.endpoint.loopback},
              {"endpointError", choice.provider == Provider::Local && !choice.endpoint.ok
                                    ? Json(i18n::t(services, choice.endpoint.error)) : Json(nullptr)},
              {"makerAvailable", cloud::binding(services).configured},
              {"consentDeclined", ai_consent_declined(services)},
              {"hasApiKey", has_key},
              {"limits", {{"firstTokenSeconds", choice.limits.first_token_ms / 1000.0},
                          {"idleSeconds", choice.limits.idle_ms / 1000.0},
                          {"totalSeconds", choice.limits.total_ms / 1000.0}}}};
}

// The endpoint of an options record: its `url` when given, else the one in force.
Choice choice_from(Services& services, const Json& options) {
  // Starts from the choice in force and overrides only what the options name. A `url` alone
  // implies a local provider, while "local" without a url keeps the endpoint in force, which stays
  // not ok when the choice in force was not local.
  Choice choice = resolve_choice(services);
  std::string provider = text_field(options, "provider");
  if (provider == "none") {
    choice.provider = Provider::None;
  } else if (provider == "maker") {
    choice.provider = cloud::binding(services).configured ? Provider::Maker : Provider::None;
  } else if (provider == "local" || !text_field(options, "url").empty()) {
    choice.provider = Provider::Local;
    if (!text_field(options, "url").empty()) choice.endpoint = check_endpoint(text_field(options, "url"));
    // The model is replaced only when the key is present, so an explicit empty model clears one
    // chosen in force.
    if (options.contains("model")) choice.model = text_field(options, "model");
  } else if (!provider.empty()) {
    throw ArgumentError("provider must be maker, local or none");
  }
  return choice;
}

}  // namespace

IVRA_REGISTER_OPERATIONS(table) {
  // [] -> what writes the replies now and where that choice comes from.
  table.add_async("conversation.getIvraAiRepliesSettings", [](Services& services, const Json&, Completion done) {
    load_api_key(services, [&services, done](std::optional<std::string> key) { done(settings_view(services, key.has_value())); });
  });

  // [{provider, url, model, firstTokenSeconds, idleSeconds, totalSeconds, apiKey, clearApiKey}]
  // -> the settings view. The key goes to the keyring only.
  table.add_async("conversation.saveIvraAiRepliesSettings", [](Services& services, const Json& params, Completion done) {
    // The provider is required here, unlike in choice_from; an empty provider is refused.
    Json options = Args(params).object_or_empty(0);
    std::string provider = text_field(options, "provider");
    if (provider != "maker" && provider != "local" && provider != "none") {
      done(Status::InvalidArgument("provider must be maker, local or none"));
      return;
    }
    Json previous = stored_record(services);
    // Limits missing from the options keep the values in force, which may come from an earlier
    // saved record or the defaults; seconds_field throws ArgumentError for out-of-range values.
    Limits limits = resolve_choice(services).limits;
    Json record = {{"provider", provider},
                   {"firstTokenMs", seconds_field(options, "firstTokenSeconds", limits.first_token_ms)},
                   {"idleMs", seconds_field(options, "idleSeconds", limits.idle_ms)},
                   {"totalMs", seconds_field(options, "totalSeconds", limits.total_ms)}};
    std::string url = text_field(options, "url");
    std::string model = text_field(options, "model");
    if (provider == "local") {
      // A local provider must carry a valid address now; the stored url is the normalized base,
      // without trailing slashes.
      Endpoint endpoint = check_endpoint(url);
      if (!endpoint.ok) {
        done(Status::InvalidArgument(i18n::t(services, endpoint.error)));
        return;
      }
      record["url"] = endpoint.base;
      record["model"] = model;
    } else if (previous.is_object()) {
      // The address typed before is kept for when the person switches back.
      if (previous.contains("url")) record["url"] = previous["url"];
      if (previous.contains("model")) record["model"] = previous["model"];
    }
    // The record is written before any key change, so a failed keyring write is reported while the
    // new settings are already stored.
    if (Status saved = services.store().setItem(std::string(IVRA_AI_REPLIES_SETTINGS_KEY), record.dump()); !saved.ok()) {
      done(saved);
      return;
    }
    // A non-empty apiKey wins over clearApiKey; with neither, the key is left as it is and the
    // view is built at once.
    std::string key = text_field(options, "apiKey");
    bool clear = options.contains("clearApiKey") && options["clearApiKey"].is_boolean() && options["clearApiKey"].get<bool>();
    // After a key change the view is rebuilt from a fresh load_api_key, so `hasApiKey` reflects
    // the cache that save_api_key or clear_api_key just set.
    auto answer = [&services, done](bool ok) {
      if (!ok) {
        done(Status::Unavailable(i18n::t(services, "ivra.aiReplies.errors.keyNotSaved")));
        return;
      }
      load_api_key(services, [&services, done](std::optional<std::string> held) { done(settings_view(services, held.has_value())); });
    };
    if (!key.empty()) {
      save_api_key(services, key, answer);
    } else if (clear) {
      clear_api_key(services, answer);
    } else {
      answer(true);
    }
  });

  // [{url}] -> {models, error}: the ids the endpoint lists (`url` absent: the one in force).
  table.add_async("conversation.listIvraLocalModels", [](Services& services, const Json& params, Completion done) {
    Json options = Args(params).object_or_empty(0);
    Choice choice = choice_from(services, options);
    // When the resolved provider is not local, the answer is an empty list with a null error
    // rather than a failure.
    if (choice.provider != Provider::Local) {
      done(Json{{"models", Json::array()}, {"error", nullptr}});
      return;
    }
    list_models(services, choice.endpoint, [&services, done](std::vector<std::string> models, std::string error) {
      done(Json{{"models", models}, {"error", error.empty() ? Json(nullptr) : Json(i18n::t(services, error))}});
    });
  });

  // [{provider, url, model}] (absent: the choice in force) -> {ok, lines}: what works, in plain
  // sentences. A local model is asked for a one-word reply.
  table.add_async("conversation.testIvraAiRepliesConnection", [](Services& services, const Json& params, Completion done) {
    Json options = Args(params).object_or_empty(0);
    Choice choice = choice_from(services, options);
    auto say = [&services](const std::string& key, const Json& values = Json::object()) { return i18n::t(services, key, values); };
    if (choice.provider == Provider::None) {
      done(Json{{"ok", false}, {"lines", Json::array({say("ivra.aiReplies.result.none")})}});
      return;
    }
    // The consent is checked only when the cloud binding is configured; `ok` needs both a
    // configured binding and no declined consent.
    if (choice.provider == Provider::Maker) {
      bool ready = cloud::binding(services).configured;
      Json lines = Json::array({say(ready ? "ivra.aiReplies.result.makerReady" : "ivra.aiReplies.result.makerMissing")});
      if (ready && ai_consent_declined(services)) lines.push_back(say("ivra.aiReplies.result.consent"));
      done(Json{{"ok", ready && !ai_consent_declined(services)}, {"lines", lines}});
      return;
    }
    if (!choice.endpoint.ok) {
      done(Json{{"ok", false}, {"lines", Json::array({say(choice.endpoint.error)})}});
      return;
    }
    // A loopback endpoint skips the consent check, because nothing leaves the machine; any other
    // endpoint is refused when consent is declined.
    if (!choice.endpoint.loopback && ai_consent_declined(services)) {
      done(Json{{"ok", false}, {"lines", Json::array({say("ivra.aiReplies.result.consent")})}});
      return;
    }
    list_models(services, choice.endpoint, [&services, choice, done, say](std::vector<std::string> models, std::string error) {
      // The lines are shared so that the chat callback, which runs later, can append its result to
      // the lines already collected.
      auto lines = std::make_shared<Json>(Json::array());
      if (!error.empty()) {
        lines->push_back(say(error));
        done(Json{{"ok", false}, {"lines", *lines}});
        return;
      }
      lines->push_back(say("ivra.aiReplies.result.reached", {{"count", models.size()}}));
      // A configured model missing from the listed ids adds a warning line but does not stop the
      // test chat.
      if (!choice.model.empty() && std::find(models.begin(), models.end(), choice.model) == models.end()) {
        lines->push_back(say("ivra.aiReplies.result.modelMissing", {{"model", choice.model}}));
      }
      Json body = {{"messages", Json::array({Json{{"role", "user"}, {"content", "Reply with the single word OK."}}})},
                   {"temperature", 0},
                   {"max_tokens", 8}};
      // The test reply has temperature 0 and at most 8 tokens; it counts as working only with a
      // complete, non-empty answer, and an outcome without an error code is reported as "empty".
      start_chat(services, choice, body, {}, [done, lines, say](ChatOutcome outcome) {
        bool ok = outcome.ok && !outcome.text.empty();
        lines->push_back(ok ? say("ivra.aiReplies.result.replied")
                            : say("ivra.aiReplies.result.noReply", {{"error", outcome.error.empty() ? "empty" : outcome.error}}));
        done(Json{{"ok", ok}, {"lines", *lines}});
      });
    });
  });

  // [threadId] -> true when a streamed reply of that thread was running and is now stopped; the
  // part that arrived is kept as Ivra's message, marked interrupted.
  table.add("conversation.stopIvraReply", [](Services& services, const Json& params) -> Result<Json> {
    // An empty thread id is refused before anything is stopped; otherwise the answer is the value
    // ai_proxy::stopIvraReplyStream returns, wrapped as Json.
    std::string thread_id = text_argument(params, 0, "threadId");
    if (thread_id.empty()) return Status::InvalidArgument("threadId is needed");
    return Json(ai_proxy::stopIvraReplyStream(services, thread_id));
  });
}

}  // namespace ivra::local_model
