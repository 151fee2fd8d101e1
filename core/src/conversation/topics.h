// The topic catalogue and routing: which of the 24 topics a thread belongs to, how a general chat
// is steered, the grief lanes, the guidance added to Ivra's instructions and the texts derived
// from a topic. Keys and rules live in topic_tables.cpp; titles, descriptions and guidance are
// display texts read from the text tables under `ivra.chatTopics`.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::conversation {

using Json = nlohmann::json;

// The 24 catalogue keys in catalogue order.
const std::vector<std::string>& ivraTopicKeys();
bool isIvraCatalogueTopicKey(const std::string& key);

// The catalogue in the current language: the English list with title, desc, prompt and
// interestLabel replaced by the current language's non-empty values. Every catalogue key is
// present, in order, even when a table lacks an entry.
Json listIvraChatTopics(Services& services);
// The catalogue entry with exactly this key, or null.
Json getIvraTopicByKey(Services& services, const std::string& key);

// Any key or title to a catalogue key; "general" when nothing matches.
std::string normalizeStarterTopicKey(const std::string& key, const std::string& title);

struct StructuredTopicConfig {
  std::string flowId;
  std::optional<std::string> blueprintId;  // none: the stage order is fixed here
  std::string fallbackCopyKey;
  std::vector<std::string> stageOrder;     // empty: taken from the blueprint
};
std::optional<StructuredTopicConfig> getIvraStructuredTopicConfig(const std::string& key);
bool isIvraStructuredTopicKey(const std::string& key);
const std::vector<std::string>& IVRA_CBT_STAGE_ORDER();
Json structuredTopicConfigToJson(const StructuredTopicConfig& config);

// What the routing reads from a thread: its messages (message records) and its seed.
struct TopicContext {
  Json messages = Json::array();
  std::string situation;         // seed of the thread; empty for companion threads
  std::string automaticThought;
  std::string latestUserText;
};
// Reads {messages, base: {situation, automaticThought}, latestUserText} leniently.
TopicContext topicContextFromJson(const Json& options);

std::string resolveAdaptiveReplyTopicKey(const std::string& currentTopicKey, const std::string& currentTopicTitle,
                                         const TopicContext& context);

struct GriefRoutingDecision {
  std::string primaryLane = "remembering";
  std::optional<std::string> secondaryLane;  // only when mixed
  std::vector<std::string> activeLanes{"remembering"};
  std::map<std::string, double> scores;
  bool mixed = false;
};
GriefRoutingDecision detectIvraGriefRoutingDecision(const TopicContext& context, const std::string& topicTitle);
std::string detectIvraGriefLane(const TopicContext& context, const std::string& topicTitle);
Json griefRoutingDecisionToJson(const GriefRoutingDecision& decision);
// The four lanes in tie order.
const std::vector<std::string>& ivraGriefLanes();

std::string buildIvraTopicGuide(Services& services, const std::string& key, const std::string& title,
                                const TopicContext& context);
std::string buildLocalizedIvraSeedText(Services& services, const std::string& key, const std::string& title);
std::string buildLocalizedIvraUnavailableFallback(Services& services, const std::string& key,
                                                  const std::string& title);
// The guided start text of a normalised key, or "".
std::string ivraGuidedStartText(Services& services, const std::string& normalizedKey);
std::optional<std::string> getIvraTopicStarterVoiceFallback(Services& services, const std::string& key);
Json getIvraActivationSessionCopyForTopic(Services& services, const std::string& key);  // null for others
std::optional<std::string> getIvraMethodLabelForTopicKey(Services& services, const std::string& key);

// Picker order of a list of topic entries (objects with `key`).
Json orderIvraTopicsForPicker(const Json& topics);

Json getIvraTopicFlowMatrixRow(Services& services, const std::string& key);
Json buildIvraTopicFlowMatrix(Services& services);

// The constant tables, as the bridge shows them.
Json IVRA_TOPIC_ALIAS_MAP();
Json IVRA_TOPIC_TITLE_MATCH_RULES();
Json GENERAL_CHAT_CBT_STRONG_PATTERNS();
Json GENERAL_CHAT_CBT_SOFT_PATTERNS();
Json GENERAL_CHAT_DIRECT_HELP_PATTERNS();

}  // namespace ivra::conversation
