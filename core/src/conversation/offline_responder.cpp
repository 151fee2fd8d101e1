#include "conversation/offline_responder.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>

#include "conversation/topics.h"
#include "frame/i18n/i18n.h"
#include "runtime/argument_error.h"
#include "runtime/operations.h"
#include "runtime/services.h"

namespace ivra::conversation {

namespace {

struct FeelingWords {
  const char* emotion;  // the emotion toolkit's name
  bool hard;            // a painful feeling (acknowledged as weight) or a good one
  std::vector<const char*> words;
};

// Words people use for a feeling, by the emotion they name. Matched as whole words or phrases;
// a word ending in "*" matches any ending.
const std::vector<FeelingWords>& feeling_table() {
  static const std::vector<FeelingWords> table = {
      {"Anxiety", true, {"anxious", "anxiety", "nervous", "panic*", "worried", "worry", "worrying", "on edge", "uneasy"}},
      {"Fear", true, {"scared", "afraid", "frightened", "terrified", "fear", "fearful"}},
      {"Sadness", true, {"sad", "down", "depressed", "unhappy", "heartbroken", "crying", "miserable"}},
      {"Loneliness", true, {"lonely", "alone", "isolated", "left out", "no one to talk"}},
      {"Exhaustion", true, {"tired", "exhausted", "drained", "worn out", "fatigued", "burned out", "burnt out", "burnout"}},
      {"Overwhelm", true, {"overwhelmed", "overwhelming", "too much", "swamped"}},
      {"Stress", true, {"stressed", "stress", "stressful", "under pressure"}},
      {"Anger", true, {"angry", "mad", "furious", "rage", "livid"}},
      {"Frustration", true, {"frustrated", "frustrating", "annoyed", "irritated", "fed up"}},
      {"Hurt", true, {"hurt", "hurts", "criticised", "criticized", "criticises", "criticizes", "insulted", "belittled"}},
      {"Embarrassment", true, {"embarrassed", "embarrassing", "ashamed", "humiliated"}},
      {"Guilt", true, {"guilty", "guilt", "my fault"}},
      {"Hopelessness", true, {"hopeless", "pointless", "no point"}},
      {"Grief", true, {"grief", "grieving", "miss them", "passed away", "died"}},
      {"Relief", false, {"relieved", "relief"}},
      {"Gratitude", false, {"grateful", "thankful"}},
      {"Pride", false, {"proud"}},
      {"Happiness", false, {"happy", "glad", "excited", "great day"}},
      {"Peace", false, {"calm", "peaceful", "relaxed"}},
  };
  return table;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '\''; }

// Position of the first whole-word match of `word` in lower-case `text`, npos when none.
size_t find_word(const std::string& text, std::string word) {
  bool any_ending = !word.empty() && word.back() == '*';
  if (any_ending) word.pop_back();
  size_t at = 0;
  while ((at = text.find(word, at)) != std::string::npos) {
    bool start_ok = at == 0 || !is_word_char(text[at - 1]);
    size_t end = at + word.size();
    bool end_ok = any_ending || end >= text.size() || !is_word_char(text[end]);
    if (start_ok && end_ok) return at;
    ++at;
  }
  return std::string::npos;
}

const FeelingWords* detect(const std::string& text) {
  std::string low = lower(text);
  const FeelingWords* best = nullptr;
  size_t best_at = std::string::npos;
  for (const auto& feeling : feeling_table()) {
    for (const char* word : feeling.words) {
      size_t at = find_word(low, word);
      if (at < best_at) {
        best_at = at;
        best = &feeling;
      }
    }
  }
  return best;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!current.empty()) words.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) words.push_back(current);
  return words;
}

// Words too common to say that two texts are about the same thing.
const std::set<std::string>& common_words() {
  static const std::set<std::string> words = {
      "about", "after", "again", "always", "because", "before", "being", "could", "doesn", "don't", "every", "feels",
      "feeling", "going", "having", "really", "right", "since", "something", "still", "thing", "things", "think",
      "today", "their", "there", "these", "those", "through", "trying", "until", "where", "which", "while", "would",
      "should", "what's", "there's", "can't", "won't", "didn't", "never", "other", "people", "maybe", "little"};
  return words;
}

// Words that start a sentence without being names.
const std::set<std::string>& sentence_openers() {
  static const std::set<std::string> words = {
      "the", "a", "an", "it", "it's", "this", "that", "there", "these", "those", "today", "yesterday", "tonight",
      "tomorrow", "everything", "nothing", "everyone", "nobody", "someone", "work", "school", "when", "since",
      "because", "but", "and", "so", "just", "sometimes", "lately", "again", "still", "ok", "okay", "yes", "no",
      "he", "she", "they", "he's", "she's", "they're", "his", "her", "their", "all", "some", "every", "why", "how",
      "what", "feeling", "being", "not", "never", "always", "maybe", "honestly", "well"};
  return words;
}

