// Ivra's own replies when no model answers: no generator is chosen, or the only one is off the
// machine and the person has not allowed it. The first reply of a thread is the topic's fallback
// sentence; later replies acknowledge what the person said (the feeling they named, a short
// reflection of their own words), bring back a remembered line when one shares their words, and
// end with one open question. No sentence is said twice in a row in a thread, and once per thread
// the reply says that replies are simpler offline and where to connect a model. Every sentence
// comes from the text table ("ivra.offline").
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
}

namespace ivra::conversation {

using Json = nlohmann::json;

struct OfflineReplyInput {
  std::string text;                        // what the person just sent
  Json messages = Json::array();           // the thread, the new message included
  std::vector<std::string> rememberedLines;  // memory lines offered for this turn, best first
  std::string topicKey;
  std::string topicTitle;
};

struct OfflineReply {
  std::string text;
  bool notice = false;  // this reply carries the once-per-thread offline note
  bool first = false;   // the thread's first reply: the topic's fallback sentence
};

// The feeling a text names, as an emotion name of the emotion toolkit ("Anxiety", "Loneliness"
// ...), "" when none. The earliest mention wins.
std::string detectIvraOfflineFeeling(const std::string& text);
// The person's first sentence turned toward them ("I am" -> "you are", "my" -> "your" ...),
// at most 14 words, without closing punctuation; "" for a text with no words.
std::string reflectIvraUserWords(const std::string& text);
// The first remembered line that shares a word of five or more letters with the text (other than
// the common ones), not the text itself; "" when none fits.
std::string pickIvraRememberedLine(const std::string& text, const std::vector<std::string>& lines);

OfflineReply buildIvraOfflineReply(Services& services, const OfflineReplyInput& input);

}  // namespace ivra::conversation
