/*
 * Serves the chat screen. Opening a thread picks the thread id, remembers the topic title and
 * seeds an empty thread with a greeting. The feedback prompt, prompt-aids mode and reply
 * preferences are decided from stored keys and recent messages, with phrase lists checked against
 * normalized user text. JPEG photos are saved from base64 data URLs and read back into data URLs.
 * Translation and action-plan requests build a payload from the thread, send it to the AI proxy
 * and append the cleaned answer as an assistant message. The memory preview merges the thread's
 * vault notes with approved shared records minus a per-thread hidden list, and every entry point
 * is registered as a named operation.
 */
#include "conversation/chat_screen.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include "conversation/sessions/structured_engine.h"
#include "text/text_match.h"
#include "threads/threads.h"
#include "conversation/topics.h"
#include "frame/i18n/i18n.h"
#include "frame/onboarding.h"
#include "frame/store/key_catalogue.h"
#include "memory/continuity_store.h"
#include "memory/memory_extraction.h"
#include "memory/memory_vault.h"
#include "runtime/operations.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "services/ai_proxy/ai_proxy_client.h"
#include "services/cloud/cloud_binding.h"
#include "runtime/json_limits.h"
#include "runtime/json_fields.h"

namespace ivra::conversation {

using text::fold_for_match;

namespace {

// Store key for the prompt-aids mode; only "auto", "show" and "hide" are honoured, and anything
// else reads as "hide".
constexpr const char* kPromptAidsModeKey = keys::IVRA_COMPOSER_CONTROLS_MODE_KEY.data();

// Matched only as whole word runs against phrase_text output, so entries must be lower case with
// no punctuation except apostrophes to ever match.
constexpr const char* kHelpfulPhrases[] = {
    "this was helpful", "that was helpful", "this is helpful", "that is helpful", "this helps",
    "that helps",       "this is helping",  "that is helping", "this was useful",  "that was useful",
    "this makes sense", "that makes sense", "i get it now",    "i understand now", "that clarified it",
    "this clarified it"};
// Any of these in one of the last three user texts vetoes the feedback prompt, even when a helpful
// phrase also appears.
constexpr const char* kFrustrationPhrases[] = {
    "not helpful",           "this is not helpful",        "that is not helpful",     "this does not help",
    "that does not help",    "this doesn't help",          "that doesn't help",       "what are you talking about",
    "that missed the point", "this missed the point",      "that is not the point",   "this is not the point",
    "that is not what i mean", "this is not what i mean",  "that makes no sense",     "this makes no sense",
    "this is trash",         "that is trash",              "this is bad",             "that is bad",
    "this is poor",          "that is poor",               "this is random",          "that is random",
    "bus trash",             "what the fuck",              "wtf",                     "slow down",
    "start over",            "you are not listening",      "you're not listening"};
// A solo (non-structured) thread qualifies for the prompt once it holds at least this many
// non-system messages.
constexpr size_t kSoloFeedbackMessageCount = 15;
// Twenty minutes: a structured exercise counts as just ended while its completedAt is younger than
// this.
constexpr int64_t kStructuredFeedbackWindowMs = 20 * 60 * 1000;

// Lower case, then every character other than a letter, digit, blank or apostrophe becomes a
// blank; runs of blanks collapse, and the text is padded with one blank on each side.
std::string phrase_text(const std::string& raw) {
  std::string folded = fold_for_match(raw);
  std::string out = " ";
  for (char c : folded) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes at or above 0x80 are kept so multi-byte UTF-8 letters survive; casting to unsigned
    // char keeps std::isalnum defined for them.
    bool keep = u >= 0x80 || std::isalnum(u) || c == '\'';
    char next = keep ? c : ' ';
    // Because out starts with a blank, leading punctuation never yields a double blank; e.g. "Wow,
    // this helps!" becomes " wow this helps ".
    if (next == ' ' && out.back() == ' ') continue;
    out.push_back(next);
  }
  // The closing pad lets the last word match a phrase wrapped in blanks.
  if (out.back() != ' ') out.push_back(' ');
  return out;
}

// Unwraps findThreadEntry into a Result<Json>, passing a failed lookup's status straight through.
Result<Json> find_entry_or_null(Services& services, const std::string& threadId) {
  auto entry = findThreadEntry(services, threadId);
  if (!entry.ok()) return entry.status();
  return entry.value();
}

}  // namespace

// Each phrase is wrapped in blanks before searching, so "this helps" matches " ok this helps " but
// not " this helpsy ".
bool ivraTextHasPhrase(const std::string& text, const char* const* phrases, size_t count) {
  std::string haystack = phrase_text(text);
  for (size_t i = 0; i < count; ++i) {
    if (haystack.find(" " + std::string(phrases[i]) + " ") != std::string::npos) return true;
  }
  return false;
}
bool ivraTextIsHelpful(const std::string& text) {
  return ivraTextHasPhrase(text, kHelpfulPhrases, std::size(kHelpfulPhrases));
}
bool ivraTextIsFrustrated(const std::string& text) {
  return ivraTextHasPhrase(text, kFrustrationPhrases, std::size(kFrustrationPhrases));
}

