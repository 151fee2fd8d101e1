/*
 * Keeps engagement counters (sessions, reopens, thumbs up and down, first-reply sessions and
 * drop-offs) in one JSON record under the analytics store key, both overall and per topic. Each
 * tracking call reads and normalises the record, applies one change to the overall counters and to
 * the named topic's, then writes the whole record back. A session end stamps lastSessionEndAt,
 * which the next session start compares against a 24-hour window to count a reopen.
 * getIvraPromptTuning turns the chosen counters into prompt-tuning sentences.
 */
#include "conversation/engagement.h"
#include "runtime/json_limits.h"

#include <cmath>

#include "frame/store/key_catalogue.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/json_fields.h"

namespace ivra::conversation {

namespace {

// 24 hours in milliseconds: 24 × 60 × 60 × 1000 = 86,400,000.
constexpr int64_t kReopenWindowMs = 24LL * 60 * 60 * 1000;

// A missing, non-numeric, infinite, NaN or negative field reads as 0. Other values are floored, so
// 3.7 becomes 3.
int64_t counter(const Json& object, const char* field) {
  if (!object.is_object() || !object.contains(field) || !object[field].is_number()) return 0;
  double value = object[field].get<double>();
  if (!std::isfinite(value) || value < 0) return 0;
  return static_cast<int64_t>(std::floor(value));
}

// Aggregate initialisation, so the field order here must match EngagementCounters' member order.
EngagementCounters counters_of(const Json& object) {
  return EngagementCounters{counter(object, "sessions"),           counter(object, "reopens"),
                            counter(object, "thumbsUp"),           counter(object, "thumbsDown"),
                            counter(object, "firstReplySessions"), counter(object, "firstReplyDropOffs")};
}

Json counters_to_json(const EngagementCounters& c) {
  return Json{{"sessions", c.sessions},
              {"reopens", c.reopens},
              {"thumbsUp", c.thumbsUp},
              {"thumbsDown", c.thumbsDown},
              {"firstReplySessions", c.firstReplySessions},
              {"firstReplyDropOffs", c.firstReplyDropOffs}};
}

// The stored record, normalised; an error only when the store itself could not be read, so that a
// failed read is never answered by writing fresh counters over the old ones.
Result<Json> read_record(Services& services) {
  // A missing key reads as "null", which normalises to an all-zero record; unparseable text is
  // treated the same way.
  auto raw = services.store().getItem(std::string(keys::IVRA_ANALYTICS_KEY));
  if (!raw.ok()) return raw.status();
  Json parsed = parse_json_bounded(raw.value().value_or("null"));
  return normalizeIvraEngagementRecord(parsed.is_discarded() ? Json(nullptr) : parsed);
}

Status write_record(Services& services, const Json& record) {
  return services.store().setItem(std::string(keys::IVRA_ANALYTICS_KEY), record.dump());
}

// Applies `change` to the overall counters and, when a topic is named, to that topic's.
template <typename Change>
Result<Json> update(Services& services, const std::string& topicKey, Change change) {
  // Re-reads the store on each call and only builds the new record; callers do the write.
  auto record = read_record(services);
  if (!record.ok()) return record.status();
  Json value = record.value();
  EngagementCounters overall = counters_of(value["overall"]);
  change(overall);
  value["overall"] = counters_to_json(overall);
  if (!topicKey.empty()) {
    // A topic with no counters yet starts from an empty object, so all of its counters begin at 0.
    EngagementCounters topic = counters_of(value["byTopic"].value(topicKey, Json::object()));
    change(topic);
    value["byTopic"][topicKey] = counters_to_json(topic);
  }
  return value;
}

// True only for an actual boolean true; 1 or "true" count as false.
bool flag(const Json& object, const char* field) {
  return object.is_object() && object.contains(field) && object[field].is_boolean() && object[field].get<bool>();
}

}  // namespace

// Rebuilds the record from scratch, so only known fields survive. byTopic entries need a non-empty
// key and an object value. lastSessionEndAt must be finite and positive, and it is truncated to an
// integer.
Json normalizeIvraEngagementRecord(const Json& raw) {
  Json record = {{"overall", counters_to_json(counters_of(raw.is_object() ? raw.value("overall", Json()) : Json()))},
                 {"byTopic", Json::object()},
                 {"lastSessionEndAt", nullptr}};
  if (raw.is_object() && raw.contains("byTopic") && raw["byTopic"].is_object()) {
    for (const auto& [topic, counters] : raw["byTopic"].items()) {
      if (!topic.empty() && counters.is_object()) record["byTopic"][topic] = counters_to_json(counters_of(counters));
    }
  }
  if (raw.is_object() && raw.contains("lastSessionEndAt") && raw["lastSessionEndAt"].is_number()) {
    double at = raw["lastSessionEndAt"].get<double>();
    if (std::isfinite(at) && at > 0) record["lastSessionEndAt"] = static_cast<int64_t>(at);
  }
  return record;
}

Result<Json> trackIvraSessionStart(Services& services, const std::string& topicKey) {
  auto record = read_record(services);
  if (!record.ok()) return record.status();
  int64_t now = services.clock().now_ms();
  const Json& last_end = record.value()["lastSessionEndAt"];
  // A session ending at 1,000 followed by now = 86,400,999 leaves a gap of 86,399,999, below the
  // window, so this is a reopen; one millisecond later it is not. Without a recorded end, a start
  // is never a reopen.
  bool reopen = last_end.is_number() && now - last_end.get<int64_t>() < kReopenWindowMs;
  auto updated = update(services, topicKey, [reopen](EngagementCounters& c) {
    c.sessions += 1;
    if (reopen) c.reopens += 1;
  });
  if (!updated.ok()) return updated.status();
  // isReopen is answered only once the write has succeeded; the start never moves
  // lastSessionEndAt.
  IVRA_TRY_STATUS(write_record(services, updated.value()));
  return Json{{"isReopen", reopen}};
}

Result<Json> trackIvraSessionEnd(Services& services, const Json& options) {
  // A drop-off is a session that had a first reply but no follow-up. Without a first reply neither
  // counter moves, yet the end time is still stamped.
  bool had_first_reply = flag(options, "hadFirstReply");
  bool dropped = had_first_reply && !flag(options, "userFollowedUpAfterFirst");
  auto updated = update(services, str(options, "topicKey"), [had_first_reply, dropped](EngagementCounters& c) {
    if (had_first_reply) c.firstReplySessions += 1;
    if (dropped) c.firstReplyDropOffs += 1;
  });
  if (!updated.ok()) return updated.status();
  Json value = updated.value();
  value["lastSessionEndAt"] = services.clock().now_ms();
  IVRA_TRY_STATUS(write_record(services, value));
  return Json{{"dropOffRecorded", dropped}};
}

Status trackIvraSatisfaction(Services& services, const Json& options) {
  std::string reaction = str(options, "reaction");
  // Any other reaction is refused before the store is read.
  if (reaction != "up" && reaction != "down") return Status::InvalidArgument("A reaction is \"up\" or \"down\".");
  auto updated = update(services, str(options, "topicKey"), [&reaction](EngagementCounters& c) {
    (reaction == "up" ? c.thumbsUp : c.thumbsDown) += 1;
  });
  if (!updated.ok()) return updated.status();
  return write_record(services, updated.value());
}

// Sentences are joined by single spaces in a fixed order, and the result is "" when none apply.
// With 4 first-reply sessions and 2 drop-offs, 0.5 ≥ 0.45 adds the first sentence. With 10 thumbs
// and 5 up, the share is 0.5, adding the validating line; with 9 up, 0.9 adds the keep-tone line.
std::string buildIvraPromptTuningText(const EngagementCounters& c) {
  std::string text;
  auto add = [&text](const char* sentence) {
    if (!text.empty()) text += " ";
    text += sentence;
  };
  int64_t thumbs = c.thumbsUp + c.thumbsDown;
  double up_share = thumbs > 0 ? static_cast<double>(c.thumbsUp) / static_cast<double>(thumbs) : 0.0;
  if (c.firstReplySessions >= 4 &&
      static_cast<double>(c.firstReplyDropOffs) / static_cast<double>(c.firstReplySessions) >= 0.45) {
    add("Keep the first reply under 40 words. End with one simple next step, or one simple question only if it is "
        "truly needed.");
  }
  if (thumbs >= 6 && up_share <= 0.6) {
    add("Add one extra validating line before any suggestion and check if the direction feels right.");
  }
  // With 8 sessions and 2 reopens, the ratio is exactly 0.25, so the check-in sentence is added.
  if (c.sessions >= 6 && static_cast<double>(c.reopens) / static_cast<double>(c.sessions) <= 0.25) {
    add("Offer a tiny next step and invite them to return for a quick check-in later.");
  }
  if (thumbs >= 6 && up_share >= 0.85) add("Keep the current tone and structure, stay concise.");
  return text;
}

std::string getIvraPromptTuning(Services& services, const std::string& topicKey) {
  auto record = read_record(services);
  // A store that cannot be read yields no tuning rather than an error.
  if (!record.ok()) return "";
  EngagementCounters chosen = counters_of(record.value()["overall"]);
  if (!topicKey.empty() && record.value()["byTopic"].contains(topicKey)) {
    EngagementCounters topic = counters_of(record.value()["byTopic"][topicKey]);
    // Topic counters replace the overall ones once the topic has at least 3 sessions or 3 thumbs
    // in total. A topic with 2 sessions and 1 thumb up keeps the overall counters.
    if (topic.sessions >= 3 || topic.thumbsUp + topic.thumbsDown >= 3) chosen = topic;
  }
  return buildIvraPromptTuningText(chosen);
}

// The satisfaction operation answers null on success; the others answer what their function
// returns.
IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("conversation.trackIvraSessionStart", [](Services& s, const Json& p) -> Result<Json> {
    return trackIvraSessionStart(s, Args(p).string_or(0, ""));
  });
  ops.add("conversation.trackIvraSessionEnd", [](Services& s, const Json& p) -> Result<Json> {
    return trackIvraSessionEnd(s, Args(p).object_or_empty(0));
  });
  ops.add("conversation.trackIvraSatisfaction", [](Services& s, const Json& p) -> Result<Json> {
    IVRA_TRY_STATUS(trackIvraSatisfaction(s, Args(p).object_or_empty(0)));
    return Json(nullptr);
  });
  ops.add("conversation.getIvraPromptTuning", [](Services& s, const Json& p) -> Result<Json> {
    return Json(getIvraPromptTuning(s, Args(p).string_or(0, "")));
  });
}

}  // namespace ivra::conversation