std::set<std::string> content_words(const std::string& text) {
  std::set<std::string> out;
  std::string current;
  auto flush = [&] {
    if (current.size() >= 5 && !common_words().count(current)) out.insert(current);
    current.clear();
  };
  for (char c : lower(text)) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
      current += c;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

std::string collapse(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Strings of a list in the text table.
std::vector<std::string> table_list(Services& services, const std::string& key) {
  Json value = i18n::translate(services, key, Json{{"returnObjects", true}});
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (item.is_string() && !item.get<std::string>().empty()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

// One of the texts, none of which was said in the previous reply; any when all were.
std::string pick(Services& services, const std::vector<std::string>& options, const std::string& previous,
                 const Json& values = Json::object()) {
  std::vector<std::string> rendered, fresh;
  for (const auto& option : options) rendered.push_back(i18n::interpolate(option, values));
  for (const auto& text : rendered) {
    if (previous.find(text) == std::string::npos) fresh.push_back(text);
  }
  const auto& from = fresh.empty() ? rendered : fresh;
  if (from.empty()) return "";
  size_t index = static_cast<size_t>(services.random().next_double() * static_cast<double>(from.size()));
  return from[std::min(index, from.size() - 1)];
}

std::string message_text(const Json& message) {
  return message.is_object() && message.contains("text") && message["text"].is_string() ? message["text"].get<std::string>() : "";
}
std::string message_role(const Json& message) {
  return message.is_object() && message.contains("role") && message["role"].is_string() ? message["role"].get<std::string>() : "";
}

}  // namespace

std::string detectIvraOfflineFeeling(const std::string& text) {
  const FeelingWords* feeling = detect(text);
  return feeling ? feeling->emotion : "";
}

std::string reflectIvraUserWords(const std::string& text) {
  // The first sentence, or its first clause when the sentence is long.
  std::string sentence;
  for (char c : text) {
    if (c == '.' || c == '!' || c == '?' || c == '\n') {
      if (!collapse(sentence).empty()) break;
      sentence.clear();
      continue;
    }
    sentence += c;
  }
  auto words = split_words(sentence);
  if (words.size() > 14) {
    size_t clause = sentence.find(',');
    if (clause != std::string::npos && split_words(sentence.substr(0, clause)).size() >= 3) {
      words = split_words(sentence.substr(0, clause));
    }
  }
  if (words.size() > 14) words.resize(14);
  static const std::map<std::string, std::string> swaps = {
      {"i", "you"},        {"i'm", "you're"}, {"im", "you're"},   {"i've", "you've"}, {"i'd", "you'd"},
      {"i'll", "you'll"},  {"me", "you"},     {"my", "your"},     {"mine", "yours"},  {"myself", "yourself"},
      {"we", "you"},       {"us", "you"},     {"our", "your"},    {"i’m", "you're"},  {"i’ve", "you've"}};
  std::string out;
  std::string previous_original;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = words[i];
    // Keep punctuation around the word as it was.
    size_t begin = 0, end = word.size();
    while (begin < end && !std::isalnum(static_cast<unsigned char>(word[begin]))) ++begin;
    while (end > begin && !std::isalnum(static_cast<unsigned char>(word[end - 1]))) --end;
    std::string core = word.substr(begin, end - begin);
    std::string key = lower(core);
    std::string replaced = core;
    if (auto found = swaps.find(key); found != swaps.end()) {
      replaced = found->second;
    } else if ((key == "am") && previous_original == "i") {
      replaced = "are";
    } else if (key == "was" && previous_original == "i") {
      replaced = "were";
    } else if (i == 0 && sentence_openers().count(key)) {
      // A common word that opened the sentence no longer does; a name keeps its capital.
      replaced[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(replaced[0])));
    }
    previous_original = key;
    if (!out.empty()) out += ' ';
    out += word.substr(0, begin) + replaced + word.substr(end);
  }
  while (!out.empty() && std::string(",;:-").find(out.back()) != std::string::npos) out.pop_back();
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

std::string pickIvraRememberedLine(const std::string& text, const std::vector<std::string>& lines) {
  auto words = content_words(text);
  if (words.empty()) return "";
  std::string own = lower(collapse(text));
  for (const auto& line : lines) {
    std::string cleaned = collapse(line);
    if (cleaned.empty() || lower(cleaned) == own) continue;
    auto theirs = content_words(cleaned);
    if (std::any_of(theirs.begin(), theirs.end(), [&](const std::string& word) { return words.count(word) > 0; })) {
      return cleaned;
    }
  }
  return "";
}

OfflineReply buildIvraOfflineReply(Services& services, const OfflineReplyInput& input) {
  OfflineReply reply;
  std::string previous;
  bool replied_before = false, notice_given = false;
  // A greeting that opens a thread is not a reply: a reply follows something the person said.
  bool person_spoke = false;
  if (input.messages.is_array()) {
    for (size_t i = 0; i < input.messages.size(); ++i) {
      const Json& message = input.messages[i];
      if (message_role(message) == "user") {
        // The message being answered is the last one; only earlier ones have replies.
        if (i + 1 < input.messages.size()) person_spoke = true;
        continue;
      }
      if (message_role(message) != "assistant") continue;
      if (!message_text(message).empty()) {
        previous = message_text(message);
        if (person_spoke) replied_before = true;
      }
      if (message.is_object() && message.contains("offlineNotice") && message["offlineNotice"].is_boolean() &&
          message["offlineNotice"].get<bool>()) {
        notice_given = true;
      }
    }
  }
  if (!replied_before) {
    reply.text = buildLocalizedIvraUnavailableFallback(services, input.topicKey, input.topicTitle);
    reply.first = true;
    return reply;
  }
  std::vector<std::string> sentences;
  const FeelingWords* feeling = detect(input.text);
  std::string question_list = "ivra.offline.questions.open";
  if (feeling) {
    std::string name = i18n::t(services, std::string("emotions.names.") + feeling->emotion);
    if (name.empty()) name = feeling->emotion;
    Json values = {{"feeling", lower(name)}, {"Feeling", name}};
    sentences.push_back(pick(services, table_list(services, feeling->hard ? "ivra.offline.ack.hard" : "ivra.offline.ack.good"),
                             previous, values));
    question_list = feeling->hard ? "ivra.offline.questions.hard" : "ivra.offline.questions.good";
  } else {
    sentences.push_back(pick(services, table_list(services, "ivra.offline.ack.plain"), previous));
  }
  std::string words = reflectIvraUserWords(input.text);
  if (split_words(words).size() >= 3) {
    sentences.push_back(pick(services, table_list(services, "ivra.offline.reflect"), previous, Json{{"words", words}}));
  }
  std::string remembered = pickIvraRememberedLine(input.text, input.rememberedLines);
  if (!remembered.empty()) {
    if (remembered.size() > 120) {
      size_t cut = remembered.rfind(' ', 117);
      remembered = remembered.substr(0, cut == std::string::npos ? 117 : cut) + "…";
    }
    while (!remembered.empty() && std::string(".!?").find(remembered.back()) != std::string::npos) remembered.pop_back();
    sentences.push_back(pick(services, table_list(services, "ivra.offline.remembered"), previous, Json{{"line", remembered}}));
  }
  if (!notice_given) {
    sentences.push_back(i18n::t(services, "ivra.offline.notice"));
    reply.notice = true;
  }
  sentences.push_back(pick(services, table_list(services, question_list), previous));
  std::string text;
  for (const auto& sentence : sentences) {
    if (sentence.empty()) continue;
    if (!text.empty()) text += ' ';
    text += sentence;
  }
  reply.text = text;
  return reply;
}

IVRA_REGISTER_OPERATIONS(table) {
  // [{text, messages, rememberedLines, topicKey, topicTitle}] -> {text, notice}
  table.add("conversation.buildIvraOfflineReply", [](Services& services, const Json& params) -> Result<Json> {
    Json options = Args(params).object_or_empty(0);
    OfflineReplyInput input;
    input.text = text_field(options, "text");
    input.topicKey = text_field(options, "topicKey");
    input.topicTitle = text_field(options, "topicTitle");
    if (options.contains("messages") && !options["messages"].is_null()) {
      if (!options["messages"].is_array()) return Status::InvalidArgument("messages must be a list");
      input.messages = options["messages"];
    }
    if (options.contains("rememberedLines") && options["rememberedLines"].is_array()) {
      for (const auto& line : options["rememberedLines"]) {
        if (line.is_string()) input.rememberedLines.push_back(line.get<std::string>());
      }
    }
    OfflineReply reply = buildIvraOfflineReply(services, input);
    return Json{{"text", reply.text}, {"notice", reply.notice}};
  });
}

}  // namespace ivra::conversation