// The thread id comes from the route's "uuid" first, then the stored current-thread pointer, then
// a fresh id; a failed pointer read counts as no pointer.
Result<Json> openIvraChatThread(Services& services, const Json& route) {
  std::string threadId = text::trim(str(route, "uuid"));
  bool routeNamed = !threadId.empty();
  // Only a route-supplied id is validated here; the stored pointer is used as read.
  if (routeNamed && !isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  auto pointer = readCurrentThreadId(services);
  std::string stored = pointer.ok() ? pointer.value() : "";
  if (threadId.empty()) threadId = stored;
  if (threadId.empty()) threadId = makeIvraThreadId(services);
  // The pointer moves only when none is stored or the route named a thread; its write result is
  // ignored.
  if (stored.empty() || routeNamed) (void)setCurrentThreadId(services, threadId);

  auto entry = find_entry_or_null(services, threadId);
  if (!entry.ok()) return entry.status();
  std::string topicKey = str(route, "topicKey");
  // Route values win over what the thread entry holds.
  if (topicKey.empty()) topicKey = str(entry.value(), "topicKey");
  std::string topicTitle = str(route, "topicTitle");
  if (topicTitle.empty()) topicTitle = str(entry.value(), "topicTitle");

  // The route's title is remembered for the next "general chat" starters; none clears it.
  std::string lastTitleKey(keys::IVRA_CHAT_LAST_TOPIC_TITLE_KEY);
  std::string routeTitle = str(route, "topicTitle");
  std::string shownTitle = topicTitle;
  if (!routeTitle.empty()) {
    (void)services.store().setItem(lastTitleKey, routeTitle);
  } else {
    auto last = services.store().getItem(lastTitleKey);
    // The kept last title fills the shown title only when neither route nor entry gave one, and it
    // is read before removal so this one open can still show it.
    if (shownTitle.empty() && last.ok() && last.value()) shownTitle = *last.value();
    (void)services.store().removeItem(lastTitleKey);
  }

  auto messages = loadThreadMessages(services, threadId);
  if (!messages.ok()) return messages.status();
  Json list = messages.value();
  bool seeded = false;
  // An empty thread gets a localized assistant greeting, saved with the topic key and title as
  // options so the thread entry carries them.
  if (list.empty()) {
    list.push_back(Json{{"id", makeIvraMessageId(services, "ivra")},
                        {"role", "assistant"},
                        {"text", buildLocalizedIvraSeedText(services, topicKey, topicTitle)},
                        {"ts", services.clock().now_ms()}});
    Json options = Json::object();
    if (!topicKey.empty()) options["topicKey"] = topicKey;
    if (!topicTitle.empty()) options["topicTitle"] = topicTitle;
    Status saved = saveThreadMessages(services, threadId, list, options);
    if (!saved.ok()) return saved;
    seeded = true;
    // The entry is reread so the answer reflects the save; if that read fails the earlier entry is
    // kept.
    auto reread = find_entry_or_null(services, threadId);
    if (reread.ok()) entry = reread;
  }

  // The thread's "last" reaction from the shared reactions record, or null when the record, the
  // thread or an object value is missing.
  Json reaction = nullptr;
  if (auto reactions = readThreadReactions(services); reactions.ok() && reactions.value().is_object()) {
    auto found = reactions.value().find(threadId);
    if (found != reactions.value().end() && found->is_object()) reaction = found->value("last", Json(nullptr));
  }
  // Every open of a non-duo thread drops its "generalRecap" key.
  if (str(entry.value(), "threadType") != "duo") {
    (void)services.store().removeItem(keys::thread_key(threadId, "generalRecap"));
  }
  std::string normalized = normalizeStarterTopicKey(topicKey, topicTitle);
  return Json{{"threadId", threadId},
              {"entry", entry.value()},
              {"messages", list},
              {"topicKey", topicKey},
              {"topicTitle", shownTitle},
              {"normalizedTopicKey", normalized},
              // A program-bound thread is answered by its program, never by a structured session.
              {"structured", isIvraStructuredTopicKey(normalized) && str(entry.value(), "programId").empty()},
              {"reaction", reaction},
              {"seeded", seeded}};
}

// Removes every message whose id equals messageId and returns what remains; when nothing matched,
// nothing is saved and the loaded list is returned.
Result<Json> deleteIvraChatMessage(Services& services, const std::string& threadId, const std::string& messageId) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  auto messages = loadThreadMessages(services, threadId);
  if (!messages.ok()) return messages.status();
  Json kept = Json::array();
  for (const auto& message : messages.value()) {
    if (str(message, "id") != messageId) kept.push_back(message);
  }
  if (kept.size() == messages.value().size()) return kept;
  Status saved = saveThreadMessages(services, threadId, kept);
  if (!saved.ok()) return saved;
  return kept;
}

// A missing key means "hide", and a store read failure is returned as an error; an unsafe thread
// id returns the mode without looking at messages.
Result<std::string> resolveIvraPromptAidsMode(Services& services, const std::string& threadId) {
  auto stored = services.store().getItem(kPromptAidsModeKey);
  if (!stored.ok()) return stored.status();
  std::string mode = stored.value() ? *stored.value() : "hide";
  if (mode != "auto" && mode != "show" && mode != "hide") mode = "hide";
  if (mode != "auto" || !isSafeThreadId(threadId)) return mode;
  // "auto" turns into a stored "hide" as soon as the thread holds any user message; unreadable
  // messages leave "auto" in place.
  auto messages = loadThreadMessages(services, threadId);
  if (!messages.ok()) return mode;
  for (const auto& message : messages.value()) {
    if (str(message, "role") == "user") {
      (void)services.store().setItem(kPromptAidsModeKey, "hide");
      return std::string("hide");
    }
  }
  return mode;
}

Status setIvraPromptAidsMode(Services& services, const std::string& mode) {
  // Rejects anything but the three modes so the store never holds a value resolve would have to
  // coerce.
  if (mode != "auto" && mode != "show" && mode != "hide") return Status::InvalidArgument("Unknown prompt-aids mode.");
  return services.store().setItem(kPromptAidsModeKey, mode);
}

