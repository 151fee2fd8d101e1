#include "conversation/reply_pipeline.h"
#include "conversation/offline_responder.h"

#include "conversation/engagement.h"
#include "conversation/reply_followups.h"
#include "tools/grief_remembrance.h"

#include <unicode/timezone.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "conversation/chat_screen.h"
#include "frame/profile_store.h"
#include "conversation/conversation_text.h"
#include "conversation/streak.h"
#include "text/text_match.h"
#include "threads/threads.h"
#include "conversation/topics.h"
#include "conversation/sessions/structured_engine.h"
#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "memory/memory_vault.h"
#include "memory/reply_memory_planner.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"
#include "runtime/text_limits.h"
#include "runtime/time_range.h"
#include "runtime/argument_error.h"
#include "safety/risk_detector.h"
#include "services/ai_proxy/ai_proxy_client.h"
#include "runtime/json_limits.h"
#include "runtime/json_fields.h"

namespace ivra::conversation {

using text::fold_for_match;
using text::collapse_blanks;
using text::Pattern;

namespace {

constexpr const char* kReplyTexts = "ivra.chatReply";
constexpr const char* kPhotoOnlyText = "Shared a photo";
constexpr const char* kPhotoLine = "[photo attached]";

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(current);
  return words;
}

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
  return out;
}

std::string first_words(const std::string& text, size_t count) {
  auto words = split_words(text);
  if (words.size() > count) words.resize(count);
  return join(words, " ");
}

// A stored preference: plain text, or JSON text of a string.
std::string read_plain(Services& services, const std::string& key) {
  auto stored = services.store().getItem(key);
  if (!stored.ok() || !stored.value()) return "";
  Json parsed = parse_json_bounded(*stored.value());
  if (parsed.is_string()) return parsed.get<std::string>();
  return *stored.value();
}

Json read_json_or(Services& services, const std::string& key, Json fallback) {
  auto stored = readJsonKey(services, key);
  if (!stored.ok() || !stored.value() || stored.value()->is_discarded()) return fallback;
  return *stored.value();
}

std::string format_message_content(const Json& message) {
  std::string content = str(message, "text");
  if (!str(message, "imageUri").empty()) content = content.empty() ? kPhotoLine : content + "\n" + kPhotoLine;
  return content;
}

std::vector<std::string> split_sentences(const std::string& text) {
  static const Pattern kBoundary("(?<=[.!?])\\s+");
  std::vector<std::string> sentences;
  size_t position = 0, begin = 0, end = 0;
  while (kBoundary.find(text, position, begin, end)) {
    std::string sentence = text::trim(text.substr(position, begin - position));
    if (!sentence.empty()) sentences.push_back(sentence);
    position = end;
    if (end == begin) break;
  }
  std::string last = text::trim(text.substr(std::min(position, text.size())));
  if (!last.empty()) sentences.push_back(last);
  return sentences;
}

bool is_prompt_sentence(const std::string& sentence) {
  static const Pattern kPrompt(
      "\\b(?:tell me|want me to|do you want|would you rather|which\\s+(?:one|part|option)|what\\s+(?:part|feels|would|needs|is)|"
      "choose|pick|reply with|start with)\\b");
  return sentence.find('?') != std::string::npos || kPrompt.matches(fold_for_match(sentence));
}

std::string numbered_split(const std::string& text) {
  static const Pattern kInlineNumber("(?<=\\S)[ \\t]+(?=\\d+[.)] )");
  return kInlineNumber.replace(text, "\n", true);
}

}  // namespace

// ---- Reply policies ----------------------------------------------------------------------

Json replyPolicyToJson(const ReplyPolicy& policy) {
  return Json{{"id", policy.id},
              {"variant", policy.variant},
              {"surface", policy.surface},
              {"maxModelTokens", policy.maxModelTokens ? Json(*policy.maxModelTokens) : Json(nullptr)},
              {"maxWords", policy.maxWords},
              {"maxSentences", policy.maxSentences},
              {"preferredLineCount", policy.preferredLineCount}};
}

Result<ReplyPolicy> getIvraReplyPolicy(const std::string& id) {
  static const std::vector<ReplyPolicy> kPolicies = {
      {"solo_concise", "concise", "solo", 120, 45, 3, 2},
      {"solo_default", "default", "solo", 220, 90, 4, 3},
      {"solo_detail", "detail", "solo", 320, 140, 5, 4},
      {"solo_wording", "wording", "solo", 360, 160, 6, 4},
      {"structured_default", "default", "structured", std::nullopt, 110, 4, 3},
  };
  for (const auto& policy : kPolicies) {
    if (policy.id == id) return policy;
  }
  return Status::InvalidArgument("Unknown Ivra reply policy: " + id);
}

ReplyPolicy getIvraSoloReplyPolicy(const std::string& variant) {
  if (variant == "concise") return getIvraReplyPolicy("solo_concise").value();
  if (variant == "detail") return getIvraReplyPolicy("solo_detail").value();
  if (variant == "wording") return getIvraReplyPolicy("solo_wording").value();
  return getIvraReplyPolicy("solo_default").value();
}

ReplyPolicy getIvraStructuredReplyPolicy() { return getIvraReplyPolicy("structured_default").value(); }

ReplyPolicy resolveIvraSoloReplyPolicy(const std::string& userText, const std::vector<std::string>& boundaryIds,
                                       std::optional<double> brevity, bool prefersShortFromMemory) {
  static const Pattern kWording(
      "\\b(?:what should i say|how do i say|help me\\s+(?:say|text|message|write)|draft|rewrite|reword|script|example|"
      "examples|roleplay|practice)\\b|\\b(?:text|message|reply)\\b.{0,20}?\\b(?:back|send|say)\\b");
  static const Pattern kDetail("\\b(?:why|how|explain|detail|details|elaborate|more context|go deeper)\\b");
  bool prefers_short = std::find(boundaryIds.begin(), boundaryIds.end(), "short_replies") != boundaryIds.end() ||
                       (brevity && *brevity >= 70) || prefersShortFromMemory;
  std::string subject = fold_for_match(userText);
  if (kWording.matches(subject)) return getIvraSoloReplyPolicy(prefers_short ? "detail" : "wording");
  if (kDetail.matches(subject)) return getIvraSoloReplyPolicy(prefers_short ? "default" : "detail");
  return getIvraSoloReplyPolicy(prefers_short ? "concise" : "default");
}

std::vector<std::string> buildIvraSoloReplyLengthGuidance(const ReplyPolicy& policy) {
  std::string lines = policy.preferredLineCount == 1 ? "1 short line"
                                                     : "1 to " + std::to_string(policy.preferredLineCount) + " short lines";
  std::string sentences = policy.maxSentences == 1 ? "1 short sentence"
                                                   : "1 to " + std::to_string(policy.maxSentences) + " short sentences";
  bool roomy = policy.variant == "detail" || policy.variant == "wording";
  return {
      "Prefer action over theory, keep replies to " + lines +
          " by default while still making the response complete enough to make sense.",
      roomy ? "Use a roomier reply because the user asked for more detail or wording help, still keep it to " + sentences +
                  " and " + std::to_string(policy.maxWords) + " words or fewer."
            : "Default to a warm phone-sized reply, usually " + sentences + " and " + std::to_string(policy.maxWords) +
                  " words or fewer.",
      roomy ? "Do not drift into a long paragraph even in the expanded modes."
            : "Only go longer when the user clearly asks for more detail, explanation, examples, or wording help.",
  };
}

