// The structured session engine: eleven topics run a short staged exercise instead of free-form
// replies. Every turn asks the model for a JSON answer (reply, proposed stage, chips, field
// updates); the engine guards, clamps and merges what comes back, so a session keeps moving when
// the model answers badly or not at all. This header holds what every session type shares: the
// type table, the per-thread records, the guards, the stage clamp, the merge, the risk detector,
// the recap card and the turn procedure around a type's own rules.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation/reply_pipeline.h"
#include "runtime/status.h"

namespace ivra {
class Services;
}

namespace ivra::conversation::sessions {

using Json = nlohmann::json;

// ---- Shared helpers ------------------------------------------------------------------------

// Not null, and a non-blank string, an array with a meaningful element, a number, a boolean, or
// an object with at least one key.
bool hasMeaningfulStructuredUpdateValue(const Json& value);
// White space collapsed, trimmed, cut to `limit` UTF-16 units.
std::string normalizeStructuredLine(std::string_view text, size_t limit = 320);
// The message ends with "?".
bool isStructuredQuestionMessage(std::string_view text);
// The whole message is a bare acknowledgement, a shrug or a plea for help.
bool hasStructuredWeakReplySignal(std::string_view text);
// One of the frustration phrases of the chat screen occurs as whole words.
bool hasStructuredFrustrationSignal(std::string_view text);
bool isStructuredClarifyQuestion(std::string_view text);  // asks what a distortion is
bool isStructuredMetaQuestion(std::string_view text);     // asks how to answer (not a clarify question)
// "resistance", "weak", "clarify", "meta", "question", or "" (the first that applies).
std::string getStructuredReplyGuardReason(std::string_view text);
// Non-empty, not weak/clarify/meta, not a short question of 10 words or fewer, >= minChars long.
bool isMeaningfulStructuredLine(std::string_view text, size_t minChars = 8);
bool hasMeaningfulStructuredList(const Json& list, size_t minChars = 6);
// Whether a first-stage session with an empty main field takes the user's text as that field.
bool shouldSeedStructuredFallbackFromUserText(std::string_view text, size_t minChars = 10);
// Stays when either stage is outside the order; takes a proposal at most one step ahead (or any
// step back); otherwise moves exactly one step forward.
std::string clampSequentialStructuredStage(const std::string& current, const std::string& proposed,
                                           const std::vector<std::string>& order);
// A number, or a string that is exactly a number, rounded half up and clamped to [low, high];
// null for anything else. Session fields such as ratings and percentages read model answers with it.
Json readStructuredWholeNumber(const Json& value, double low, double high);
// A copy of `base` with every meaningful update value written over it.
Json mergeStructuredTurnUpdates(const Json& base, const Json& updates);

// The phrase test used by the session rules: lower-cased, every character other than a-z, 0-9,
// white space and the apostrophe becomes a blank, blanks collapsed, one blank on each side.
std::string normalizeStructuredPhraseText(std::string_view text);
bool containsStructuredPhrase(std::string_view text, const std::vector<std::string>& phrases);

// Cleans a reply for display: dashes (— and –, and a hyphen with a blank on either side) become
// commas, the bullets U+2022, U+25AA and U+00B7 are removed, double blanks collapse.
std::string cleanStructuredReplyText(std::string_view text);
// At most 4 chips, blanks collapsed, de-duplicated, each longer than 56 cut to 55 plus "…".
std::vector<std::string> cleanStructuredChips(const Json& chips);

// ---- Risk -----------------------------------------------------------------------------------

// Flag ids in detector order: self_harm, harm_to_other, violence, threat, coercion,
// cannot_speak_freely, fear.
std::vector<std::string> detectStructuredRiskFlags(const std::vector<std::string>& texts);
std::string getStructuredRiskFlagLabel(const std::string& flag);
// "pause" for any flag but fear, "caution" for fear alone, "clear" for none.
std::string getStructuredRiskStatus(const std::vector<std::string>& flags);
std::string formatStructuredRiskFlags(const std::vector<std::string>& flags);
// The same labels as the person reads them, from the text table.
std::string formatStructuredRiskFlagLabels(Services& services, const std::vector<std::string>& flags);

// ---- Session types --------------------------------------------------------------------------

struct SessionTypeInfo {
  std::string type;            // cbt, anxietyReset ... (also the storage suffix and its text section)
  std::vector<std::string> topics;
  std::string blueprintId;     // "" for cbt
  int maxTokens = 360;
  std::string promptName;
  bool sessionCardPrefsKey = false;  // "...SessionCardPrefs" instead of "...CardPrefs"
  std::string textTopic;       // a topic whose own card texts come before the type's
};
const std::vector<SessionTypeInfo>& structuredSessionTypes();
// The type of a normalised topic key, or null. Activation titles and prefixes follow the topic.
std::optional<SessionTypeInfo> structuredSessionTypeForTopic(const std::string& topicKey);
// A display text of the type ("cardTitle", "methodBadge", "recapTitle", "chipRowPrefix",
// "fixedSentence") from the text table; "" when the type has none.
std::string structuredTypeText(Services& services, const SessionTypeInfo& info, const std::string& field);
std::string structuredTypeText(Services& services, const std::string& type, const std::string& field);

// ---- The risk stop ----------------------------------------------------------------------------

// Self-harm, harm to another person or a threat stops every session type at once, whatever its
// stage; fear, violence or coercion alone does not.
bool isStoppingStructuredRisk(const std::vector<std::string>& flags);
struct RiskStop {
  std::string text;
  std::vector<std::string> chips;
};
// The crisis text and chips of a stopped session.
RiskStop structuredRiskStop(Services& services);
// The stop for the person's message, or nothing when it does not stop the session.
std::optional<RiskStop> structuredRiskStopFor(Services& services, std::string_view message);

std::string structuredSessionKey(const std::string& threadId, const SessionTypeInfo& info);
std::string structuredChipsKey(const std::string& threadId, const SessionTypeInfo& info);
std::string structuredCardPrefsKey(const std::string& threadId, const SessionTypeInfo& info);

// The current language's blueprints (falling back to English), and one of them (null if absent).
Json getIvraGuidedSessionBlueprints(Services& services);
Json getIvraGuidedSessionBlueprint(Services& services, const std::string& id);

// {title, summary, insight, nextStep, rememberLine} with the card limits (60/220/180/180/180,
// longer texts cut to limit - 1 plus "..."), repeated sections emptied; null when all four
// sections are empty.
Json buildStructuredRecapCard(const std::string& title, const std::string& summary, const std::string& insight,
                              const std::string& nextStep, const std::string& rememberLine);

// What a type's own rules produce for one turn (steps 1 to 8 of the turn procedure).
struct StructuredTurnInput {
  std::string threadId;
  std::string topicKey;
  std::string text;        // the person's message, trimmed
  Json messages;           // the thread's messages, the new one included
  Json state;              // the stored state normalised, or the initial state
  std::string locale;
  std::string tone;
  // A type's own reading of the message, made before the request (null: none).
  Json reading = nullptr;
};
struct StructuredTurnOutcome {
  Json state;
  std::vector<std::string> chips;
  std::string replyText;
  Json messageFields = Json::object();  // extra fields of the stored assistant message
};
using StructuredOutcomeDone = std::function<void(StructuredTurnOutcome)>;

class StructuredSessionType {
 public:
  virtual ~StructuredSessionType() = default;
  virtual const SessionTypeInfo& info() const = 0;
  virtual Json initialState(Services& services) const = 0;
  virtual Json normalizeState(Services& services, const Json& raw) const = 0;
  virtual std::vector<std::string> stageOrder(Services& services) const = 0;
  virtual std::string stageLabel(Services& services, const std::string& stage) const = 0;
  virtual std::vector<std::string> defaultChips(Services& services, const std::string& stage) const = 0;
  virtual std::string localRecap(Services& services, const Json& state) const = 0;
  virtual Json recapCard(Services& services, const Json& state) const = 0;
  // Steps 1 to 8 of a turn; `done` runs once on the core thread.
  virtual void runTurn(Services& services, const StructuredTurnInput& input, StructuredOutcomeDone done) const = 0;
  // The type-specific part of the session card (key line, details, input hint, hold word).
  virtual Json cardDetails(Services& services, const Json& state) const = 0;
  // The same for the thread's topic, for a type whose card reads differently by topic (the
  // activation sprint); the others answer with cardDetails.
  virtual Json cardDetailsForTopic(Services& services, const Json& state, const std::string& topicKey) const {
    (void)topicKey;
    return cardDetails(services, state);
  }
};

// Installs the type that answers its topics; a later registration of the same type replaces it.
// Every row of the type table has its own registered type.
void registerStructuredSessionType(std::shared_ptr<const StructuredSessionType> type);
const StructuredSessionType* findStructuredSessionType(Services& services, const std::string& topicKey);

// The transcript of the last 10 non-system messages: "User: ..." / "Ivra: ..." lines.
std::string buildStructuredTranscript(const Json& messages);
// Part of the request that every type shares: the two messages, temperature 0.35, maxTokens.
Json buildStructuredRequest(const std::string& systemPrompt, const std::string& userContent, int maxTokens);
// Trim; empty gives null; the whole text as JSON, else the part from the first "{" to the last
// "}"; only an object counts.
Json readStructuredJsonAnswer(const Json& answer);
// Sends the request and reports the answer object, or null.
void requestStructuredTurn(Services& services, const Json& request, std::function<void(Json)> done);
// The common structured rule of the system prompts.
std::string structuredCommonRule();

// ---- Records and the turn --------------------------------------------------------------------

// The thread's session state, normalised; null when there is none or it cannot be read.
Json readStructuredSessionState(Services& services, const std::string& threadId, const std::string& topicKey);
// The same, telling the two apart: nullopt when there is none, Corruption when the stored record
// cannot be read (it is then left as it is).
Result<std::optional<Json>> loadStructuredSessionState(Services& services, const std::string& threadId,
                                                       const std::string& topicKey);
std::vector<std::string> readStructuredChips(Services& services, const std::string& threadId,
                                             const std::string& topicKey);

// How the person left the session card of a thread.
struct StructuredCardPrefs {
  bool collapsed = true;
  bool manual = false;  // set by the person's own toggle
  bool autoExpandedOnce = false;
  // The stored record: a field that is absent or not true/false keeps its default.
  static StructuredCardPrefs from_stored(const Json& value);
  Json to_json() const;
};

// The card the chat screen draws above a structured thread.
struct StructuredSessionCard {
  std::string title;
  std::optional<std::string> methodBadge;
  std::string stage;
  std::string stageLabel;
  int64_t position = 0;  // of the stage, from 1
  int64_t total = 0;     // stages in the type's order
  std::string headerRight;
  std::string chipRowHeading;
  Json details = Json::object();  // the type's own card lines (see cardDetailsForTopic)
  Json recapCard = nullptr;       // buildStructuredRecapCard's card once the session is complete
  Json to_json() const;
};

// What the chat screen reads when it opens a structured thread.
struct StructuredSessionView {
  Json state;  // the type's own record (see its normalizeState)
  std::vector<std::string> chips;
  StructuredCardPrefs cardPrefs;
  bool expanded = false;
  std::optional<StructuredSessionCard> card;
  Json to_json() const;
};

// Opening a structured thread: the state (initial when none), the chips and the card
// preferences. The first opening stores the initial records and expands the card once. A stored
// state or card record that cannot be read is reported and left as it is; a failed write is
// reported.
Result<StructuredSessionView> openIvraStructuredSession(Services& services, const std::string& threadId,
                                                        const std::string& topicKey);
// The user's toggle of the session card: stores {collapsed, manual: true, autoExpandedOnce}.
Result<StructuredCardPrefs> toggleIvraStructuredSessionCard(Services& services, const std::string& threadId,
                                                            const std::string& topicKey, bool collapsed);
// The card the chat screen draws for the thread, or none without a state.
std::optional<StructuredSessionCard> buildIvraStructuredSessionCard(Services& services, const std::string& threadId,
                                                                    const std::string& topicKey);

// The reply pipeline's structured turn: runs the type's rules, stores the reply, the state, the
// chips, the recap and the index entry, then reports the reply text.
void runIvraStructuredTurn(Services& services, const Json& turn, ReplyHooks::TurnDone done);

}  // namespace ivra::conversation::sessions