// Decides in order: an unsafe id or a stored string reaction means no; then at least two user and
// two assistant messages are needed; then the last three user texts are scanned.
Result<bool> shouldShowIvraFeedbackPrompt(Services& services, const std::string& threadId) {
  if (!isSafeThreadId(threadId)) return false;
  auto reactions = readThreadReactions(services);
  if (!reactions.ok()) return reactions.status();
  if (reactions.value().is_object() && reactions.value().contains(threadId)) {
    const Json& record = reactions.value()[threadId];
    if (record.is_object() && record.value("last", Json(nullptr)).is_string()) return false;
  }
  auto messages = loadThreadMessages(services, threadId);
  if (!messages.ok()) return messages.status();
  std::vector<std::string> userTexts;
  size_t assistantCount = 0, nonSystem = 0;
  for (const auto& message : messages.value()) {
    std::string role = str(message, "role");
    if (role == "system") continue;
    ++nonSystem;
    if (role == "user") userTexts.push_back(str(message, "text"));
    if (role == "assistant") ++assistantCount;
  }
  if (userTexts.size() < 2 || assistantCount < 2) return false;
  // With five user texts, from is 2, so texts 2, 3 and 4 are checked.
  size_t from = userTexts.size() > 3 ? userTexts.size() - 3 : 0;
  bool helpful = false;
  for (size_t i = from; i < userTexts.size(); ++i) {
    // Returns on the first frustrated text, so a helpful phrase in an earlier text of the window
    // cannot rescue it.
    if (ivraTextIsFrustrated(userTexts[i])) return false;
    if (ivraTextIsHelpful(userTexts[i])) helpful = true;
  }
  // A structured topic asks only once its exercise has just ended, and never while a CBT or
  // conflict-repair session is holding on a step.
  auto entry = find_entry_or_null(services, threadId);
  // If the entry cannot be read the topic is treated as "general".
  std::string topicKey = entry.ok() ? normalizeStarterTopicKey(str(entry.value(), "topicKey"), str(entry.value(), "topicTitle"))
                                    : std::string("general");
  bool structured = isIvraStructuredTopicKey(topicKey);
  bool completedRecently = false;
  if (structured) {
    Json state = sessions::readStructuredSessionState(services, threadId, topicKey);
    auto info = sessions::structuredSessionTypeForTopic(topicKey);
    bool holdingType = info && (info->type == "cbt" || info->type == "conflictRepair");
    if (holdingType && state.is_object() && state.value("holdReason", Json(nullptr)).is_string() &&
        !state["holdReason"].get<std::string>().empty()) {
      return false;
    }
    const Json& completedAt = state.is_object() ? state.value("completedAt", Json(nullptr)) : Json(nullptr);
    if (completedAt.is_number() && completedAt.get<double>() > 0) {
      // completedAt is compared in milliseconds: finished five minutes ago gives age 300000, below
      // 1200000, so it counts; a future timestamp gives a negative age and does not.
      int64_t age = services.clock().now_ms() - static_cast<int64_t>(completedAt.get<double>());
      completedRecently = age >= 0 && age < kStructuredFeedbackWindowMs;
    }
  }
  // A helpful phrase shows the prompt whatever the last message or session state, but only after
  // the hold check above.
  if (helpful) return true;
  // back() is safe because the counts above guarantee at least four non-system messages.
  const Json& last = messages.value().back();
  if (str(last, "role") != "assistant") return false;
  // Example: a solo thread with 16 non-system messages ending on an assistant reply gets the
  // prompt, since 16 is at least 15.
  return structured ? completedRecently : nonSystem >= kSoloFeedbackMessageCount;
}

// ---- Reply preferences ------------------------------------------------------------------------