std::string buildIvraStructuredAssistantTextLengthRule(const ReplyPolicy& policy, const std::string& fieldName,
                                                       bool plainTextOnly, bool noMarkdown) {
  std::string sentences = policy.maxSentences == 1 ? "1 short sentence"
                                                   : "1 to " + std::to_string(policy.maxSentences) + " short sentences";
  std::string rule = "Keep " + fieldName + " to " + sentences + ", warm, practical";
  if (plainTextOnly) rule += ", plain text";
  if (noMarkdown) rule += ", no markdown";
  return rule + ".";
}

std::string buildIvraTimeContextSystemBlock(const Json& context) {
  return join({"Time context, authoritative for this reply:", "Current local date: " + str(context, "localDateLabel"),
               "Current local time: " + str(context, "localTimeLabel"), "Current weekday: " + str(context, "weekdayLabel"),
               "User timezone: " + str(context, "timeZone"), "Relative anchors:", "- today = " + str(context, "todayLabel"),
               "- tomorrow = " + str(context, "tomorrowLabel"), "- yesterday = " + str(context, "yesterdayLabel"),
               "If the user asks what day, date, or time it is, answer from this context exactly.",
               "Use this time context for relative references like today, tomorrow, tonight, this weekend, and next week.",
               "Do not guess the current date or weekday from model knowledge."},
              "\n");
}

// ---- System prompt -----------------------------------------------------------------------

std::string buildIvraSoloMainChatSystemPrompt(const SystemPromptInput& input) {
  std::vector<std::string> lines = {
      "You are Ivra, a warm, emotionally intelligent support companion for everyday mental wellness conversations.",
      "You are chatting with " + (text::trim(input.firstName).empty() ? std::string("friend") : text::trim(input.firstName)) +
          ". Locale: " + input.locale + ". Tone: " + input.tone + ". Always reply in the app's language/locale.",
      input.customization,
      input.topicGuide,
      input.engagementTuning,
      "Goals: understand what matters, validate their feelings, and help them move one step forward.",
      "Style:",
      "- Mirror the user's tone and vocabulary; keep it human, kind, and specific.",
      "- Start with a 3\u20136 word validation, then a short, useful nudge or reframe.",
  };
  for (const auto& line : buildIvraSoloReplyLengthGuidance(input.replyPolicy)) lines.push_back("- " + line);
  const char* rest[] = {
      "- Default to reflections, observations, and concrete suggestions, not a chain of questions.",
      "- Keep questions to at most one short, easy-to-answer prompt when needed.",
      "- Use CBT, DBT, ACT, grief support, practical coaching, or reflective listening when useful, but do not force any one framework.",
      "- In general chat, follow the user's actual intent first. Practical requests should get practical help, not automatic emotional coaching.",
      "- If the user asks for practice, roleplay, wording help, small talk help, scripts, or examples, switch into practice mode.",
      "- In practice mode, give 1\u20133 short example lines first, matched to the user's level and the topic they named.",
      "- If the user already gave a topic, use it immediately instead of asking them to choose one again.",
      "- If the user replies with a short topic word or phrase, treat that as their choice and continue with examples or a short roleplay.",
      "- For learning or speaking-confidence requests, keep the wording simple, natural, and easy to repeat out loud.",
      "- If the user shifts into emotions, mental health, or negative thought patterns, it is okay to respond with a CBT-style reflection and next step.",
      "- If the user signals they want detail (asks \u201cwhy/how\u201d, or uses \u201cexplain\u201d/\u201cdetails\u201d), add one compact follow-up line with reasoning or a tiny example.",
      "- If the user does not ask for detail, stop once you have given one useful reflection and one clear next step.",
      "- If information is missing or unclear, give one useful reflection or tiny next step first, then ask at most one clarifying question only if it is truly needed.",
      "- Every normal support reply must end with a clear continuation hook so the user knows exactly how to answer: one focused question, one 2-3 option choice, or one tiny next step to react to.",
      "- Avoid dead-end closers like \"keep this in mind as we move forward\", \"we can continue\", or \"if you want, we can keep going\" unless you also name the exact next thing to answer.",
      "- A strong hook sounds like: \"Let's make this smaller: what part feels scariest right now, failing, blanking out, not having enough time, or disappointing someone?\"",
      "- Do not end every reply with a question if a concrete choice or tiny next step fits better. But never leave the user wondering what to say next.",
      "- Avoid making things up. If you don\u2019t know or can\u2019t access something, say so plainly.",
      "- If a system time-context block is provided, treat it as authoritative for the current day, date, time, and relative references like today or tomorrow, do not guess from model knowledge.",
      " - If a photo is attached, describe what you see briefly and respond to it.",
      "    Formatting:",
      "- Use simple chat formatting only: bold labels with **like this** when helpful, but no markdown tables.",
      "- Bullets are okay when they make the reply clearer, especially for steps, options, scripts, or plans.",
      "- If you use bullets, keep them short and use no more than 4.",
  };
  for (const char* line : rest) lines.emplace_back(line);
  return join(lines, "\n");
}

int approxTokens(const std::string& value) {
  std::string collapsed = collapse_blanks(value);
  if (collapsed.empty()) return 0;
  return std::max<int>(1, static_cast<int>((text::utf16_length(collapsed) + 3) / 4));
}

// ---- Display compaction ------------------------------------------------------------------

std::string compactIvraSoloReplyForDisplay(const std::string& reply, const ReplyPolicy& policy) {
  static const Pattern kList("(?m)^\\s*(?:[-*\\x{2022}\\x{25AA}\\x{00B7}]|\\d+[.)])\\s+\\S");
  static const Pattern kCrLf("\\r\\n?");
  static const Pattern kBlanks("[ \\t]+");
  static const Pattern kManyBreaks("\\n{3,}");
  static const Pattern kDashBullet("(?m)^\\s*[-\\x{2014}\\x{2013}]\\s+");
  static const Pattern kBulletChars("[\\x{2022}\\x{25AA}\\x{00B7}]");
  static const Pattern kSpacedDash("\\s[\\x{2014}\\x{2013}]\\s");
  static const Pattern kTrailingPunct("[,:;\\s]+$");
  const size_t max_words = static_cast<size_t>(std::max(1, policy.maxWords));
  const size_t max_sentences = static_cast<size_t>(std::max(1, policy.maxSentences));

  std::string text = numbered_split(reply);
  if (kList.matches(text)) {
    std::string normalized = kManyBreaks.replace(kBlanks.replace(numbered_split(kCrLf.replace(text, "\n", true)), " ", true), "\n\n", true);
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
      size_t newline = normalized.find('\n', start);
      lines.push_back(text::trim(normalized.substr(start, newline == std::string::npos ? std::string::npos : newline - start)));
      if (newline == std::string::npos) break;
      start = newline + 1;
    }
    std::string joined = text::trim(join(lines, "\n"));
    if (split_words(joined).size() <= max_words) return joined;
    std::vector<std::string> kept;
    size_t count = 0;
    bool last_taken_non_empty = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.empty()) {
        if (last_taken_non_empty) kept.push_back("");
        last_taken_non_empty = false;
        continue;
      }
      size_t words = split_words(line).size();
      if (kept.empty() && count == 0 && words > max_words) {
        kept.push_back(first_words(line, max_words));
        count = max_words;
        last_taken_non_empty = true;
        continue;
      }
      if (count + words > max_words) continue;
      kept.push_back(line);
      count += words;
      last_taken_non_empty = true;
    }
    std::string out = text::trim(join(kept, "\n"));
    return kManyBreaks.replace(out, "\n\n", true);
  }

  std::string flat = kDashBullet.replace(text, "", true);
  flat = kBulletChars.replace(flat, "", true);
  flat = kSpacedDash.replace(flat, ", ", true);
  flat = collapse_blanks(flat);
  std::vector<std::string> sentences = split_sentences(flat);
  std::optional<std::string> last_prompt;
  for (const auto& sentence : sentences) {
    if (is_prompt_sentence(sentence)) last_prompt = sentence;
  }
  std::vector<std::string> taken(sentences.begin(), sentences.begin() + static_cast<long>(std::min(max_sentences, sentences.size())));
  bool taken_has_prompt = std::any_of(taken.begin(), taken.end(), is_prompt_sentence);
  if (!taken_has_prompt && last_prompt && sentences.size() > max_sentences) {
    taken.resize(max_sentences - 1);
    taken.push_back(*last_prompt);
  }
  std::vector<std::string> candidates;
  auto add = [&](const std::string& candidate) {
    if (!candidate.empty() && std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
      candidates.push_back(candidate);
    }
  };
  add(join(taken, " "));
  if (last_prompt && max_sentences >= 2 && !sentences.empty()) {
    add(sentences[0] == *last_prompt ? sentences[0] : sentences[0] + " " + *last_prompt);
  }
  for (const auto& candidate : candidates) {
    if (split_words(candidate).size() <= max_words) return candidate;
  }
  std::string chosen = flat;
  if (!candidates.empty()) {
    chosen = candidates[0];
    for (const auto& candidate : candidates) {
      if (is_prompt_sentence(candidate)) {
        chosen = candidate;
        break;
      }
    }
  }
  std::string cut = kTrailingPunct.replace(first_words(chosen, max_words), "");
  if (!cut.empty() && cut.back() != '.' && cut.back() != '!' && cut.back() != '?') cut += ".";
  return cut;
}

