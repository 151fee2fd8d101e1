#include "conversation/reply_followups.h"
#include "runtime/json_limits.h"

#include <cmath>

#include "memory/continuity_store.h"
#include "runtime/text.h"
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

NotificationSettingsReader& notificationSettingsReader() {
  static NotificationSettingsReader reader;
  return reader;
}

namespace {

// Reads the reply aloud when the memory profile settings ask for it ("autoSpeakReplies" true),
// with "ttsVoiceId" when set.
void speak_reply_when_asked(Services& services, const std::string& text) {
  if (text::trim(text).empty()) return;
  auto view = memory::loadIvraContinuityView(services);
  if (!view.ok()) return;
  const Json& meta = view.value()->meta;
  auto enabled = meta.find("autoSpeakReplies");
  if (enabled == meta.end() || *enabled != true) return;
  auto voice = meta.find("ttsVoiceId");
  (void)speech::speechSynthesizer(services).speak(text, voice != meta.end() && voice->is_string() ? voice->get<std::string>() : "");
}

}  // namespace

Json buildIvraInactivityFollowUpRequest(Services& services, const std::string& threadId, const std::string& topicKey,
                                        const std::string& topicTitle) {
  auto& reader = notificationSettingsReader();
  if (!reader) return nullptr;  // no reminders module, nothing to plan with
  auto stored = reader(services);
  if (!stored.ok()) return nullptr;  // settings that cannot be read are not taken as permission
  Json settings = stored.value().is_object() ? stored.value() : Json::object();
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
  speak_reply_when_asked(services, replyText);
  if (!planFollowUp) return;
  auto& planner = inactivityFollowUpPlanner();
  if (!planner) return;
  Json request = buildIvraInactivityFollowUpRequest(services, threadId, topicKey, topicTitle);
  if (!request.is_null()) planner(services, request);
}

}  // namespace ivra::conversation
