#include "conversation/reply_followups.h"
#include "runtime/json_limits.h"

#include <cmath>

#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "services/speech/speech.h"

namespace ivra::conversation {

namespace {

bool is_false(const Json& object, const char* field) {
  return object.contains(field) && object[field].is_boolean() && !object[field].get<bool>();
}

}  // namespace

InactivityFollowUpPlanner& inactivityFollowUpPlanner() {
  static InactivityFollowUpPlanner planner;
  return planner;
}

Json buildIvraInactivityFollowUpRequest(Services& services, const std::string& threadId, const std::string& topicKey,
                                        const std::string& topicTitle) {
  Json settings = Json::object();
  auto raw = services.store().getItem(std::string(keys::NOTIFICATIONS_SETTINGS_KEY));
  if (!raw.ok()) return nullptr;  // settings that cannot be read are not taken as permission
  if (raw.value()) {
    Json parsed = parse_json_bounded(*raw.value());
    if (parsed.is_object()) settings = parsed;
  }
  if (is_false(settings, "enabled") || is_false(settings, "followupEnabled")) return nullptr;
  double delay = 4;
  if (settings.contains("followupDelayHours") && settings["followupDelayHours"].is_number()) {
    double stored = settings["followupDelayHours"].get<double>();
    if (std::isfinite(stored)) delay = stored;
  }
  if (!(delay > 0)) return nullptr;
  return Json{{"delayHours", delay},
              {"threadId", threadId},
              {"topicKey", topicKey},
              {"topicTitle", topicTitle},
              {"useAiCopy", true}};
}

void runIvraReplyFollowUps(Services& services, const std::string& replyText, const std::string& threadId,
                           const std::string& topicKey, const std::string& topicTitle, bool planFollowUp) {
  speech::speakIvraReplyIfEnabled(services, replyText);
  if (!planFollowUp) return;
  auto& planner = inactivityFollowUpPlanner();
  if (!planner) return;
  Json request = buildIvraInactivityFollowUpRequest(services, threadId, topicKey, topicTitle);
  if (!request.is_null()) planner(services, request);
}

}  // namespace ivra::conversation