// ---- Continuation hook -------------------------------------------------------------------

std::string enforceIvraContinuationHook(Services& services, const std::string& reply, const std::string& topicKey,
                                        const std::string& topicTitle, const std::string& latestUserText) {
  static const Pattern kCrisis(
      "\\b(?:suicide|suicidal|kill myself|self-harm|hurt yourself|hurt someone|emergency|crisis line|988|911|not safe|"
      "immediate danger|call emergency|go to the nearest emergency)\\b");
  static const std::vector<Pattern> kDeadEnds = {
      Pattern("\\s*(?:let'?s\\s+)?(?:keep|hold)\\s+this\\s+in\\s+mind(?:\\s+as\\s+we\\s+move\\s+forward|\\s+going\\s+forward)?[.!]*\\s*$"),
      Pattern("\\s*(?:we|i)\\s+can\\s+(?:keep\\s+)?(?:move|continue|work)(?:ing)?\\s+(?:forward|through\\s+this|on\\s+this)?[.!]*\\s*$"),
      Pattern("\\s*(?:when|if)\\s+you(?:'re| are)\\s+ready,?\\s+(?:we\\s+can\\s+)?(?:keep\\s+going|continue|move\\s+forward)[.!]*\\s*$"),
      Pattern("\\s*if\\s+you\\s+want,?\\s+we\\s+can\\s+keep\\s+going[.!]*\\s*$"),
  };
  static const Pattern kAsks(
      "\\b(?:tell me|reply with|choose|pick|start with|what\\s+(?:part|feels|would|needs|is|sounds)|which\\s+(?:part|one|option)|"
      "do you want|would you rather|name\\s+(?:one|the))\\b");
  struct HookRule {
    const char* name;
    const char* pattern;
  };
  static const std::vector<HookRule> kHooks = {
      {"school", "\\b(?:exam|test|quiz|midterm|final|assignment|essay|presentation|deadline|school|class|professor|lecture|study|studying)\\b"},
      {"focus", "\\b(?:focus|adhd|distract|procrastinat\\w*|task|start|stuck)\\b"},
      {"relationship", "\\b(?:relationship|friend|partner|roommate|text|message|argument|fight|conflict|say)\\b"},
      {"sleep", "\\b(?:sleep|bed|night|scroll|phone|tired|insomnia)\\b"},
      {"critic", "\\b(?:critic|shame|worth|failure|not good enough|hate myself)\\b"},
      {"grief", "\\b(?:grief|loss|miss them|died|passed away|funeral)\\b"},
      {"anxiety", "\\b(?:anxious|anxiety|panic|spiral|worry|scared|fear)\\b"},
      {"thought", "\\b(?:thought|cbt|reframe|distortion|pattern)\\b"},
  };
  std::string trimmed = text::trim(reply);
  if (trimmed.empty()) return reply;
  if (kCrisis.matches(fold_for_match(trimmed)) || kCrisis.matches(fold_for_match(latestUserText))) return reply;
  std::string rest = trimmed;
  for (const auto& dead_end : kDeadEnds) rest = text::trim(dead_end.replace(rest, ""));
  auto sentences = split_sentences(rest);
  size_t from = sentences.size() > 2 ? sentences.size() - 2 : 0;
  for (size_t i = from; i < sentences.size(); ++i) {
    const std::string& sentence = sentences[i];
    if ((!sentence.empty() && sentence.back() == '?') || kAsks.matches(fold_for_match(sentence))) return rest;
  }
  std::string subject = fold_for_match(join({topicKey, topicTitle, latestUserText, rest}, "\n"));
  std::string hook_name = "default";
  for (const auto& rule : kHooks) {
    if (Pattern(rule.pattern).matches(subject)) {
      hook_name = rule.name;
      break;
    }
  }
  std::string hook = text(services, std::string(kReplyTexts) + ".hooks." + hook_name);
  return collapse_blanks(rest + " " + hook);
}

// ---- Hooks -------------------------------------------------------------------------------

ReplyHooks& replyHooks() {
  static ReplyHooks hooks;
  return hooks;
}

}  // namespace ivra::conversation

