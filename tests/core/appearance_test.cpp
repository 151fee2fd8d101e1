/*
 * Checks the appearance layer in two ways. The pure helpers (palette building, contrast, colour
 * mixing, mode choice and text scaling) are called directly. The stored preferences are driven
 * through a Core opened on an in-memory store with a clock set to a chosen time, calling frame.*
 * and store.* methods by name. Raw values are planted with store.setItem and read back the same
 * way, so the getters' normalising, write-back and deletion show in the store itself. result_of
 * unwraps each reply envelope and fails the test when no result comes back.
 */
#include "frame/appearance/appearance.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "frame/store/kv_store.h"
#include "runtime/core.h"

namespace ivra {
namespace {

using nlohmann::json;

// The epoch milliseconds of a local wall-clock time on 2025-03-12.
int64_t local_ms(int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  // tm_mon counts from zero, so 2 is the third month.
  tm.tm_mon = 2;
  tm.tm_mday = 12;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // -1 lets mktime decide whether daylight saving applies, so the hour given is the hour the local
  // clock shows.
  tm.tm_isdst = -1;
  // mktime yields seconds since the epoch, hence the factor of 1000.
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

// Opens a Core with no data folder, an environment built from now_ms, and the given store, which
// defaults to a fresh in-memory one; a failed open is reported by EXPECT_TRUE before value() is
// taken.
std::unique_ptr<Core> open_core(int64_t now_ms, std::unique_ptr<KvStore> store = KvStore::open_in_memory()) {
  CoreOptions options;
  options.data_dir = "";
  options.environment = std::make_unique<Environment>(now_ms, 3);
  options.store = std::move(store);
  auto core = Core::open(std::move(options));
  EXPECT_TRUE(core.ok()) << core.status().message();
  return std::move(core).value();
}

// A reply without a result key fails the test with the whole envelope printed and yields a null
// json, so the checks that follow fail on the value rather than throwing.
json result_of(Core& core, const std::string& method, const json& params) {
  json envelope = core.call_and_wait(method, params);
  EXPECT_TRUE(envelope.contains("result")) << method << ": " << envelope.dump();
  return envelope.value("result", json());
}

TEST(AppearancePalette, PresetsInBothModes) {
  struct Case {
    std::string preset;
    bool dark;
    std::string field;
    json expected;
  };
  // json expected lets strings, booleans and the gradient array share one table.
  const std::vector<Case> cases = {
      {"blue", false, "pageBg", "#F6F8FF"},
      // The preset's #6C86FF reads at only 3.2:1 on the light surfaces; it is darkened until it reads.
      {"blue", false, "brandForMode", "#566BCC"},
      {"blue", false, "border", "#EBEBEB"},
      {"blue", false, "cardBgOverlay", "#FFFFFFE0"},
      {"blue", false, "chipText", "#4B5563"},
      {"blue", false, "pureBlackEnabled", false},
      {"blue", true, "brandForMode", "#91A4FF"},
      {"blue", true, "chipBg", "#121314"},
      {"blue", true, "chipSelectedBg", "#91A4FF"},
      {"blue", true, "cardBgOverlay", "#050607C7"},
      {"blue", true, "chipText", "#E6EDF7"},
      {"blue", true, "pureBlackEnabled", true},
      {"teal", false, "pageBg", "#F1FBFA"},
      {"teal", false, "gradient", json({"#14B8A6", "#06B6D4"})},
      {"white", false, "pageBg", "#FFFFFF"},
      {"white", false, "chipBg", "#F1F5F9"},
      {"white", false, "chipText", "#111315"},
      {"white", false, "divider", "#E5E7EB"},
      {"white", true, "pageBg", "#000000"},  // the white overrides are light-only
      {"no-such-preset", false, "name", "blue"},
  };
  for (const auto& c : cases) {
    // An unknown preset name builds the blue theme, which the last case sees through the name
    // field.
    json theme = appearance::buildAppTheme(c.preset, c.dark);
    EXPECT_EQ(theme[c.field], c.expected) << c.preset << (c.dark ? " dark " : " light ") << c.field;
  }
}

// Every text colour reads at 4.5:1 on every surface, and the text on a brand fill reads on it, for
// every preset in both modes; colours that already read are left as the preset gives them.
TEST(AppearancePalette, EveryTextReadsOnEverySurface) {
  // THEME_ORDER lists every preset, so a new preset is checked here without editing the test; five
  // surfaces times five text colours are tried in each mode.
  for (const auto& name : appearance::THEME_ORDER()) {
    for (bool dark : {false, true}) {
      json theme = appearance::buildAppTheme(name, dark);
      for (const char* surface : {"pageBg", "cardBg", "cardBgElevated", "cardBgMuted", "chipBg"}) {
        for (const char* text : {"textPrimary", "textSecondary", "textMuted", "chipText", "brandForMode"}) {
          EXPECT_GE(appearance::contrast_ratio(theme[text].get<std::string>(), theme[surface].get<std::string>()), 4.5)
              << name << (dark ? " dark " : " light ") << text << " on " << surface;
        }
      }
      // Text drawn on a brand fill is checked against brandForMode, the same colour the selected
      // chip uses, as the equality below pins.
      EXPECT_GE(appearance::contrast_ratio(theme["textOnBrand"].get<std::string>(), theme["brandForMode"].get<std::string>()), 4.5)
          << name << (dark ? " dark" : " light");
      EXPECT_EQ(theme["chipSelectedBg"], theme["brandForMode"]);
    }
  }
  json dark = appearance::buildAppTheme("blue", true);
  EXPECT_EQ(dark["textPrimary"], "#E6EDF7");
  EXPECT_EQ(dark["textMuted"], "#7E8794");
  // White on black gives the top ratio of 21. #777777 on white lands at about 4.48, just under the
  // 4.5 bar, so a grey that looks close still fails the check above.
  EXPECT_NEAR(appearance::contrast_ratio("#FFFFFF", "#000000"), 21.0, 1e-9);
  EXPECT_NEAR(appearance::contrast_ratio("#777777", "#FFFFFF"), 4.48, 0.01);
}

TEST(AppearancePalette, ColourHelpersRoundHalfUpAndClamp) {
  EXPECT_EQ(appearance::mix("#050505", "#1E2023", 0.5), "#121314");  // 17.5 -> 18
  // Weights outside 0 to 1 are clamped: 2.0 gives the second colour whole and -1.0 the first.
  EXPECT_EQ(appearance::mix("#000000", "#FFFFFF", 2.0), "#FFFFFF");
  EXPECT_EQ(appearance::mix("#102030", "#FFFFFF", -1.0), "#102030");
  EXPECT_EQ(appearance::alpha("#abcdef", 0.5), "#ABCDEF80");           // 127.5 -> 128
  // Five digits, or a digit that is not hex, both parse to nothing.
  EXPECT_FALSE(appearance::parse_hex("#12345").has_value());
  EXPECT_FALSE(appearance::parse_hex("#GG0000").has_value());
}

TEST(AppearanceMode, AutoIsDarkFromEightInTheEveningToSevenInTheMorning) {
  struct Case {
    int hour, minute;
    bool dark;
  };
  // The cases sit on each side of both edges: 19:59 is light and 20:00 dark, 6:59 is dark and 7:00
  // light. Dark therefore runs from 20:00 inclusive to 07:00 exclusive.
  const std::vector<Case> cases = {{19, 59, false}, {20, 0, true}, {6, 59, true}, {7, 0, false}, {0, 0, true}, {12, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(appearance::is_dark("auto", local_ms(c.hour, c.minute)), c.dark) << c.hour << ":" << c.minute;
    // The fixed modes ignore the time of day.
    EXPECT_FALSE(appearance::is_dark("light", local_ms(c.hour, c.minute)));
    EXPECT_TRUE(appearance::is_dark("dark", local_ms(c.hour, c.minute)));
  }
  // The Core's clock is set to 20:00, so getThemeMode reports auto and resolves it to dark.
  auto core = open_core(local_ms(20, 0));
  EXPECT_EQ(result_of(*core, "frame.getThemeMode", json::array()), json({{"themeMode", "auto"}, {"isDarkMode", true}}));
}

TEST(AppearanceMode, ReadsTheOlderKeyOnlyWithoutAValidMode) {
  struct Case {
    std::optional<std::string> theme_mode, dark_mode;
    std::string expected;
  };
  // themeMode wins when it holds a known mode. An unknown one such as sepia is treated as absent,
  // and then darkMode "true" or "false" decides. Any other darkMode value, or none, gives auto.
  const std::vector<Case> cases = {
      {std::nullopt, "true", "dark"},  {std::nullopt, "false", "light"}, {"sepia", "true", "dark"},
      {"light", "true", "light"},      {std::nullopt, std::nullopt, "auto"}, {std::nullopt, "yes", "auto"},
  };
  for (const auto& c : cases) {
    auto store = KvStore::open_in_memory();
    if (c.theme_mode) {
      ASSERT_TRUE(store->setItem("themeMode", *c.theme_mode).ok());
    }
    if (c.dark_mode) {
      ASSERT_TRUE(store->setItem("darkMode", *c.dark_mode).ok());
    }
    EXPECT_EQ(appearance::read_theme_mode(*store), c.expected);
  }
  auto core = open_core(local_ms(12, 0));
  // With darkMode stored, toggleDarkMode(false) returns light and deletes the older key, so from
  // then on only themeMode carries the mode.
  result_of(*core, "store.setItem", json::array({"darkMode", "true"}));
  EXPECT_EQ(result_of(*core, "frame.toggleDarkMode", json::array({false})), "light");
  EXPECT_EQ(result_of(*core, "store.getItem", json::array({"darkMode"})), nullptr);
  // Capitalised DARK is not taken as a mode: the call returns the stored light, and themeMode
  // stays light.
  EXPECT_EQ(result_of(*core, "frame.setThemeMode", json::array({"DARK"})), "light");
  EXPECT_EQ(result_of(*core, "store.getItem", json::array({"themeMode"})), "light");
}

TEST(AppearancePreferences, UnknownValuesAreNormalisedOnRead) {
  auto core = open_core(local_ms(12, 0));
  // Each preference is planted raw through store.setItem, which skips the setters' checks, and
  // then read through its frame getter.
  result_of(*core, "store.setItem", json::array({"theme.color", "magenta"}));
  EXPECT_EQ(result_of(*core, "frame.getThemeName", json::array()), "blue");
  // The unknown theme name is written back as blue after the read. The unknown celebration style
  // below is removed from the store instead, so it reads as null.
  EXPECT_EQ(result_of(*core, "store.getItem", json::array({"theme.color"})), "blue");  // written back
  EXPECT_EQ(result_of(*core, "frame.setThemeName", json::array({"teal"})), "teal");
  EXPECT_EQ(result_of(*core, "frame.getThemeName", json::array()), "teal");

  result_of(*core, "store.setItem", json::array({"ui.text.size.v1", "huge"}));
  EXPECT_EQ(result_of(*core, "frame.getTextSize", json::array()), json({{"size", "normal"}, {"scale", 1}}));
  // xlarge scales text by 1.24; the normal size scales by 1.
  EXPECT_EQ(result_of(*core, "frame.setTextSize", json::array({"xlarge"})), json({{"size", "xlarge"}, {"scale", 1.24}}));

  result_of(*core, "store.setItem", json::array({"ui.celebration.style.v1", "fireworks"}));
  EXPECT_EQ(result_of(*core, "frame.getCelebrationStyle", json::array())["style"], "confetti");
  EXPECT_EQ(result_of(*core, "store.getItem", json::array({"ui.celebration.style.v1"})), nullptr);
  EXPECT_EQ(result_of(*core, "frame.setCelebrationStyle", json::array({"balloons"})), "balloons");
  EXPECT_EQ(result_of(*core, "frame.getCelebrationStyle", json::array())["style"], "balloons");

  result_of(*core, "store.setItem", json::array({"ui.journal.font.v1", "serif"}));
  // serif is not a known journal font, so system is returned.
  EXPECT_EQ(result_of(*core, "frame.getJournalFont", json::array()), "system");
}

TEST(AppearanceTextSize, StylesAreScaledOnceAndIconsNever) {
  // large is 1.12, as the traced numbers show: 14 × 1.12 = 15.68 rounds to 16, and 20 × 1.12 =
  // 22.4 rounds to 22.
  const double large = *appearance::text_scale_of("large");
  json text = appearance::scale_text_style({{"fontSize", 14}, {"lineHeight", 20}}, large);
  EXPECT_EQ(text["fontSize"], 16);    // 15.68
  EXPECT_EQ(text["lineHeight"], 22);  // 22.4
  // The scaled style carries a mark, so scaling it again returns it unchanged rather than
  // compounding to 1.12 squared.
  EXPECT_EQ(appearance::scale_text_style(text, large), text);  // already marked
  // A style whose font family is in the icon list keeps its size.
  json icon = appearance::scale_text_style({{"fontSize", 20}, {"fontFamily", "Feather"}}, large, {"Feather"});
  EXPECT_EQ(icon["fontSize"], 20);
  EXPECT_EQ(appearance::base_text_style(0.92), json({{"fontSize", 15}, {"lineHeight", 21}}));
  // 14.5 comes back as 15.
  EXPECT_EQ(appearance::scaleFont(14.5), 15);
  EXPECT_EQ(appearance::lockup("launch", true, large, "", false)["titleStyle"]["fontSize"], 36);  // 32 × 1.12
  // The compact lockup with the last flag set returns its title in upper case.
  EXPECT_EQ(appearance::lockup("compact", false, 1, "", true)["title"], "BREVANTA JOURNAL");
}

TEST(AppearanceWidget, RecordIsWrittenOnlyWhenItChanges) {
  auto core = open_core(local_ms(12, 0));
  // The first write returns true and stores the record under widget.theme.v1 as a JSON string. A
  // second call with nothing changed returns false, so the record is not rewritten.
  EXPECT_EQ(result_of(*core, "frame.writeWidgetTheme", json::array()), true);
  json record = json::parse(result_of(*core, "store.getItem", json::array({"widget.theme.v1"})).get<std::string>());
  EXPECT_EQ(record["themeName"], "blue");
  EXPECT_EQ(record["appearance"], "light");
  // brandColor is the light blue theme's brandForMode from the palette table, not the raw preset
  // colour.
  EXPECT_EQ(record["brandColor"], "#566BCC");
  EXPECT_TRUE(record["updatedAt"].is_string());
  EXPECT_EQ(result_of(*core, "frame.writeWidgetTheme", json::array()), false);

  // setThemeMode alone refreshes the record: no writeWidgetTheme call comes between, yet
  // appearance and brandColor follow dark.
  result_of(*core, "frame.setThemeMode", json::array({"dark"}));
  record = json::parse(result_of(*core, "store.getItem", json::array({"widget.theme.v1"})).get<std::string>());
  EXPECT_EQ(record["appearance"], "dark");
  EXPECT_EQ(record["brandColor"], "#91A4FF");
}

}  // namespace
}  // namespace ivra