namespace {

// Free-text notes that are stored as written.
constexpr const char* kContextKey = "ivra.chat.context";
// JSON array of boundary ids.
constexpr const char* kBoundariesKey = "ivra.chat.boundaries";
// JSON object {preset, sliders}.
constexpr const char* kPersonaKey = "ivra.chat.persona";
// Prefix of the i18n keys for preset and boundary labels.
constexpr const char* kReplyTexts = "ivra.chatReply";
// How many of the latest user texts are offered as recent updates.
constexpr size_t kRecentUpdates = 10;

struct PersonaPreset {
  const char* id;
  int warmth, directness, structure, brevity;
};
// What choosing a preset sets the four sliders to; "gentle" is also the default.
constexpr PersonaPreset kPersonaPresets[] = {
    {"gentle", 85, 30, 55, 55}, {"direct", 45, 85, 70, 75}, {"coach", 65, 70, 80, 60}, {"listener", 90, 25, 45, 45}};
// Slider names in the order normalize_sliders reads them from a stored object.
constexpr const char* kSliderNames[] = {"warmth", "directness", "structure", "brevity"};
// The only boundary ids that survive normalization.
constexpr const char* kBoundaryIds[] = {"listen_first", "no_advice", "short_replies",
                                        "no_jargon",    "no_spiritual", "no_tough_love"};
// The only accepted reply tones; a stored tone outside this list reads as "gentle".
constexpr const char* kTones[] = {"gentle", "calm", "proud", "energizing"};

Json preset_sliders(const PersonaPreset& preset) {
  return Json{{"warmth", preset.warmth},
              {"directness", preset.directness},
              {"structure", preset.structure},
              {"brevity", preset.brevity}};
}

// "custom" is accepted beside the table ids, so a saved custom persona reloads as custom.
bool known_preset(const std::string& id) {
  if (id == "custom") return true;
  return std::any_of(std::begin(kPersonaPresets), std::end(kPersonaPresets),
                     [&](const PersonaPreset& preset) { return id == preset.id; });
}

bool known_boundary(const std::string& id) {
  return std::any_of(std::begin(kBoundaryIds), std::end(kBoundaryIds), [&](const char* known) { return id == known; });
}

// A stored preference is plain text, or JSON text of a string.
std::string read_plain_text(Services& services, const std::string& key) {
  auto stored = services.store().getItem(key);
  if (!stored.ok() || !stored.value()) return "";
  Json parsed = parse_json_bounded(*stored.value());
  if (parsed.is_string()) return parsed.get<std::string>();
  return *stored.value();
}

// Null when the key is missing, unreadable or holds unparseable JSON.
Json read_json_value(Services& services, const std::string& key) {
  auto stored = readJsonKey(services, key);
  if (!stored.ok() || !stored.value() || stored.value()->is_discarded()) return nullptr;
  return *stored.value();
}

// Sliders are whole numbers from 0 to 100; anything else takes the default.
Json normalize_sliders(const Json& raw) {
  // Every slider starts at the "gentle" value, and only finite numbers replace it; e.g. warmth 140
  // becomes 100, directness -2 becomes 0, a string "50" leaves brevity at 55.
  Json sliders = preset_sliders(kPersonaPresets[0]);
  if (!raw.is_object()) return sliders;
  for (const char* name : kSliderNames) {
    const Json& value = raw.value(name, Json(nullptr));
    if (value.is_number() && std::isfinite(value.get<double>())) {
      sliders[name] = std::clamp<int64_t>(static_cast<int64_t>(text::round_half_up(value.get<double>())), 0, 100);
    }
  }
  return sliders;
}

// Keeps known string ids in first-seen order without repeats; ["no_advice", "x", "no_advice"]
// becomes ["no_advice"], and a non-array gives [].
Json normalize_boundaries(const Json& raw) {
  Json ids = Json::array();
  if (!raw.is_array()) return ids;
  for (const auto& id : raw) {
    if (!id.is_string() || !known_boundary(id.get<std::string>())) continue;
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

}  // namespace

std::string readIvraChatTone(Services& services) {
  // The stored tone is trimmed before checking, so " calm " reads as "calm".
  std::string tone = text::trim(read_plain_text(services, std::string(keys::CHAT_TONE_KEY)));
  if (std::none_of(std::begin(kTones), std::end(kTones), [&](const char* known) { return tone == known; })) {
    tone = "gentle";
  }
  return tone;
}

// Assembles the preferences sheet. An unknown stored preset shows as "gentle", while the stored
// sliders are still used.
Json loadIvraChatContextSettings(Services& services, const std::string& threadId) {
  std::string tone = readIvraChatTone(services);
  Json persona = read_json_value(services, kPersonaKey);
  std::string preset = str(persona, "preset");
  if (!known_preset(preset)) preset = "gentle";
  Json sliders = normalize_sliders(persona.is_object() ? persona.value("sliders", Json(nullptr)) : Json(nullptr));

  Json presets = Json::array();
  // Labels and prompts come from i18n for each preset, and the slider values from the table.
  for (const auto& entry : kPersonaPresets) {
    std::string base = std::string(kReplyTexts) + ".personaPresets." + entry.id;
    presets.push_back(Json{{"id", entry.id},
                           {"label", i18n::t(services, base + ".label")},
                           {"prompt", i18n::t(services, base + ".prompt")},
                           {"sliders", preset_sliders(entry)}});
  }
  Json boundaries = Json::array();
  for (const char* id : kBoundaryIds) {
    boundaries.push_back(
        Json{{"id", id}, {"label", i18n::t(services, std::string(kReplyTexts) + ".boundaries." + id + ".label")}});
  }
  Json recent = Json::array();
  // Recent updates are the last ten non-empty trimmed user texts, oldest first; an unsafe id or
  // unreadable thread leaves the list empty.
  if (isSafeThreadId(threadId)) {
    if (auto messages = loadThreadMessages(services, threadId); messages.ok()) {
      std::vector<std::string> texts;
      for (const auto& message : messages.value()) {
        std::string text = text::trim(str(message, "text"));
        if (str(message, "role") == "user" && !text.empty()) texts.push_back(text);
      }
      size_t from = texts.size() > kRecentUpdates ? texts.size() - kRecentUpdates : 0;
      for (size_t i = from; i < texts.size(); ++i) recent.push_back(texts[i]);
    }
  }
  return Json{{"tone", tone},
              {"notes", read_plain_text(services, kContextKey)},
              {"boundaryIds", normalize_boundaries(read_json_value(services, kBoundariesKey))},
              {"persona", {{"preset", preset}, {"sliders", sliders}}},
              {"presets", presets},
              {"boundaries", boundaries},
              {"recentUpdates", recent}};
}

// Any preset id outside the table becomes "custom", so hand-set sliders keep their values on
// reload.
Result<Json> saveIvraChatContextSettings(Services& services, const Json& settings) {
  std::string notes = str(settings, "notes");
  Json boundaryIds = normalize_boundaries(settings.is_object() ? settings.value("boundaryIds", Json(nullptr)) : Json());
  Json persona = settings.is_object() ? settings.value("persona", Json::object()) : Json::object();
  std::string preset = str(persona, "preset");
  if (!known_preset(preset)) preset = "custom";
  Json stored_persona = {{"preset", preset},
                         {"sliders", normalize_sliders(persona.is_object() ? persona.value("sliders", Json()) : Json())}};
  // All three keys are written in one multiSet; notes go in as raw text, which read_plain_text
  // reads back.
  Status saved = services.store().multiSet({{kContextKey, notes},
                                            {kBoundariesKey, boundaryIds.dump()},
                                            {kPersonaKey, stored_persona.dump()}});
  if (!saved.ok()) return saved;
  return Json{{"notes", notes}, {"boundaryIds", boundaryIds}, {"persona", stored_persona}};
}

// Unlike reading, which falls back to "gentle", an unknown tone here is refused.
Status setIvraChatTone(Services& services, const std::string& tone) {
  if (std::none_of(std::begin(kTones), std::end(kTones), [&](const char* known) { return tone == known; })) {
    return Status::InvalidArgument("Unknown reply tone.");
  }
  return services.store().setItem(std::string(keys::CHAT_TONE_KEY), tone);
}

// ---- Photo notes ------------------------------------------------------------------------------

namespace {

// 12 MiB cap on a decoded photo, both when saving and when reading back.
constexpr size_t kMaxPhotoBytes = 12u * 1024 * 1024;

// Standard-alphabet base64. Any "=" counts as padding, and any data character after it fails, as
// does more than two "=".
std::optional<std::string> decode_base64(std::string_view input) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(input.size() / 4 * 3);
  uint32_t buffer = 0;
  int bits = 0;
  size_t padding = 0;
  for (char c : input) {
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0) return std::nullopt;  // data after the padding
    int value = value_of(c);
    if (value < 0) return std::nullopt;
    // buffer keeps shifting left and old high bits fall off, which is harmless because only the 8
    // bits just above the leftover count are read.
    buffer = (buffer << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Example: "TWE=" gives 'M' after T and W and 'a' after E; the last 2 leftover bits are
      // dropped, so the result is "Ma".
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (padding > 2) return std::nullopt;
  return out;
}

}  // namespace

Result<Json> saveIvraChatPhoto(Services& services, const std::string& dataUrl) {
  constexpr std::string_view kHeader = "data:image/jpeg;base64,";
  // Only the exact JPEG base64 header is accepted, and a header with no data after it is refused.
  if (dataUrl.size() <= kHeader.size() || std::string_view(dataUrl).substr(0, kHeader.size()) != kHeader) {
    return Status::InvalidArgument("A photo must be a JPEG data URL.");
  }
  // A size check made before decoding; every 4 characters give at most 3 bytes, and the +3 leaves
  // room for padding.
  if ((dataUrl.size() - kHeader.size()) / 4 * 3 > kMaxPhotoBytes + 3) return Status::InvalidArgument("The photo is too large.");
  auto bytes = decode_base64(std::string_view(dataUrl).substr(kHeader.size()));
  // A decoded photo shorter than the four bytes needed for the marker check is refused.
  if (!bytes || bytes->size() < 4 || bytes->size() > kMaxPhotoBytes) return Status::InvalidArgument("The photo could not be read.");
  // Every JPEG starts with the start-of-image marker FF D8 FF.
  if (static_cast<unsigned char>((*bytes)[0]) != 0xFF || static_cast<unsigned char>((*bytes)[1]) != 0xD8 ||
      static_cast<unsigned char>((*bytes)[2]) != 0xFF) {
    return Status::InvalidArgument("The photo is not a JPEG image.");
  }
  // Without a data directory there is nowhere to keep photos, so nothing is written.
  if (services.data_dir().empty()) return Status::Unavailable("There is no data folder for photos.");
  namespace fs = std::filesystem;
  fs::path folder = fs::path(services.data_dir()) / IVRA_CHAT_PHOTO_FOLDER;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return Status::IOError("Could not make the photos folder: " + error.message());
  // The name is "photo-", the clock in ms, a dash and 8 base36 random characters, then ".jpg".
  std::string name = "photo-" + std::to_string(services.clock().now_ms()) + "-" + services.random().base36(8) + ".jpg";
  fs::path target = folder / name;
  // The bytes are written to a hidden temporary name in the same folder first, so the final name
  // never holds a partly written file.
  fs::path temporary = folder / ("." + name + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    out.flush();
    // Checked after flush so a failed write is caught before the rename; the temporary file is
    // removed.
    if (!out) {
      out.close();
      fs::remove(temporary, error);
      return Status::IOError("Could not write the photo.");
    }
  }
  // On rename failure the temporary file is removed and the photo is not stored.
  fs::rename(temporary, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return Status::IOError("Could not store the photo: " + error.message());
  }
  return Json{{"imageUri", std::string(IVRA_CHAT_PHOTO_URI_PREFIX) + name}, {"name", name}};
}

// Reverses saveIvraChatPhoto: the uri must carry the photo prefix, and the rest must pass
// isIvraChatPhotoName.
std::optional<std::string> readIvraChatPhotoDataUrl(Services& services, const std::string& imageUri) {
  std::string_view prefix = IVRA_CHAT_PHOTO_URI_PREFIX;
  if (imageUri.size() <= prefix.size() || std::string_view(imageUri).substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string name = imageUri.substr(prefix.size());
  if (!isIvraChatPhotoName(name) || services.data_dir().empty()) return std::nullopt;
  std::ifstream in(std::filesystem::path(services.data_dir()) / IVRA_CHAT_PHOTO_FOLDER / name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Empty files and files over the 12 MiB cap give nullopt, like any other failure.
  if (bytes.empty() || bytes.size() > kMaxPhotoBytes) return std::nullopt;
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded = "data:image/jpeg;base64,";
  encoded.reserve(encoded.size() + (bytes.size() + 2) / 3 * 4);
  // Each 3-byte group gives 4 characters, and missing bytes become "="; "Ma" encodes to "TWE=".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t chunk = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    encoded.push_back(kAlphabet[(chunk >> 18) & 63]);
    encoded.push_back(kAlphabet[(chunk >> 12) & 63]);
    encoded.push_back(i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=');
    encoded.push_back(i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=');
  }
  return encoded;
}

// ---- Translate and plan ---------------------------------------------------------------------

std::string cleanIvraUtilityAnswerText(const std::string& text) {
  // Utility answers get the same cleaning as structured-session replies.
  return sessions::cleanStructuredReplyText(text);
}

// Cleans the answer and appends it as a new assistant message. An empty cleaned text saves nothing
// and answers null.
Result<Json> appendIvraUtilityReply(Services& services, const std::string& threadId, const std::string& text) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  std::string cleaned = cleanIvraUtilityAnswerText(text);
  if (cleaned.empty()) return Json(nullptr);
  auto messages = loadThreadMessages(services, threadId);
  if (!messages.ok()) return messages.status();
  Json list = messages.value();
  Json message = {{"id", makeIvraMessageId(services, "a")},
                  {"role", "assistant"},
                  {"text", cleaned},
                  {"ts", services.clock().now_ms()}};
  list.push_back(message);
  Status saved = saveThreadMessages(services, threadId, list);
  if (!saved.ok()) return saved;
  // The change event fires only after the save succeeded.
  services.emit("conversation.messagesChanged", Json{{"threadId", threadId}});
  return message;
}

// Uses the latest user or assistant message with non-blank text, targeting the current locale or
// "en" when that is empty; null when there is none.
Json buildIvraTranslationPayload(Services& services, const Json& messages) {
  if (!messages.is_array()) return nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::string role = str(*it, "role");
    std::string text = text::trim(str(*it, "text"));
    if ((role == "user" || role == "assistant") && !text.empty()) {
      std::string target = i18n::current_locale(services);
      return Json{{"text", text}, {"targetLanguage", target.empty() ? "en" : target}};
    }
  }
  return nullptr;
}

// Builds a transcript of up to the last 100 non-system messages, labelled "You" for the user and
// "Ivra" for every other role.
Json buildIvraActionPlanPayload(const Json& entry, const Json& messages) {
  if (!messages.is_array()) return nullptr;
  std::vector<const Json*> spoken;
  for (const auto& message : messages) {
    if (str(message, "role") != "system") spoken.push_back(&message);
  }
  if (spoken.empty()) return nullptr;
  size_t from = spoken.size() > 100 ? spoken.size() - 100 : 0;
  Json lines = Json::array();
  for (size_t i = from; i < spoken.size(); ++i) {
    std::string speaker = str(*spoken[i], "role") == "user" ? "You" : "Ivra";
    std::string transcript = speaker + ": " + str(*spoken[i], "text");
    size_t start = 0;
    // start <= size lets the last segment be read; e.g. "Ivra: a\n\nb" yields ["Ivra: a", "b"],
    // because the empty middle line is skipped.
    while (start <= transcript.size()) {
      size_t end = transcript.find('\n', start);
      if (end == std::string::npos) end = transcript.size();
      std::string line = text::trim(std::string_view(transcript).substr(start, end - start));
      if (!line.empty()) lines.push_back(line);
      start = end + 1;
    }
  }
  return Json{{"originalSituation", str(entry, "situation")},
              {"automaticThought", str(entry, "automaticThought")},
              {"recentMessages", lines}};
}

namespace {

using ProxyCall = void (*)(Services&, const Json&, ai_proxy::ProxyDone);

// Shared by translation and action plan. A null payload answers {message: null, available} without
// calling the proxy, where available reports whether the cloud binding is configured.
void run_utility_action(Services& services, const std::string& threadId, bool translate, ChatActionDone done) {
  if (!isSafeThreadId(threadId)) {
    done(Status::InvalidArgument("Not a usable chat id."));
    return;
  }
  auto messages = loadThreadMessages(services, threadId);
  if (!messages.ok()) {
    done(messages.status());
    return;
  }
  Json payload;
  if (translate) {
    payload = buildIvraTranslationPayload(services, messages.value());
  } else {
    auto entry = findThreadEntry(services, threadId);
    payload = buildIvraActionPlanPayload(entry.ok() ? entry.value() : Json(nullptr), messages.value());
  }
  bool available = cloud::binding(services).configured;
  if (payload.is_null()) {
    done(Json{{"message", nullptr}, {"available", available}});
    return;
  }
  ProxyCall proxy = translate ? &ai_proxy::generateIvraTranslationViaProxy : &ai_proxy::generateIvraActionPlanViaProxy;
  // services is captured by reference, so the Services object must outlive the proxy call; a
  // missing answer becomes "" and appendIvraUtilityReply then answers a null message.
  proxy(services, payload, [&services, threadId, available, done](std::optional<Json> answer) {
    std::string text = answer ? str(*answer, "text") : "";
    auto appended = appendIvraUtilityReply(services, threadId, text);
    if (!appended.ok()) {
      done(appended.status());
      return;
    }
    done(Json{{"message", appended.value()}, {"available", available}});
  });
}

}  // namespace

void translateIvraLatestMessage(Services& services, const std::string& threadId, ChatActionDone done) {
  run_utility_action(services, threadId, true, std::move(done));
}

void createIvraChatActionPlan(Services& services, const std::string& threadId, ChatActionDone done) {
  run_utility_action(services, threadId, false, std::move(done));
}

// ---- "What Ivra remembers" ----------------------------------------------------------------------

namespace {

// Caps on vault notes shown for this thread, shared records, total preview items, and hidden lines
// kept per thread.
constexpr size_t kThreadMemoryLines = 18;
constexpr size_t kSharedMemoryLines = 8;
constexpr size_t kPreviewItems = 8;
constexpr size_t kHiddenMemoryLimit = 300;

std::string hidden_memories_key(const std::string& threadId) { return keys::thread_key(threadId, "hiddenMemories"); }

// A missing key gives []; stored JSON that is not an array is reported as corrupt; only non-blank
// strings are kept.
Result<Json> read_hidden_list(Services& services, const std::string& threadId) {
  auto stored = readJsonKey(services, hidden_memories_key(threadId));
  if (!stored.ok()) return stored.status();
  Json list = Json::array();
  if (stored.value() && !stored.value()->is_array()) return Status::Corruption("The thread's hidden memory list is unreadable.");
  if (stored.value()) {
    for (const auto& line : *stored.value()) {
      if (line.is_string() && !text::trim(line.get<std::string>()).empty()) list.push_back(line);
    }
  }
  return list;
}

// Lower-case words of four or more ASCII letters: what a query and a memory line share.
std::set<std::string> content_words(const std::string& text) {
  std::set<std::string> words;
  std::string word;
  auto flush = [&] {
    if (word.size() >= 4) words.insert(word);
    word.clear();
  };
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      word.push_back(static_cast<char>(std::tolower(u)));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

// A thread line can be promoted to all chats, while a shared line can have its pin toggled.
Json preview_item(const std::string& id, const std::string& key, const std::string& text, const std::string& scope,
                  const std::string& priority) {
  bool thread = scope == "thread";
  return Json{{"id", id},
              {"key", key},
              {"text", text},
              {"scope", scope},
              {"priority", priority},
              {"canRememberAcrossChats", thread},
              {"canTogglePin", !thread}};
}

}  // namespace

// Builds the memory preview. The summary is the thread summary when present, otherwise the
// profile's memorySummary.
Result<Json> loadIvraChatMemoryPreview(Services& services, const std::string& threadId, const Json& options) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  auto summary = readThreadSummary(services, threadId);
  std::string longSummary = summary.ok() ? text::trim(summary.value()) : "";
  auto hidden = read_hidden_list(services, threadId);
  std::set<std::string> hiddenKeys;
  // If the hidden list cannot be read, nothing is hidden.
  if (hidden.ok()) {
    for (const auto& line : hidden.value()) hiddenKeys.insert(memory::ivraContinuityMemoryLineKey(line.get<std::string>()));
  }

  Json items = Json::array();
  std::set<std::string> seen;
  // Items are keyed by their memory line key, so a line already shown, hidden or with an empty key
  // is skipped and add returns false.
  auto add = [&](Json item) {
    std::string key = memory::ivraContinuityMemoryLineKey(str(item, "text"));
    if (key.empty() || hiddenKeys.count(key) || !seen.insert(key).second) return false;
    items.push_back(std::move(item));
    return true;
  };

  // The thread's own notes, newest first.
  std::string threadTag = "thread:" + threadId;
  // A vault that cannot be read is reported, not shown as a thread without notes.
  auto stored_vault = memory::readMemories(services);
  if (!stored_vault.ok()) return stored_vault.status();
  const Json& vault = stored_vault.value();
  size_t threadLines = 0;
  {
    // Walks the vault from its end so the newest notes come first, taking up to 18 episodic notes
    // tagged with this thread and not hidden by the user.
    for (auto it = vault.rbegin(); it != vault.rend() && threadLines < kThreadMemoryLines; ++it) {
      const Json& note = *it;
      if (!note.is_object() || str(note, "type") != "episodic" || note.value("user_hide", false) == true) continue;
      const Json& tags = note.value("tags", Json::array());
      bool tagged = tags.is_array() && std::any_of(tags.begin(), tags.end(), [&](const Json& tag) {
                      return tag.is_string() && fold_for_match(tag.get<std::string>()) == fold_for_match(threadTag);
                    });
      std::string text = text::trim(str(note, "text"));
      if (!tagged || text.empty()) continue;
      // it.base() points one past the element, so the newest note of a 5-note vault gets index 4.
      size_t index = static_cast<size_t>(std::distance(vault.begin(), it.base()) - 1);
      if (add(preview_item("thread:" + std::to_string(index), memory::ivraContinuityMemoryLineKey(text), text, "thread",
                           "normal"))) {
        ++threadLines;
      }
    }
  }

  // Approved shared lines: pinned ones always, the others when they share a word with what this
  // thread is about.
  std::string profileSummary;
  auto meta = memory::loadIvraContinuityMeta(services);
  // If the continuity meta cannot be read, no shared lines and no profile summary are shown.
  if (meta.ok()) {
    profileSummary = text::trim(str(meta.value(), "memorySummary"));
    std::set<std::string> query = content_words(longSummary + " " + str(options, "topicTitle") + " " +
                                                str(options, "topicKey"));
    struct Candidate {
      const Json* record;
      bool pinned;
      size_t score;
    };
    std::vector<Candidate> candidates;
    const Json& records = meta.value().value("memoryRecords", Json::array());
    for (const auto& record : records) {
      if (record.value("hidden", false) == true || str(record, "scope") != "global" ||
          str(record, "approvalStatus") != "approved") {
        continue;
      }
      bool pinned = str(record, "priority") == "pinned";
      size_t score = 0;
      // content_words yields a set, so each distinct shared word scores once; a record about "work
      // stress" against a query holding "work" scores 1.
      for (const auto& word : content_words(str(record, "text"))) score += query.count(word);
      if (pinned || score > 0) candidates.push_back({&record, pinned, score});
    }
    // Pinned records come first, then higher scores; stable_sort keeps stored order among ties.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.pinned != b.pinned) return a.pinned;
      return a.score > b.score;
    });
    size_t shared = 0;
    for (const auto& candidate : candidates) {
      if (shared >= kSharedMemoryLines) break;
      const Json& record = *candidate.record;
      if (add(preview_item("global:" + str(record, "key"), str(record, "key"), str(record, "text"), "global",
                           candidate.pinned ? "pinned" : "normal"))) {
        ++shared;
      }
    }
  }
  // Thread notes are added first, so shared lines appear only when the thread gives fewer than
  // eight notes.
  if (items.size() > kPreviewItems) items.erase(items.begin() + kPreviewItems, items.end());
  return Json{{"summary", longSummary.empty() ? profileSummary : longSummary},
              {"items", items},
              {"updatedAt", services.clock().now_ms()}};
}

// Puts the trimmed line first, drops older entries with the same key and caps the list at 300, so
// at most 299 older lines survive.
Result<Json> hideIvraThreadMemory(Services& services, const std::string& threadId, const std::string& text) {
  if (!isSafeThreadId(threadId)) return Status::InvalidArgument("Not a usable chat id.");
  std::string line = text::trim(text);
  std::string key = memory::ivraContinuityMemoryLineKey(line);
  if (key.empty()) return Status::InvalidArgument("There is no memory line to forget.");
  auto stored = read_hidden_list(services, threadId);
  // A list that cannot be read is not replaced by one holding only the new line.
  if (!stored.ok()) return stored.status();
  Json list = Json::array({line});
  for (const auto& existing : stored.value()) {
    if (list.size() >= kHiddenMemoryLimit) break;
    if (memory::ivraContinuityMemoryLineKey(existing.get<std::string>()) != key) list.push_back(existing);
  }
  Status saved = services.store().setItem(hidden_memories_key(threadId), list.dump());
  if (!saved.ok()) return saved;
  return list;
}

// Passes straight through to the memory module, which restores the record from previousRecord.
Result<Json> undoIvraRememberAcrossChats(Services& services, const std::string& key, const Json& previousRecord) {
  return memory::undoIvraRememberedMemory(services, key, previousRecord);
}

// Registers each entry point under its "conversation." name, reading positional arguments with
// Args.
IVRA_REGISTER_OPERATIONS(ops) {
  // The first chat after onboarding is celebrated once: the pending flag is taken (removed) and
  // the screen plays the celebration only when the removal was saved.
  ops.add("conversation.takeFirstChatCelebration", [](Services& s, const Json&) -> Result<Json> {
    return Json(frame::takeFirstChatCelebration(s.store()));
  });
  ops.add("conversation.openIvraChatThread", [](Services& s, const Json& p) -> Result<Json> {
    // The route is the first argument; a missing or non-object one becomes {}.
    return openIvraChatThread(s, Args(p).object_or_empty(0));
  });
  ops.add("conversation.deleteIvraChatMessage", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // Both the thread id and the message id are required strings; a missing one returns the Args
    // error.
    auto id = args.string(0);
    if (!id.ok()) return id.status();
    auto message = args.string(1);
    if (!message.ok()) return message.status();
    return deleteIvraChatMessage(s, id.value(), message.value());
  });
  ops.add("conversation.resolveIvraPromptAidsMode", [](Services& s, const Json& p) -> Result<Json> {
    // A missing thread id becomes "", which fails isSafeThreadId, so the stored mode is answered
    // without looking at any thread.
    auto mode = resolveIvraPromptAidsMode(s, Args(p).string_or(0, ""));
    if (!mode.ok()) return mode.status();
    return Json(mode.value());
  });
  ops.add("conversation.setIvraPromptAidsMode", [](Services& s, const Json& p) -> Result<Json> {
    Status status = setIvraPromptAidsMode(s, Args(p).string_or(0, ""));
    if (!status.ok()) return status;
    return Json(nullptr);
  });
  ops.add("conversation.shouldShowIvraFeedbackPrompt", [](Services& s, const Json& p) -> Result<Json> {
    auto show = shouldShowIvraFeedbackPrompt(s, Args(p).string_or(0, ""));
    if (!show.ok()) return show.status();
    return Json(show.value());
  });
  ops.add("conversation.loadIvraChatContextSettings", [](Services& s, const Json& p) -> Result<Json> {
    return loadIvraChatContextSettings(s, Args(p).string_or(0, ""));
  });
  ops.add("conversation.saveIvraChatContextSettings", [](Services& s, const Json& p) -> Result<Json> {
    return saveIvraChatContextSettings(s, Args(p).object_or_empty(0));
  });
  ops.add("conversation.setIvraChatTone", [](Services& s, const Json& p) -> Result<Json> {
    Status status = setIvraChatTone(s, Args(p).string_or(0, ""));
    if (!status.ok()) return status;
    return Json(nullptr);
  });
  ops.add("conversation.saveIvraChatPhoto", [](Services& s, const Json& p) -> Result<Json> {
    auto dataUrl = Args(p).string(0);
    if (!dataUrl.ok()) return dataUrl.status();
    return saveIvraChatPhoto(s, dataUrl.value());
  });
  // Asynchronous operation: done is called from the proxy callback or early on invalid input.
  ops.add_async("conversation.translateIvraLatestMessage", [](Services& s, const Json& p, Completion done) {
    translateIvraLatestMessage(s, Args(p).string_or(0, ""), std::move(done));
  });
  ops.add_async("conversation.createIvraChatActionPlan", [](Services& s, const Json& p, Completion done) {
    createIvraChatActionPlan(s, Args(p).string_or(0, ""), std::move(done));
  });
  ops.add("conversation.loadIvraChatMemoryPreview", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    return loadIvraChatMemoryPreview(s, args.string_or(0, ""), args.object_or_empty(1));
  });
  ops.add("conversation.hideIvraThreadMemory", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    return hideIvraThreadMemory(s, args.string_or(0, ""), args.string_or(1, ""));
  });
  ops.add("conversation.undoIvraRememberAcrossChats", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // The previous record is optional and passed as null when absent.
    return undoIvraRememberAcrossChats(s, args.string_or(0, ""), args.has(1) ? args.at(1) : Json(nullptr));
  });
}

}  // namespace ivra::conversation