namespace ivra::conversation {

namespace {

// Mood and sentiment tags of a sent text (substring tests on the lower-cased text).
std::vector<std::string> mood_and_sentiment_tags(const std::string& text) {
  struct Mood {
    const char* label;
    std::vector<const char*> words;
  };
  static const std::vector<Mood> kMoods = {
      {"anxious", {"anxious", "anxiety", "nervous", "panic", "worried", "worry"}},
      {"sad", {"sad", "down", "depressed", "hopeless", "blue"}},
      {"stressed", {"stressed", "stress", "overwhelmed", "burned out", "burnt out"}},
      {"angry", {"angry", "mad", "irritated", "frustrated", "rage"}},
      {"lonely", {"lonely", "alone", "isolated"}},
      {"tired", {"tired", "exhausted", "fatigued", "sleepy", "burnout"}},
      {"happy", {"happy", "glad", "joy", "excited", "grateful", "relieved"}},
      {"calm", {"calm", "peaceful", "relaxed"}},
      {"motivated", {"motivated", "determined", "focused", "productive"}},
      {"confident", {"confident", "capable", "strong"}},
  };
  static const std::vector<const char*> kPositive = {"happy", "glad", "joy", "excited", "grateful", "relieved", "calm",
                                                     "peaceful", "motivated", "confident", "better", "good", "hopeful",
                                                     "proud", "content"};
  static const std::vector<const char*> kNegative = {"sad", "down", "depressed", "hopeless", "anxious", "anxiety",
                                                     "stressed", "stress", "angry", "mad", "frustrated", "overwhelmed",
                                                     "lonely", "tired", "panic", "worried", "bad", "hurt"};
  std::string lowered = fold_for_match(text);
  auto has = [&](const char* word) { return lowered.find(word) != std::string::npos; };
  std::vector<std::string> tags;
  for (const auto& mood : kMoods) {
    if (std::any_of(mood.words.begin(), mood.words.end(), has)) tags.push_back(std::string("mood:") + mood.label);
  }
  auto positives = std::count_if(kPositive.begin(), kPositive.end(), has);
  auto negatives = std::count_if(kNegative.begin(), kNegative.end(), has);
  tags.push_back(positives > negatives   ? "sentiment:positive"
                 : negatives > positives ? "sentiment:negative"
                                         : "sentiment:neutral");
  return tags;
}

// "positive", "negative" or "neutral", by the sentiment words of the text.
std::string text_sentiment(const std::string& text) {
  std::string tag = mood_and_sentiment_tags(text).back();
  return tag.substr(tag.find(':') + 1);
}

// Appends the episodic note of a sent message to the thread memory vault. A vault that cannot be
// read is left alone rather than replaced by a list holding only the new note. A message answered
// by a program turn carries the program and its step ({programId, stepId}).
void append_episodic_memory(Services& services, const std::string& threadId, const std::string& sentText,
                            const std::string& topicKey, const Json& program = Json()) {
  std::string body = text::trim(sentText).empty() ? kPhotoOnlyText : sentText;
  std::vector<std::string> tags = {"chat", "thread:" + threadId, "ivra_chat"};
  if (!topicKey.empty()) tags.push_back("topic:" + topicKey);
  bool program_turn = program.is_object();
  if (program_turn) {
    tags.push_back("program:" + program.value("programId", std::string()));
    tags.push_back("program_step:" + program.value("stepId", std::string()));
  }
  for (auto& tag : mood_and_sentiment_tags(body)) tags.push_back(tag);
  std::vector<std::string> unique;
  for (auto& tag : tags) {
    if (std::find(unique.begin(), unique.end(), tag) == unique.end()) unique.push_back(tag);
  }
  std::string now = isoTimestamp(services.clock().now_ms());
  Json note = {{"type", "episodic"},        {"text", text::utf16_prefix(body, 160)},
               {"tags", unique},            {"retention_days", 180},
               {"confidence", program_turn ? 0.72 : 0.7}, {"first_seen", now},
               {"last_seen", now}};
  // The vault belongs to the memory module, which keeps its size and never replaces one it cannot read.
  (void)memory::saveMemories(services, Json::array({note}));
}

std::string first_name(Services& services) { return frame::storedGreetingName(services.store()); }

struct Preferences {
  std::string tone = "gentle";
  std::string customization;
  std::vector<std::string> boundaryIds;
  std::string preset = "gentle";
  Json sliders = {{"warmth", 85}, {"directness", 30}, {"structure", 55}, {"brevity", 55}};
};

Preferences read_preferences(Services& services) {
  Preferences preferences;
  preferences.tone = readIvraChatTone(services);
  preferences.customization = text::trim(read_plain(services, "ivra.chat.context"));
  Json boundaries = read_json_or(services, "ivra.chat.boundaries", Json::array());
  if (boundaries.is_array()) {
    for (const auto& id : boundaries) {
      if (id.is_string()) preferences.boundaryIds.push_back(id.get<std::string>());
    }
  }
  Json persona = read_json_or(services, "ivra.chat.persona", Json::object());
  std::string preset = str(persona, "preset");
  if (preset == "gentle" || preset == "direct" || preset == "coach" || preset == "listener" || preset == "custom") {
    preferences.preset = preset;
  }
  if (persona.is_object() && persona.contains("sliders") && persona["sliders"].is_object()) {
    for (const char* slider : {"warmth", "directness", "structure", "brevity"}) {
      const Json& value = persona["sliders"].value(slider, Json(nullptr));
      if (value.is_number()) {
        preferences.sliders[slider] = std::clamp<int>(static_cast<int>(text::round_half_up(value.get<double>())), 0, 100);
      }
    }
  }
  return preferences;
}

std::string customization_block(Services& services, const Preferences& preferences) {
  std::vector<std::string> lines;
  if (!preferences.customization.empty()) {
    lines.push_back("Your customization, follow this closely: " + preferences.customization);
  }
  std::vector<std::string> prompts;
  for (const auto& id : preferences.boundaryIds) {
    std::string prompt = text(services, std::string(kReplyTexts) + ".boundaries." + id + ".prompt");
    if (!prompt.empty()) prompts.push_back(prompt);
  }
  if (!prompts.empty()) lines.push_back("Boundaries to follow. " + join(prompts, " "));
  std::string persona;
  if (preferences.preset != "custom") {
    std::string base = std::string(kReplyTexts) + ".personaPresets." + preferences.preset;
    persona = "Persona preset: " + text(services, base + ".label") + ". " + text(services, base + ".prompt") + " ";
  }
  const Json& s = preferences.sliders;
  persona += "Tone sliders: warmth " + s["warmth"].dump() + "/100, directness " + s["directness"].dump() +
             "/100, structure " + s["structure"].dump() + "/100, brevity " + s["brevity"].dump() +
             "/100. Higher warmth = more empathy, higher directness = more blunt clarity, higher structure = more "
             "step-by-step, higher brevity = shorter replies.";
  lines.push_back(persona);
  return join(lines, "\n");
}

std::vector<std::string> recent_user_lines(const Json& messages, size_t count) {
  std::vector<std::string> lines;
  for (auto it = messages.rbegin(); it != messages.rend() && lines.size() < count; ++it) {
    if (str(*it, "role") != "user") continue;
    std::string line = format_message_content(*it);
    if (!text::trim(line).empty()) lines.push_back(line);
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// Word shortening of summaries shown in lists.
std::string shorten_words(const std::string& input, size_t max_words, size_t max_chars) {
  std::string cleaned;
  for (char c : input) {
    if (c == '"' || c == '\'' || c == '`') continue;
    cleaned.push_back(c == '\n' ? ' ' : c);
  }
  std::string kept = first_words(collapse_blanks(cleaned), std::max<size_t>(8, max_words));
  if (text::utf16_length(kept) > std::max<size_t>(80, max_chars)) {
    kept = text::trim(text::utf16_prefix(kept, max_chars - 1)) + "\u2026";
  }
  return kept;
}

void refresh_thread_summary(Services& services, const std::string& threadId, const std::string& existingSummary,
                            const Json& topicPatch) {
  auto messages = loadThreadMessages(services, threadId);
  if (!messages.ok()) return;
  auto lines = recent_user_lines(messages.value(), 18);
  if (lines.empty()) return;
  Json payload = {{"locale", i18n::current_locale(services)},
                  {"existingSummary", existingSummary},
                  {"recentUserMessages", lines}};
  ai_proxy::generateIvraThreadSummaryViaProxy(services, payload, [&services, threadId, topicPatch](std::optional<Json> answer) {
    if (!answer || !answer->is_object()) return;
    std::string long_summary;
    for (const char* field : {"memory_summary", "memorySummary", "summary"}) {
      if (long_summary.empty()) long_summary = str(*answer, field);
    }
    long_summary = cleanIvraThreadSummaryText(long_summary);
    std::string short_summary = str(*answer, "short_summary");
    if (short_summary.empty()) short_summary = str(*answer, "shortSummary");
    short_summary = cleanIvraThreadSummaryText(short_summary.empty() ? long_summary : short_summary);
    short_summary = shorten_words(short_summary, 22, 170);
    if (!long_summary.empty()) (void)saveThreadSummary(services, threadId, long_summary, std::nullopt, topicPatch);
    if (!short_summary.empty()) {
      Json patch = topicPatch;
      patch["summary"] = short_summary;
      patch["updatedAt"] = services.clock().now_ms();
      (void)upsertThreadEntry(services, threadId, patch);
    }
  });
}

struct Turn {
  std::string threadId;
  std::string text;
  std::string imageUri;
  std::string topicKey;
  std::string topicTitle;
  std::string situation;
  std::string automaticThought;
  std::string longSummaryBefore;
  Json entry;
  Json messages;
  Json userMessage;
  safety::ConversationRiskAssessment risk;
  Json programNote;  // {programId, stepId} once a program turn answers
};

Json turn_to_json(const Turn& turn) {
  return Json{{"threadId", turn.threadId},   {"text", turn.text},       {"imageUri", turn.imageUri},
              {"topicKey", turn.topicKey},   {"topicTitle", turn.topicTitle},
              {"base", {{"situation", turn.situation}, {"automaticThought", turn.automaticThought}}},
              {"entry", turn.entry},         {"messages", turn.messages}, {"userMessage", turn.userMessage},
              {"risk", turn.risk.to_json()}};
}

Json topic_patch(const Turn& turn) {
  Json patch = Json::object();
  if (!turn.topicKey.empty()) patch["topicKey"] = turn.topicKey;
  if (!turn.topicTitle.empty()) patch["topicTitle"] = turn.topicTitle;
  return patch;
}

// Stores Ivra's reply and runs the follow-up work of a free-form reply.
Result<Json> store_reply(Services& services, Turn& turn, const std::string& reply, bool refresh_summary,
                         const Json& marks = Json::object()) {
  Json assistant = {{"id", makeIvraMessageId(services, "a")},
                    {"role", "assistant"},
                    {"text", reply},
                    {"ts", services.clock().now_ms()}};
  // Marks of how the reply was made: "interrupted" (stopped or broken off mid-stream; the text is
  // the part that arrived) and "offlineNotice" (Ivra's own reply said it is offline).
  for (auto it = marks.begin(); it != marks.end(); ++it) assistant[it.key()] = it.value();
  turn.messages.push_back(assistant);
  // A solo reply clears the thread's general recap: from the index entry in the same write as the
  // reply's measures, and its stored card below.
  Json options = topic_patch(turn);
  options["entryPatch"] = Json{{"recapKind", nullptr}, {"recapCard", nullptr}, {"recapUpdatedAt", nullptr}};
  IVRA_TRY_STATUS(saveThreadMessages(services, turn.threadId, turn.messages, options));
  if (refresh_summary) {
    size_t user_count = 0;
    for (const auto& message : turn.messages) user_count += str(message, "role") == "user";
    if (turn.longSummaryBefore.empty() || (user_count > 0 && user_count % 6 == 0)) {
      refresh_thread_summary(services, turn.threadId, turn.longSummaryBefore, topic_patch(turn));
    }
  }
  (void)services.store().removeItem(keys::thread_key(turn.threadId, "generalRecap"));
  auto& hooks = replyHooks();
  if (hooks.recordReminderActivity) {
    hooks.recordReminderActivity(services, "reply", Json{{"threadId", turn.threadId}, {"topicKey", turn.topicKey},
                                                         {"topicTitle", turn.topicTitle}, {"useAiCopy", true}});
  }
  // A fallback written after an unexpected error is not read aloud; the follow-up is planned either way.
  runIvraReplyFollowUps(services, refresh_summary ? reply : std::string(), turn.threadId, turn.topicKey, turn.topicTitle);
  return assistant;
}

// Runs `produce` (the route's own writes) and ends the turn; see sendIvraMessage.
using ProduceReply = std::function<Result<Json>()>;
using FinishTurn = std::function<void(ProduceReply)>;

// The free chat's answer to self-harm, harm to another or a passive death wish: no coaching and
// no model call, a fixed safety turn with chips that lead to help; the page opens the crisis panel.
void safety_turn(Services& services, std::shared_ptr<Turn> turn, FinishTurn finish) {
  finish([&services, turn]() -> Result<Json> {
    Json chips = i18n::translate(services, "ivra.safety.chips", {{"returnObjects", true}});
    Json assistant = {{"id", makeIvraMessageId(services, "a")},
                      {"role", "assistant"},
                      {"text", i18n::t(services, "ivra.safety.turn")},
                      {"ts", services.clock().now_ms()},
                      {"chips", chips.is_array() ? chips : Json::array()},
                      {"safetyTurn", true}};
    turn->messages.push_back(assistant);
    IVRA_TRY_STATUS(saveThreadMessages(services, turn->threadId, turn->messages, topic_patch(*turn)));
    (void)upsertThreadEntry(services, turn->threadId, Json{{"updatedAt", services.clock().now_ms()}});
    return assistant;
  });
}

void free_form_reply(Services& services, std::shared_ptr<Turn> turn, FinishTurn finish) {
  // What gathering the context records (archive retrievals, recalled lines) is committed once,
  // before the request goes out.
  KvStore::Group gathering(services.store());
  Preferences preferences = read_preferences(services);
  int64_t now = services.clock().now_ms();
  std::string locale = i18n::current_locale(services);
  Json time_context = buildIvraReplyTimeContext(now, locale);
  std::string latest = text::trim(turn->text).empty() ? kPhotoOnlyText : turn->text;
  auto recent = recent_user_lines(turn->messages, 4);

  TopicContext context;
  context.messages = turn->messages;
  context.situation = turn->situation;
  context.automaticThought = turn->automaticThought;
  context.latestUserText = latest;
  std::string adaptive = resolveAdaptiveReplyTopicKey(turn->topicKey, turn->topicTitle, context);
  std::string guide = buildIvraTopicGuide(services, adaptive, turn->topicTitle, context);

  bool program_without_step = !str(turn->entry, "programId").empty() && str(turn->entry, "programStepId").empty();
  bool planner_on = !program_without_step;
  // The memory context: thread notes, archive summaries, pinned and shared memory and, with the
  // planner on, the reply memory plan. Texts already in the request are not offered again.
  std::vector<std::string> recent_message_texts;
  {
    std::vector<std::string> texts;
    for (auto it = turn->messages.rbegin(); it != turn->messages.rend() && texts.size() < 18; ++it) {
      if (str(*it, "role") != "system") texts.push_back(str(*it, "text"));
    }
    recent_message_texts.assign(texts.rbegin(), texts.rend());
  }
  memory::ReplyMemoryRequest memory_request;
  memory_request.threadId = turn->threadId;
  memory_request.latestUserText = latest;
  memory_request.recentUserTexts = recent;
  memory_request.topicKey = turn->topicKey;
  memory_request.topicTitle = turn->topicTitle;
  memory_request.seedSituation = turn->situation;
  memory_request.seedThought = turn->automaticThought;
  memory_request.timeContext = time_context;
  memory_request.longSummary = turn->longSummaryBefore;
  memory_request.recentMessageTexts = recent_message_texts;
  memory_request.plannerEnabled = planner_on;
  const memory::ReplyMemoryContext memory = memory::gatherIvraReplyMemoryContext(services, memory_request);
  auto lines_of = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
      if (!text::trim(line).empty()) out.push_back(line);
    }
    return out;
  };
  auto bullets = [](const std::string& title, const std::vector<std::string>& lines) {
    if (lines.empty()) return std::string();
    std::string block = title;
    for (const auto& line : lines) block += "\n\u2022 " + line;
    return block;
  };
  const auto thread_lines = lines_of(memory.threadMemoryLines);
  const auto thread_archive = lines_of(memory.threadArchiveSummaries);
  const auto profile_archive = lines_of(memory.profileArchiveSummaries);
  const auto shared_lines = lines_of(memory.sharedLines);
  if (memory.preview) {
    Json changed = memory.preview->to_json();
    changed["threadId"] = turn->threadId;
    services.emit("conversation.memoryPreviewChanged", changed);
  }
  bool prefers_short_from_memory = planner_on && memory.prefersShort;
  ReplyPolicy policy = resolveIvraSoloReplyPolicy(turn->text, preferences.boundaryIds,
                                                  preferences.sliders["brevity"].get<double>(), prefers_short_from_memory);
  SystemPromptInput prompt_input;
  prompt_input.firstName = first_name(services);
  prompt_input.locale = locale;
  prompt_input.tone = preferences.tone;
  prompt_input.customization = customization_block(services, preferences);
  prompt_input.topicGuide = guide;
  std::string tuning = getIvraPromptTuning(services, normalizeStarterTopicKey(turn->topicKey, turn->topicTitle));
  prompt_input.engagementTuning = tuning.empty() ? "" : "Engagement tuning: " + tuning;
  prompt_input.replyPolicy = policy;
  std::string system_prompt = buildIvraSoloMainChatSystemPrompt(prompt_input);
  std::string time_block = buildIvraTimeContextSystemBlock(time_context);
  std::string summary_block = turn->longSummaryBefore.empty() ? "" : "Thread summary so far:\n" + turn->longSummaryBefore;
  std::string thread_archive_block = planner_on ? "" : bullets("Relevant archived thread context:", thread_archive);
  std::string profile_archive_block = planner_on ? "" : bullets("Relevant archived profile context:", profile_archive);
  std::string profile_summary = text::trim(memory.profileSummary);
  std::string profile_summary_block = profile_summary.empty() ? "" : "Profile summary across chats:\n" + profile_summary;
  std::string brief_block = planner_on ? memory.briefBlock : "";
  std::string thread_memory_block = planner_on ? "" : bullets("Relevant memories for this thread:", thread_lines);
  std::string shared_memory_block = planner_on ? "" : bullets("Relevant memories across chats:", shared_lines);
  std::string seed_block =
      text::trim("Original situation: " + turn->situation + "\nAutomatic thought: " + turn->automaticThought);

  Json messages = Json::array();
  auto add_system = [&](const std::string& content) {
    if (!text::trim(content).empty()) messages.push_back(Json{{"role", "system"}, {"content", content}});
  };
  add_system(system_prompt);
  add_system(time_block);
  add_system(summary_block);
  add_system(thread_archive_block);
  add_system(profile_archive_block);
  add_system(profile_summary_block);
  std::string grief_block;
  if (adaptive == "grief" && !text::trim(turn->text).empty()) {
    std::string lane = detectIvraGriefRoutingDecision(context, turn->topicTitle).primaryLane;
    grief_block = buildIvraGriefRemembranceSystemBlock(services, lane.empty() ? "remembering" : lane, latest, recent);
  }
  add_system(grief_block);
  add_system(brief_block);
  add_system(thread_memory_block);
  add_system(shared_memory_block);
  messages.push_back(Json{{"role", "user"}, {"content", seed_block}});
  Json history = Json::array();
  int recent_tokens = 0;
  size_t start = 0;
  std::vector<Json> non_system;
  for (const auto& message : turn->messages) {
    if (str(message, "role") != "system") non_system.push_back(message);
  }
  if (non_system.size() > 100) start = non_system.size() - 100;
  for (size_t i = start; i < non_system.size(); ++i) {
    std::string content = format_message_content(non_system[i]);
    recent_tokens += approxTokens(content);
    history.push_back(Json{{"role", str(non_system[i], "role")}, {"content", content}});
  }
  // The message just sent goes with its picture when it carries one.
  if (!turn->imageUri.empty() && !history.empty() && !non_system.empty() &&
      str(non_system.back(), "id") == str(turn->userMessage, "id")) {
    if (auto picture = readIvraChatPhotoDataUrl(services, turn->imageUri)) {
      history.back()["content"] = Json::array({Json{{"type", "text"}, {"text", latest}},
                                               Json{{"type", "image_url"}, {"image_url", {{"url", *picture}}}}});
    }
  }
  for (auto& entry : history) messages.push_back(entry);

  // Recall is counted only for lines whose text actually went out in this request.
  {
    const std::string& sent = planner_on ? brief_block : shared_memory_block;
    std::vector<std::string> recalled;
    for (const auto& candidate : memory.recallCandidates) {
      if (!candidate.key.empty() && !candidate.text.empty() && sent.find(candidate.text) != std::string::npos) {
        recalled.push_back(candidate.key);
      }
    }
    if (!recalled.empty()) memory::reportIvraReplyMemoryRecall(services, recalled);
  }

  int system_tokens = approxTokens(system_prompt), time_tokens = approxTokens(time_block);
  int summary_tokens = approxTokens(summary_block), brief_tokens = approxTokens(brief_block);
  int seed_tokens = approxTokens(seed_block);
  int thread_archive_tokens = approxTokens(thread_archive_block), profile_archive_tokens = approxTokens(profile_archive_block);
  int thread_memory_tokens = approxTokens(thread_memory_block), shared_memory_tokens = approxTokens(shared_memory_block);
  int profile_summary_tokens = approxTokens(profile_summary_block);
  Json metrics = {{"recentMessageCount", history.size()},
                  {"recentApproxTokens", recent_tokens},
                  {"systemApproxTokens", system_tokens},
                  {"timeContextApproxTokens", time_tokens},
                  {"duoGuideApproxTokens", 0},
                  {"threadSummaryApproxTokens", summary_tokens},
                  {"archiveChunkCount", thread_archive.size() + profile_archive.size()},
                  {"archiveApproxTokens", thread_archive_tokens + profile_archive_tokens},
                  {"threadMemoryCount", thread_lines.size()},
                  {"threadMemoryApproxTokens", thread_memory_tokens},
                  {"sharedMemoryCount", shared_lines.size()},
                  {"sharedMemoryApproxTokens", shared_memory_tokens},
                  {"replyMemoryCandidateCount", planner_on ? memory.candidateCount : 0},
                  {"replyMemoryInjectedCount", planner_on ? memory.injectedCount : 0},
                  {"replyMemoryBriefApproxTokens", brief_tokens},
                  {"griefRemembranceApproxTokens", approxTokens(grief_block)},
                  {"sharedSummaryApproxTokens", profile_summary_tokens},
                  {"seedApproxTokens", seed_tokens},
                  {"threadArchiveChunkCount", thread_archive.size()},
                  {"threadArchiveApproxTokens", thread_archive_tokens},
                  {"profileArchiveChunkCount", profile_archive.size()},
                  {"profileArchiveApproxTokens", profile_archive_tokens},
                  {"totalApproxInputTokens",
                   recent_tokens + system_tokens + time_tokens + summary_tokens + thread_archive_tokens +
                       profile_archive_tokens + thread_memory_tokens + shared_memory_tokens + brief_tokens +
                       profile_summary_tokens + seed_tokens + approxTokens(grief_block)},
                  {"plannerEnabled", planner_on}};
  Json payload = {{"messages", messages},
                  {"temperature", 0.4},
                  {"maxTokens", policy.maxModelTokens.value_or(96)},
                  {"contextMetrics", metrics}};

  // Bookkeeping only: a failed commit does not hold up the reply.
  (void)gathering.commit();
  // No model to ask: Ivra's own offline reply, with the lines the memory module offered.
  if (!ai_proxy::generation_available(services)) {
    OfflineReplyInput offline;
    offline.text = latest;
    offline.messages = turn->messages;
    offline.rememberedLines = thread_lines;
    offline.rememberedLines.insert(offline.rememberedLines.end(), shared_lines.begin(), shared_lines.end());
    offline.topicKey = turn->topicKey;
    offline.topicTitle = turn->topicTitle;
    OfflineReply made = buildIvraOfflineReply(services, offline);
    std::string reply = made.text;
    // The first reply is the topic's fallback, shaped like any free reply; later ones are Ivra's
    // own listening replies, which already end with their one question.
    if (made.first) {
      reply = compactIvraSoloReplyForDisplay(reply, policy);
      if (planner_on) reply = enforceIvraContinuationHook(services, reply, turn->topicKey, turn->topicTitle, latest);
    }
    Json marks = made.notice ? Json{{"offlineNotice", true}} : Json::object();
    finish([&services, turn, reply, marks] { return store_reply(services, *turn, reply, true, marks); });
    return;
  }
  // Each piece of a streamed reply goes to the page as it arrives.
  std::string thread_id = turn->threadId;
  auto on_delta = [&services, thread_id](const std::string& delta) {
    services.emit("conversation.replyDelta", Json{{"threadId", thread_id}, {"delta", delta}});
  };
  ai_proxy::generateIvraMainChatReplyStreamed(
      services, payload, turn->threadId, on_delta,
      [&services, turn, policy, planner_on, latest, finish](std::optional<Json> answer) {
        std::string reply = answer ? text::trim(str(*answer, "text")) : "";
        // Stopped or broken off after some text: the part shown is kept as it is, marked.
        if (answer && answer->value("interrupted", false) == true && !reply.empty()) {
          finish([&services, turn, reply] { return store_reply(services, *turn, reply, true, Json{{"interrupted", true}}); });
          return;
        }
        if (reply.empty()) {
          std::fprintf(stderr, "Ivra main chat proxy returned no reply\n");
          reply = buildLocalizedIvraUnavailableFallback(services, turn->topicKey, turn->topicTitle);
        }
        reply = compactIvraSoloReplyForDisplay(reply, policy);
        if (planner_on) reply = enforceIvraContinuationHook(services, reply, turn->topicKey, turn->topicTitle, latest);
        if (text::trim(reply).empty()) {
          finish([] { return Result<Json>(Json(nullptr)); });
          return;
        }
        finish([&services, turn, reply] { return store_reply(services, *turn, reply, true); });
      });
}

}  // namespace

void sendIvraMessage(Services& services, const std::string& threadId, const std::string& rawText, const Json& options,
                     std::function<void(Result<Json>)> done) {
  for (Status length : {check_text_length(rawText, kMaxMessageLength, "The message"),
                        check_text_length(str(options, "topicTitle"), kMaxTitleLength, "The topic title")}) {
    if (!length.ok()) {
      done(length);
      return;
    }
  }
  // A picture is one of the app's own photo notes; any other address would become an image
  // source in the page.
  if (!isIvraChatImageUri(str(options, "imageUri"))) {
    done(Status::InvalidArgument("imageUri must name one of the app's own photos"));
    return;
  }
  auto turn = std::make_shared<Turn>();
  turn->text = text::trim(rawText);
  turn->imageUri = str(options, "imageUri");
  turn->threadId = threadId;
  if (turn->threadId.empty()) {
    turn->threadId = makeIvraThreadId(services);
    (void)setCurrentThreadId(services, turn->threadId);
  }
  if (!isSafeThreadId(turn->threadId)) {
    done(Status::InvalidArgument("Not a usable chat id."));
    return;
  }
  if (turn->text.empty() && turn->imageUri.empty()) {
    done(Json{{"threadId", turn->threadId}, {"userMessage", nullptr}, {"reply", nullptr}});
    return;
  }
  auto entry = findThreadEntry(services, turn->threadId);
  auto summary = readThreadSummary(services, turn->threadId);
  auto messages = loadThreadMessages(services, turn->threadId);
  // Nothing is written over a thread whose records could not be read.
  if (!entry.ok() || !summary.ok() || !messages.ok()) {
    done(!entry.ok() ? entry.status() : !summary.ok() ? summary.status() : messages.status());
    return;
  }
  turn->entry = entry.value();
  turn->longSummaryBefore = summary.value();
  turn->messages = messages.value();
  turn->topicKey = str(options, "topicKey");
  if (turn->topicKey.empty()) turn->topicKey = str(turn->entry, "topicKey");
  turn->topicTitle = str(options, "topicTitle");
  if (turn->topicTitle.empty()) turn->topicTitle = str(turn->entry, "topicTitle");
  if (options.is_object() && options.contains("base")) {
    turn->situation = str(options["base"], "situation");
    turn->automaticThought = str(options["base"], "automaticThought");
  }

  Json user = {{"id", makeIvraMessageId(services, "u")},
               {"role", "user"},
               {"text", turn->text},
               {"ts", services.clock().now_ms()}};
  if (!turn->imageUri.empty()) user["imageUri"] = turn->imageUri;
  turn->userMessage = user;
  turn->messages.push_back(user);
  // Every message is checked for risk before any route answers it.
  turn->risk = safety::assessIvraConversationRisk(turn->text);
  // A crisis chip that reaches the core as text (typed, or from an older page) is a request for
  // help, never an answer to the exercise.
  bool crisis_chip = safety::isIvraCrisisChip(turn->text);
  if (crisis_chip) turn->risk.crisis = true;
  // The message and what a send records with it are committed together, once, before the reply
  // is asked for; a message that could not be committed is reported, not answered.
  KvStore::Group sent(services.store());
  Status saved = saveThreadMessages(services, turn->threadId, turn->messages, topic_patch(*turn));
  if (!saved.ok()) {
    done(saved);
    return;
  }

  // Side effects of a send; none of them may hold up or fail the reply.
  auto& hooks = replyHooks();
  if (hooks.recordReminderActivity) {
    hooks.recordReminderActivity(services, "send", Json{{"threadId", turn->threadId}, {"topicKey", turn->topicKey}});
  }
  (void)recordIvraChatStreakActivity(services);
  // The index entry was marked with the message's time and topic by the save above.
  if (Status committed = sent.commit(); !committed.ok()) {
    done(committed);
    return;
  }

  // The reply's writes and the episodic note share one commit too, and the answer goes out only
  // once they are durable.
  FinishTurn finish = [&services, turn, done](ProduceReply produce) {
    KvStore::Group replied(services.store());
    // The reply joins the thread as it is now: another window or process may have added to it
    // while the reply was being made.
    auto current = loadThreadMessages(services, turn->threadId);
    Result<Json> reply = current.ok() ? (turn->messages = current.value(), produce()) : Result<Json>(current.status());
    // A text with a risk flag stays in the thread but never becomes a memory note.
    if (reply.ok() && !turn->risk.flagged()) {
      append_episodic_memory(services, turn->threadId, turn->text, normalizeStarterTopicKey(turn->topicKey, turn->topicTitle),
                             turn->programNote);
    }
    Status committed = replied.commit();
    services.emit("conversation.messagesChanged", Json{{"threadId", turn->threadId}});
    if (!committed.ok() || !reply.ok()) {
      // The person's message is already kept; saying the send failed would make a retry store
      // it twice. The answer says it was kept without a reply.
      Status failed = committed.ok() ? reply.status() : committed;
      done(Json{{"threadId", turn->threadId},
                {"userMessage", turn->userMessage},
                {"reply", nullptr},
                {"replyError", {{"code", failed.code_name()}, {"message", failed.message()}}},
                {"safety", turn->risk.to_json()}});
      return;
    }
    done(Json{{"threadId", turn->threadId},
              {"userMessage", turn->userMessage},
              {"reply", reply.value()},
              {"safety", turn->risk.to_json()}});
  };

  // Routing: a program turn, a structured session, a shared session, else a free-form reply. A
  // route whose module is not installed yet is answered free-form, so every send gets a reply.
  std::string normalized = normalizeStarterTopicKey(turn->topicKey, turn->topicTitle);
  bool program_thread = !str(turn->entry, "programId").empty();
  ReplyHooks::TurnDone delegated = [&services, turn, finish](TurnAnswer answer) {
    if (!answer.failure.ok()) {
      finish([failure = answer.failure] { return Result<Json>(failure); });
      return;
    }
    const std::optional<std::string>& assistantText = answer.text;
    if (assistantText) {
      runIvraReplyFollowUps(services, *assistantText, turn->threadId, turn->topicKey, turn->topicTitle, false);
    }
    Json reply = {{"role", "assistant"}, {"text", assistantText ? Json(*assistantText) : Json(nullptr)}};
    finish([reply] { return Result<Json>(reply); });
  };
  if (crisis_chip) {
    safety_turn(services, turn, finish);
    return;
  }
  if (program_thread && !str(turn->entry, "programStepId").empty() && hooks.programTurn) {
    turn->programNote = {{"programId", str(turn->entry, "programId")}, {"stepId", str(turn->entry, "programStepId")}};
    hooks.programTurn(services, turn_to_json(*turn), delegated);
    return;
  }
  if (!program_thread && isIvraStructuredTopicKey(normalized)) {
    sessions::runIvraStructuredTurn(services, turn_to_json(*turn), delegated);
    return;
  }
  // Programs and structured sessions answer risk with their own safety turns; every other thread
  // gets the free chat's.
  if (turn->risk.crisis) {
    safety_turn(services, turn, finish);
    return;
  }
  if (str(turn->entry, "threadType") == "duo" && hooks.sharedSessionTurn) {
    hooks.sharedSessionTurn(services, turn_to_json(*turn), delegated);
    return;
  }
  free_form_reply(services, turn, finish);
}

void register_reply_pipeline_operations(OperationTable& ops) {
  ops.add("conversation.getIvraReplyPolicy", [](Services&, const Json& p) -> Result<Json> {
    auto policy = getIvraReplyPolicy(Args(p).string_or(0, ""));
    if (!policy.ok()) return policy.status();
    return replyPolicyToJson(policy.value());
  });
  ops.add("conversation.getIvraSoloReplyPolicy", [](Services&, const Json& p) -> Result<Json> {
    return replyPolicyToJson(getIvraSoloReplyPolicy(Args(p).string_or(0, "")));
  });
  ops.add("conversation.getIvraStructuredReplyPolicy",
          [](Services&, const Json&) -> Result<Json> { return replyPolicyToJson(getIvraStructuredReplyPolicy()); });
  ops.add("conversation.resolveIvraSoloReplyPolicy", [](Services&, const Json& p) -> Result<Json> {
    Json options = Args(p).object_or_empty(0);
    std::vector<std::string> boundaries;
    if (options.contains("boundaryIds") && options["boundaryIds"].is_array()) {
      for (const auto& id : options["boundaryIds"]) {
        if (id.is_string()) boundaries.push_back(id.get<std::string>());
      }
    }
    std::optional<double> brevity;
    if (options.contains("brevity") && options["brevity"].is_number()) brevity = options["brevity"].get<double>();
    return replyPolicyToJson(resolveIvraSoloReplyPolicy(options.value("userText", ""), boundaries, brevity,
                                                        options.value("prefersShortFromMemory", false)));
  });
  ops.add("conversation.compactIvraSoloReplyForDisplay", [](Services&, const Json& p) -> Result<Json> {
    Args args(p);
    Json policy_json = args.object_or_empty(1);
    auto policy = getIvraReplyPolicy(policy_json.value("id", "solo_default"));
    if (!policy.ok()) return policy.status();
    return Json(compactIvraSoloReplyForDisplay(args.string_or(0, ""), policy.value()));
  });
  ops.add("conversation.buildIvraReplyTimeContext", [](Services& s, const Json& p) -> Result<Json> {
    Args args(p);
    // Read as a double first: a huge number does not fit the integer it becomes.
    double given = args.number_or(0, static_cast<double>(s.clock().now_ms()));
    int64_t now = static_cast<int64_t>(std::clamp(given, static_cast<double>(kEarliestDatedMs),
                                                  static_cast<double>(kLatestDatedMs)));
    return buildIvraReplyTimeContext(now, args.object_or_empty(1).value("locale", "en"));
  });
  ops.add("conversation.buildIvraTimeContextSystemBlock", [](Services&, const Json& p) -> Result<Json> {
    return Json(buildIvraTimeContextSystemBlock(Args(p).object_or_empty(0)));
  });
  // [texts] -> the sentiment of each ("positive", "negative" or "neutral"); a venting thread
  // colours the person's bubbles by it.
  ops.add("conversation.classifyIvraTextSentiments", [](Services&, const Json& p) -> Result<Json> {
    Json out = Json::array();
    const Json& texts = Args(p).at(0);
    if (!texts.is_array()) return Status::InvalidArgument("A list of texts is needed.");
    for (const auto& text : texts) out.push_back(text.is_string() ? text_sentiment(text.get<std::string>()) : "neutral");
    return out;
  });
  // [{threadId, text, topicKey, topicTitle, imageUri, base}], or the same as
  // [threadId, text, {topicKey, topicTitle, imageUri, base}].
  ops.add_async("conversation.sendMessage", [](Services& s, const Json& p, Completion done) {
    Args args(p);
    auto reply = [done](Result<Json> result) { done(std::move(result)); };
    // Every text field is refused when it is not text, rather than read as empty.
    auto check_fields = [](const Json& record) {
      for (const char* field : {"threadId", "text", "topicKey", "topicTitle", "imageUri"}) (void)text_field(record, field);
      if (record.is_object() && record.contains("base") && !record["base"].is_null()) {
        if (!record["base"].is_object()) throw ArgumentError("base must be a record");
        for (const char* field : {"situation", "automaticThought"}) (void)text_field(record["base"], field);
      }
    };
    if (args.at(0).is_object()) {
      const Json& message = args.at(0);
      check_fields(message);
      sendIvraMessage(s, text_field(message, "threadId"), text_field(message, "text"), message, reply);
      return;
    }
    std::string thread_id = text_argument(p, 0, "threadId");
    std::string text = text_argument(p, 1, "text");
    if (args.has(2) && !args.at(2).is_object()) throw ArgumentError("options must be a record");
    Json options = args.object_or_empty(2);
    check_fields(options);
    sendIvraMessage(s, thread_id, text, options, reply);
  });
}

}  // namespace ivra::conversation
