/*
 * Tests the translation layer: key lookup with English fallback over two JSON tables, placeholder
 * interpolation, mapping of locale tags to the supported codes, filtering and ordering of the
 * language list, and reading device languages from environment variables. It also covers the
 * locale and translation-table methods reached through a Core's call interface. Those tests open a
 * Core with an in-memory store through open_core and read replies through result_of. The table
 * tests read the bundled JSON resources directly and check each language table's shape against the
 * English one.
 */
#include "frame/i18n/i18n.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame/store/kv_store.h"
#include "runtime/core.h"
#include "runtime/embedded.h"

namespace ivra {
namespace {

using nlohmann::json;

// Builds a Core with no data folder, a fixed Environment and the given store, so stored settings
// can be seeded in the store before the Core reads them; a failed open is recorded with its status
// message before the value is taken.
std::unique_ptr<Core> open_core(std::unique_ptr<KvStore> store = KvStore::open_in_memory()) {
  CoreOptions options;
  options.data_dir = "";
  options.environment = std::make_unique<Environment>(1'700'000'000'000, 7);
  options.store = std::move(store);
  auto core = Core::open(std::move(options));
  EXPECT_TRUE(core.ok()) << core.status().message();
  return std::move(core).value();
}

// Calls a method synchronously and returns the envelope's result member, or a null json when it
// has none, after recording a failure that shows the method name and the whole envelope.
json result_of(Core& core, const std::string& method, const json& params) {
  json envelope = core.call_and_wait(method, params);
  EXPECT_TRUE(envelope.contains("result")) << method << ": " << envelope.dump();
  return envelope.value("result", json());
}

// French is the language and English the fallback. An empty text, a text equal to its own key and
// a missing-translation marker all count as absent, so English is used when it has a text and the
// empty string otherwise, never the key.
TEST(I18nLookup, FallsBackToEnglishForMissingAndPlaceholderTexts) {
  const json english = {
      {"greeting", "Hello %{name}, you have %{count} new"},
      {"plain", "Plain"},
      {"blank_in_english", "  "},
      {"group", {{"title", "Group title"}, {"list", {"one", "two"}}}},
      {"echo", "Echo"},
  };
  // The four marker entries each state in a different form that a translation is missing; none has
  // an English text, so each case expects the empty string.
  const json french = {
      {"plain", ""},
      {"echo", "echo"},
      {"group", {{"title", "group.title"}}},
      {"blank_in_english", ""},
      {"greeting", "Bonjour %{name}"},
      {"only_here", "Seulement ici"},
      {"marker1", "[missing \"fr.marker1\" translation]"},
      {"marker2", "Translation missing: fr.marker2"},
      {"marker3", "  missing translation for marker3"},
      {"marker4", "fr.marker4 is missing"},
  };
  struct Case {
    std::string key;
    json options;
    json expected;
  };
  // The greeting case keeps the French text although English has more placeholders, so a present
  // translation wins outright. With returnObjects the French group object comes back as it stands,
  // its title still equal to its own key, so the fallback rules apply only to single texts.
  const std::vector<Case> cases = {
      {"plain", json::object(), "Plain"},                        // empty text in the language
      {"echo", json::object(), "Echo"},                          // text equal to its own key
      {"group.title", json::object(), "Group title"},            // the same, one level down
      {"blank_in_english", json::object(), ""},                  // blank in both: nothing, never the key
      {"marker1", json::object(), ""},                           // a marker with no English text
      {"marker2", json::object(), ""},
      {"marker3", json::object(), ""},
      {"marker4", json::object(), ""},
      {"absent.key", json::object(), ""},                        // missing everywhere
      {"only_here", json::object(), "Seulement ici"},
      {"greeting", {{"name", "Ana"}}, "Bonjour Ana"},
      {"group.list", json::object(), ""},                        // a list without returnObjects
      {"group.list", {{"returnObjects", true}}, json({"one", "two"})},
      {"group", {{"returnObjects", true}}, json({{"title", "group.title"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i18n::lookup_in(french, english, c.key, c.options), c.expected) << c.key;
  }
  // English marker text at the same path is used when the language's text is a marker.
  const json english_with_marker = {{"marker2", "Real text"}};
  EXPECT_EQ(i18n::lookup_in(french, english_with_marker, "marker2"), "Real text");
}

// interpolate replaces each %{name} with the option of that name, printing numbers in their json
// form such as 3 or 6.5; a name with no option and an unclosed %{ are left as written.
TEST(I18nLookup, InterpolatesNamedPlaceholders) {
  struct Case {
    std::string text;
    json options;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Hey %{name}, %{text}", {{"name", "Sam"}, {"text", "hi"}}, "Hey Sam, hi"},
      {"%{count} of %{count}", {{"count", 3}}, "3 of 3"},
      {"%{value} left", {{"value", 6.5}}, "6.5 left"},
      {"Keep %{unknown} as written", {{"name", "x"}}, "Keep %{unknown} as written"},
      {"Nested %{a}", {{"a", "%{b}"}, {"b", "no"}}, "Nested %{b}"},  // values are not re-expanded
      {"Broken %{open", {{"open", "x"}}, "Broken %{open"},
  };
  for (const auto& c : cases) EXPECT_EQ(i18n::interpolate(c.text, c.options), c.expected) << c.text;
}

// Only the primary subtag is matched, whatever the separator or case: pt-BR gives pt, fr_CA gives
// fr, FR gives fr. A subtag outside the list gives en, so zz-ZZ, the empty tag and nb-NO all give
// en even though no itself is supported.
TEST(I18nLocale, ToSupportedLocaleMapsTagsToTheThirtyTwoCodes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pt-BR", "pt"}, {"zz-ZZ", "en"}, {"fr_CA", "fr"}, {"FR", "fr"}, {"zh-Hant-TW", "zh"},
      {"", "en"},      {"no", "no"},    {"nb-NO", "en"}, {"ig", "ig"}, {"es-419", "es"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(i18n::toSupportedLocale(input), expected) << input;
  // The option list holds exactly thirty-two languages, and getEnglishName returns the empty
  // string for a code outside it.
  EXPECT_EQ(i18n::LANG_OPTIONS().size(), 32u);
  EXPECT_EQ(i18n::getEnglishName("hy"), "Armenian");
  EXPECT_EQ(i18n::getEnglishName("xx"), "");
}

TEST(I18nLocale, LanguagesSortedFiltersAndPutsTheCurrentFirst) {
  // Reduces the returned options to their codes so whole orderings can be compared.
  auto codes = [](const std::string& current, const std::string& query) {
    std::vector<std::string> out;
    for (const auto& option : i18n::getLanguagesSorted(current, query)) out.push_back(option.code);
    return out;
  };
  struct Case {
    std::string current, query;
    std::vector<std::string> expected;
  };
  // The query is trimmed, case folded and matched as a substring of either the English name or the
  // native label, so an matches German, Spanish and the French label. With de current, German
  // comes first and the rest follow the list's fixed order, not the alphabet.
  const std::vector<Case> cases = {
      {"en", "ko", {"ko"}},
      {"en", "  KOREAN ", {"ko"}},
      {"en", "español", {"es"}},               // the label, case folded with Unicode rules
      {"en", "ČEŠTINA", {"cs"}},
      {"de", "an", {"de", "es", "fr", "ja", "ko", "it", "nl", "ru", "da", "no", "ro", "hu", "uk", "hr", "hy", "lg"}},
      {"en", "no match at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(codes(c.current, c.query), c.expected) << c.query;

  // An upper-case current code is still matched: sv comes first, then the other thirty-one in the
  // list's order, which starts with en and es and ends with ig.
  auto all = codes("SV", "");
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all[0], "sv");
  EXPECT_EQ(all[1], "en");
  EXPECT_EQ(all[2], "es");
  EXPECT_EQ(all.back(), "ig");
}

// Colon-separated LANGUAGE entries come before LANG. The codeset and any @modifier are dropped,
// underscores become hyphens, the C and POSIX locales are skipped, and a tag found in two
// variables is listed once. With no variables the list is empty.
TEST(I18nLocale, DeviceLanguagesFollowEnvironmentPrecedence) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}},
      {{{"LANGUAGE", "fr_CA:fr:en"}, {"LANG", "de_DE.UTF-8"}}, {"fr-CA", "fr", "en", "de-DE"}},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "sr_RS@latin"}, {"LANG", "POSIX"}}, {"sr-RS"}},
      {{{"LC_ALL", "es_ES.UTF-8"}, {"LANG", "es_ES.UTF-8"}}, {"es-ES"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    // Adapts the case's map to the optional-returning lookup that device_languages takes, so the
    // real process environment is never read.
    auto lookup = [&](const char* name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    EXPECT_EQ(i18n::device_languages(lookup), c.expected);
  }
}

// A stored fr_CA is read as fr at start. Setting FR-fr maps to the same code, so no event fires
// and the stored tag is not rewritten. Setting de-AT stores the mapped code de, fires one event
// carrying it, and makes resolveGPTLanguage answer de.
TEST(I18nLocale, StoredChoiceIsRestoredAndSettingTheSameCodeDoesNothing) {
  auto store = KvStore::open_in_memory();
  ASSERT_TRUE(store->setItem("selected_language", "fr_CA").ok());
  auto core = open_core(std::move(store));
  std::vector<json> events;
  // Events are checked right after each call, so they are expected to be delivered before
  // call_and_wait returns.
  core->set_event_listener([&](const std::string& type, const json& data) {
    if (type == "frame.localeChanged") events.push_back(data);
  });

  EXPECT_EQ(result_of(*core, "frame.getLocale", json::array()), "fr");
  EXPECT_EQ(result_of(*core, "frame.setLocale", json::array({"FR-fr"})), "fr");
  EXPECT_TRUE(events.empty());
  // Nothing was written: the stored value is still the original tag.
  EXPECT_EQ(result_of(*core, "store.getItem", json::array({"selected_language"})), "fr_CA");

  EXPECT_EQ(result_of(*core, "frame.setLocale", json::array({"de-AT"})), "de");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json({{"locale", "de"}}));
  EXPECT_EQ(result_of(*core, "store.getItem", json::array({"selected_language"})), "de");
  EXPECT_EQ(result_of(*core, "frame.resolveGPTLanguage", json::array({"any text"})), "de");
  // German has no entries yet, so a text comes from English.
  EXPECT_EQ(result_of(*core, "frame.t", json::array({"ivra.navigation.tabs.chat"})), "Chat");
}

// A fresh Core reports the force flag as true and has stored it as "1"; setting it to false leaves
// the stored "1" in place. saveLanguage keeps even an unsupported tag verbatim.
TEST(I18nLocale, ReplyLanguageFlagIsAlwaysOn) {
  auto core = open_core();
  EXPECT_EQ(result_of(*core, "frame.getGPTForceUILanguage", json::array()), true);
  EXPECT_EQ(result_of(*core, "store.getItem", json::array({"gpt_force_ui_language"})), "1");
  // The result of this call is ignored; only the stored value afterwards is checked.
  result_of(*core, "frame.setGPTForceUILanguage", json::array({false}));
  EXPECT_EQ(result_of(*core, "store.getItem", json::array({"gpt_force_ui_language"})), "1");
  result_of(*core, "frame.saveLanguage", json::array({"xx-YY"}));
  EXPECT_EQ(result_of(*core, "frame.getSavedLanguage", json::array()), "xx-YY");
  // An unsupported stored tag falls through to the current locale.
  EXPECT_EQ(result_of(*core, "frame.resolveGPTLanguage", json::array()),
            result_of(*core, "frame.getLocale", json::array()));
}

// English must be byte-identical to its own two-space dump followed by a newline. Every string
// leaf is then scanned for the double-brace placeholder style, since interpolation only
// understands %{name}. Each table in LANG_OPTIONS must parse to an object whose keys all exist in
// English at the same level.
TEST(I18nTables, EnglishIsSortedAndOtherTablesOnlyUseItsKeys) {
  auto english_text = resources::read("/i18n/en.json");
  ASSERT_TRUE(english_text.has_value());
  // With exceptions turned off, bad JSON parses to a discarded value that is_object rejects, so a
  // malformed file fails the assertion instead of throwing.
  json english = json::parse(*english_text, nullptr, false);
  ASSERT_TRUE(english.is_object());
  // The committed form: sorted keys, two-space indentation, newline at the end.
  EXPECT_EQ(*english_text, english.dump(2) + "\n");

  std::function<void(const json&, const std::string&, std::vector<std::string>&)> texts;
  // Flattens a tree into path=text entries, joining object keys with dots and array positions in
  // brackets, and skips numbers, booleans and nulls; {"a":{"b":["x"]}} yields a.b[0]=x.
  texts = [&](const json& node, const std::string& path, std::vector<std::string>& out) {
    if (node.is_object()) {
      for (auto it = node.begin(); it != node.end(); ++it) texts(*it, path.empty() ? it.key() : path + "." + it.key(), out);
    } else if (node.is_array()) {
      for (size_t i = 0; i < node.size(); ++i) texts(node[i], path + "[" + std::to_string(i) + "]", out);
    } else if (node.is_string()) {
      out.push_back(path + "=" + node.get<std::string>());
    }
  };
  std::vector<std::string> all;
  texts(english, "", all);
  for (const auto& entry : all) {
    EXPECT_EQ(entry.find("{{"), std::string::npos) << "placeholder style: " << entry;
  }

  std::function<void(const json&, const json&, const std::string&, const std::string&)> subset;
  // Each key of the language table must exist in the English node at the same level, and a nested
  // object must match an English object and is checked recursively. A string where English has an
  // object is not checked, and an ASSERT failure returns only from the current recursion step, so
  // sibling keys are still visited.
  subset = [&](const json& table, const json& reference, const std::string& path, const std::string& code) {
    for (auto it = table.begin(); it != table.end(); ++it) {
      std::string key = path.empty() ? it.key() : path + "." + it.key();
      auto found = reference.find(it.key());
      ASSERT_NE(found, reference.end()) << code << ": " << key << " is not an English key";
      if (it->is_object()) {
        ASSERT_TRUE(found->is_object()) << code << ": " << key << " has another shape";
        subset(*it, *found, key, code);
      }
    }
  };
  for (const auto& option : i18n::LANG_OPTIONS()) {
    auto text = resources::read("/i18n/" + option.code + ".json");
    ASSERT_TRUE(text.has_value()) << option.code;
    json table = json::parse(*text, nullptr, false);
    ASSERT_TRUE(table.is_object()) << option.code;
    subset(table, english, "", option.code);
  }
}

// The merged sw table equals the English one, so every English entry is present when a language
// has no texts of its own. With returnObjects, frame.t returns the whole topic list of 24 entries,
// and getTranslationObject returns the options object given when the group does not exist.
TEST(I18nTables, MergedTableFillsEveryEnglishEntry) {
  auto core = open_core();
  json english = result_of(*core, "frame.getTranslationTable", json::array({"en"}));
  json swahili = result_of(*core, "frame.getTranslationTable", json::array({"sw"}));
  EXPECT_EQ(english, swahili);
  EXPECT_EQ(english["ivra"]["navigation"]["tabs"]["checkIns"], "Check-ins");
  json topics = result_of(*core, "frame.t", json::array({"ivra.chatTopics", {{"returnObjects", true}}}));
  ASSERT_TRUE(topics.is_array());
  EXPECT_EQ(topics.size(), 24u);
  EXPECT_EQ(topics[0]["key"], "mood");
  EXPECT_EQ(result_of(*core, "frame.getTranslationObject", json::array({"no.such.group", {{"x", 1}}})),
            json({{"x", 1}}));
}

}  // namespace
}  // namespace ivra
