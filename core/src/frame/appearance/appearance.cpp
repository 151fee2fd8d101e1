/*
 * Turns stored appearance preferences into JSON for the page: each reader normalises its key, and
 * each setter stores a normalised value and returns it. Colour helpers parse and emit "#RRGGBB",
 * blend channels linearly and compute contrast ratios. buildAppTheme uses these helpers to derive
 * a palette from a preset, then make_readable moves text colours until they reach 4.5:1 on every
 * surface. appearance_state reads mode, preset and text size, decides darkness from the clock,
 * refreshes the widget record and returns everything together.
 */
#include "frame/appearance/appearance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "frame/i18n/i18n.h"
#include "frame/store/key_catalogue.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"
#include "runtime/text.h"

namespace ivra::appearance {

namespace {

using nlohmann::json;

// Returns the value of one hex digit in either case, or -1 so the caller can reject the pair.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unparseable text becomes black (all channels 0) instead of an error, so mix, alpha and
// contrast_ratio never fail on bad input.
Rgb must_parse(std::string_view text) { return parse_hex(text).value_or(Rgb{}); }

// Rounds first and then clamps, so 255.6 becomes 255 and -3 becomes 0.
int clamp_channel(double value) {
  return static_cast<int>(std::clamp(text::round_half_up(value), 0.0, 255.0));
}

// Clamping first keeps the output at two digits, which fits the three-byte buffer together with
// its terminator.
std::string two_hex(int value) {
  char buffer[3];
  std::snprintf(buffer, sizeof buffer, "%02X", std::clamp(value, 0, 255));
  return buffer;
}

// The flag is only ever set to true and never cleared, so callers start it at false. An absent key
// and a failed read both return none; only the flag tells them apart.
std::optional<std::string> read_key(KvStore& store, std::string_view key, bool* failed = nullptr) {
  auto value = store.getItem(std::string(key));
  if (!value.ok()) {
    if (failed) *failed = true;
    return std::nullopt;
  }
  return value.value();
}

// For a negative time with a fraction, the seconds are floored and the milliseconds made positive.
// For example, -1500 ms gives second -2 and 500 ms, that is 1969-12-31T23:59:58.500Z.
std::string iso8601_utc(int64_t epoch_ms) {
  std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  if (epoch_ms < 0 && epoch_ms % 1000 != 0) --seconds;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  int millis = static_cast<int>(((epoch_ms % 1000) + 1000) % 1000);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return buffer;
}

// Per-run memory of the widget record written last, which write_widget_theme compares against to
// skip identical writes.
struct WidgetState {
  std::string last_written;  // the record without its time
};

}  // namespace

// ---- Colours -------------------------------------------------------------------------------

std::optional<Rgb> parse_hex(std::string_view text) {
  // The leading # is optional, but exactly six hex digits must follow it, so "#FFF" and
  // "#FFFFFF80" are rejected.
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  int channels[3];
  for (int i = 0; i < 3; ++i) {
    int high = hex_digit(text[2 * i]);
    int low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example, "6C" gives 6 × 16 + 12 = 108.
    channels[i] = high * 16 + low;
  }
  return Rgb{channels[0], channels[1], channels[2]};
}

std::string to_hex(Rgb colour) { return "#" + two_hex(colour.r) + two_hex(colour.g) + two_hex(colour.b); }

std::string mix(std::string_view a, std::string_view b, double t) {
  // With t = 0.25, black toward white gives 0.75 × 0 + 0.25 × 255 = 63.75 per channel, rounded to
  // 64, which is "#404040".
  t = std::clamp(t, 0.0, 1.0);
  Rgb from = must_parse(a);
  Rgb to = must_parse(b);
  auto blend = [t](int x, int y) { return clamp_channel(x * (1 - t) + y * t); };
  return to_hex({blend(from.r, to.r), blend(from.g, to.g), blend(from.b, to.b)});
}

std::string lighten(std::string_view colour, double t) { return mix(colour, "#FFFFFF", t); }
std::string darken(std::string_view colour, double t) { return mix(colour, "#000000", t); }

std::string alpha(std::string_view colour, double opacity) {
  // The colour is normalised through parse and to_hex first. Opacity 0.78 gives 198.9, rounded to
  // 199 and appended as "C7"; an opacity outside 0..1 is clamped by clamp_channel.
  return to_hex(must_parse(colour)) + two_hex(clamp_channel(255 * opacity));
}

double contrast_ratio(std::string_view a, std::string_view b) {
  auto luminance = [](Rgb colour) {
    auto channel = [](int value) {
      double c = value / 255.0;
      // Each channel is taken to 0..1 and linearised: small values are divided by 12.92, and
      // larger ones go through the 2.4 power curve.
      return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.r) + 0.7152 * channel(colour.g) + 0.0722 * channel(colour.b);
  };
  double la = luminance(must_parse(a));
  double lb = luminance(must_parse(b));
  // Putting the larger luminance on top makes the result independent of argument order; white
  // against black gives (1 + 0.05) / (0 + 0.05) = 21.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

constexpr double kReadableContrast = 4.5;

// The colour moved toward `toward` (black on light surfaces, white on dark ones) in small steps
// until it reads at 4.5:1 on every one of `surfaces`; a colour that already does is kept as it is.
std::string readable_on(const std::string& colour, const std::vector<std::string>& surfaces, const char* toward) {
  // Tries 51 candidates, from the unchanged colour at step 0 to the target itself at step 50, each
  // 2% further along; the first one that passes on all surfaces is returned.
  for (int step = 0; step <= 50; ++step) {
    std::string candidate = mix(colour, toward, step / 50.0);
    bool reads = true;
    for (const auto& surface : surfaces) reads = reads && contrast_ratio(candidate, surface) >= kReadableContrast;
    if (reads) return candidate;
  }
  // Reached only when even the full target fails on some surface; the target is then returned as
  // it is.
  return toward;
}

// Every text colour of the palette reads at 4.5:1 on every surface it is drawn on, and the text
// on a brand-coloured fill reads on that fill. The preset colours are changed only as far as that
// needs.
void make_readable(json& theme, bool dark) {
  std::vector<std::string> surfaces;
  // Each of these fields must already hold a string, because get<std::string> throws otherwise;
  // every branch of buildAppTheme sets them all.
  for (const char* field : {"pageBg", "cardBg", "cardBgElevated", "cardBgMuted", "chipBg"}) {
    surfaces.push_back(theme[field].get<std::string>());
  }
  const char* toward = dark ? "#FFFFFF" : "#000000";
  // brandForMode is adjusted here before it is read below, so the choice of text on the brand fill
  // sees the adjusted colour.
  for (const char* field : {"textPrimary", "textSecondary", "textMuted", "chipText", "brandForMode"}) {
    theme[field] = readable_on(theme[field].get<std::string>(), surfaces, toward);
  }
  std::string fill = theme["brandForMode"].get<std::string>();
  // White is used on the fill when it reaches 4.5:1, otherwise the dark text colour; both on-brand
  // fields receive the same result.
  std::string on_fill = contrast_ratio("#FFFFFF", fill) >= kReadableContrast ? "#FFFFFF" : "#111315";
  theme["textOnBrand"] = on_fill;
  theme["chipSelectedText"] = on_fill;
}

}  // namespace

// ---- Presets and palette -------------------------------------------------------------------

const std::vector<ThemePreset>& THEME_PRESETS() {
  // Built once on first use. This order is the order THEME_ORDER and appearance_state report.
  static const std::vector<ThemePreset> presets = {
      {"white", "#6C86FF", "#FFFFFF", "#5271FF"},  {"blue", "#6C86FF", "#6C86FF", "#5271FF"},
      {"indigo", "#6366F1", "#6366F1", "#8B5CF6"}, {"purple", "#9C6CFF", "#9C6CFF", "#7C3AED"},
      {"teal", "#14B8A6", "#14B8A6", "#06B6D4"},   {"green", "#22C55E", "#22C55E", "#4CD964"},
      {"amber", "#F59E0B", "#F59E0B", "#FBBF24"},  {"orange", "#F97316", "#F97316", "#FB923C"},
      {"pink", "#F472B6", "#F472B6", "#EC4899"},   {"rose", "#F43F5E", "#F43F5E", "#FB7185"},
  };
  return presets;
}

std::vector<std::string> THEME_ORDER() {
  std::vector<std::string> order;
  for (const auto& preset : THEME_PRESETS()) order.push_back(preset.name);
  return order;
}

// Matches names exactly and case-sensitively, and returns a pointer into the static list, so the
// pointer stays valid for the whole run.
const ThemePreset* find_preset(std::string_view name) {
  for (const auto& preset : THEME_PRESETS()) {
    if (preset.name == name) return &preset;
  }
  return nullptr;
}

json buildAppTheme(std::string_view preset_name, bool dark) {
  const ThemePreset* preset = find_preset(preset_name);
  // DEFAULT_THEME is "blue", which is in the preset list, so the pointer is non-null after this
  // fallback.
  if (!preset) preset = find_preset(DEFAULT_THEME);
  const std::string& p = preset->primary;

  json theme;
  theme["name"] = preset->name;
  theme["brand"] = p;
  theme["gradient"] = json::array({preset->gradient_from, preset->gradient_to});
  theme["chipSelectedText"] = "#FFFFFF";
  theme["textOnBrand"] = "#FFFFFF";
  // There are three palettes: a dark one for every preset, a neutral light one for "white", and a
  // light one tinted from the preset colour for every other preset.
  if (dark) {
    std::string card = "#050505";
    std::string border = "#2A3444";
    // In dark mode the brand colour is moved 25% toward white.
    theme["brandForMode"] = lighten(p, 0.25);
    theme["pureBlackEnabled"] = true;
    theme["pageBg"] = "#000000";
    theme["cardBg"] = card;
    theme["cardBgElevated"] = mix(card, "#1F2430", 0.6);
    theme["cardBgMuted"] = mix(card, "#0F1113", 0.45);
    theme["cardBgOverlay"] = alpha("#050607", 0.78);
    theme["border"] = border;
    theme["chipBg"] = mix(card, "#1E2023", 0.5);
    theme["chipBorder"] = mix(darken("#2A3444", 0.1), "#FFFFFF", 0.18);
    theme["textPrimary"] = "#E6EDF7";
    theme["textSecondary"] = "#B5BEC8";
    theme["textMuted"] = "#7E8794";
    // Copies the value already stored for textPrimary; make_readable then adjusts each of the two
    // fields on its own.
    theme["chipText"] = theme["textPrimary"];
    theme["divider"] = mix(border, "#000000", 0.4);
  } else if (preset->name == "white") {
    theme["brandForMode"] = p;
    theme["pureBlackEnabled"] = false;
    theme["pageBg"] = "#FFFFFF";
    theme["cardBg"] = "#FFFFFF";
    theme["cardBgElevated"] = mix("#FFFFFF", "#E2E8F0", 0.2);
    theme["cardBgMuted"] = mix("#FFFFFF", "#E2E8F0", 0.55);
    theme["cardBgOverlay"] = alpha("#FFFFFF", 0.92);
    theme["border"] = "#E2E8F0";
    theme["chipBg"] = "#F1F5F9";
    theme["chipBorder"] = "#CBD5E1";
    theme["textPrimary"] = "#111315";
    theme["textSecondary"] = "#4B5563";
    theme["textMuted"] = "#94A3B8";
    theme["chipText"] = theme["textPrimary"];
    theme["divider"] = "#E5E7EB";
  } else {
    // The page and card colours are the preset colour moved 94% and 98% toward white.
    std::string page = lighten(p, 0.94);
    std::string card = lighten(p, 0.98);
    // 0.92 × 255 = 234.6 per channel, rounded to 235, which gives "#EBEBEB".
    std::string border = mix("#000000", "#FFFFFF", 0.92);
    theme["brandForMode"] = p;
    theme["pureBlackEnabled"] = false;
    theme["pageBg"] = page;
    theme["cardBg"] = card;
    theme["cardBgElevated"] = mix(card, "#FFFFFF", 0.3);
    theme["cardBgMuted"] = mix(page, "#FFFFFF", 0.65);
    theme["cardBgOverlay"] = alpha("#FFFFFF", 0.88);
    theme["border"] = border;
    theme["chipBg"] = mix(card, "#FFFFFF", 0.55);
    theme["chipBorder"] = mix(border, "#111827", 0.2);
    theme["textPrimary"] = "#111315";
    theme["textSecondary"] = "#4B5563";
    theme["textMuted"] = "#94A3B8";
    theme["chipText"] = theme["textSecondary"];
    theme["divider"] = mix(border, "#111827", 0.2);
  }
  // Readability runs only once every field exists. chipSelectedBg is copied afterwards so that it
  // matches the possibly adjusted brandForMode.
  make_readable(theme, dark);
  theme["chipSelectedBg"] = theme["brandForMode"];
  return theme;
}

// Every key listed here must be present in the input, as it is in a theme built by buildAppTheme;
// the whole input is also passed through under "raw".
json theme_colors(const json& t) {
  return json{
      {"background", t["pageBg"]},
      {"surface", t["cardBg"]},
      {"surfaceElevated", t["cardBgElevated"]},
      {"surfaceMuted", t["cardBgMuted"]},
      {"surfaceOverlay", t["cardBgOverlay"]},
      {"border", t["border"]},
      {"divider", t["divider"]},
      {"text",
       {{"primary", t["textPrimary"]},
        {"secondary", t["textSecondary"]},
        {"muted", t["textMuted"]},
        {"onBrand", t["textOnBrand"]}}},
      {"chip",
       {{"background", t["chipBg"]},
        {"border", t["chipBorder"]},
        {"text", t["chipText"]},
        {"selectedBackground", t["chipSelectedBg"]},
        {"selectedText", t["chipSelectedText"]}}},
      {"brand", {{"base", t["brand"]}, {"primary", t["brandForMode"]}, {"gradient", t["gradient"]}}},
      {"raw", t},
  };
}

// ---- Mode ----------------------------------------------------------------------------------

std::string read_theme_mode(KvStore& store) {
  // A failed read of either key returns "light" at once, without consulting the other key.
  bool failed = false;
  auto mode = read_key(store, keys::THEME_MODE_KEY, &failed);
  if (failed) return "light";
  if (mode && (*mode == "light" || *mode == "dark" || *mode == "auto")) return *mode;
  auto legacy = read_key(store, keys::DARK_MODE_KEY, &failed);
  if (failed) return "light";
  // Only the exact strings "true" and "false" count. An absent or unknown themeMode with no usable
  // older value ends in "auto".
  if (legacy && *legacy == "true") return "dark";
  if (legacy && *legacy == "false") return "light";
  return "auto";
}

std::string setThemeMode(Services& services, std::string_view mode) {
  // Anything other than "auto" or "dark", the empty string included, becomes "light". The store
  // result is discarded, so the returned value does not prove the write succeeded.
  std::string value = mode == "auto" || mode == "dark" ? std::string(mode) : "light";
  (void)services.store().setItem(std::string(keys::THEME_MODE_KEY), value);
  return value;
}

std::string toggleDarkMode(Services& services, bool on) {
  (void)services.store().removeItem(std::string(keys::DARK_MODE_KEY));
  std::string value = on ? "dark" : "light";
  (void)services.store().setItem(std::string(keys::THEME_MODE_KEY), value);
  return value;
}

// Hours 20 to 23 and 0 to 6 are dark; hours 7 to 19 are light.
bool auto_is_dark(int local_hour) { return local_hour >= 20 || local_hour < 7; }

bool is_dark(std::string_view mode, int64_t epoch_ms) {
  if (mode == "dark") return true;
  // Only "auto" looks at the clock, using the local hour of the given instant; any unknown mode is
  // light.
  if (mode == "auto") return auto_is_dark(Clock::local_time(epoch_ms).tm_hour);
  return false;
}

// ---- Preset choice -------------------------------------------------------------------------

std::string read_theme_name(KvStore& store) {
  bool failed = false;
  auto stored = read_key(store, keys::THEME_COLOR_KEY, &failed);
  // After a failed read nothing is written, unlike the absent or unknown case below.
  if (failed) return std::string(DEFAULT_THEME);
  // A stored name is returned only when it matches a preset exactly. Otherwise the default is
  // written back, with the result ignored, and then returned.
  if (stored && find_preset(*stored)) return *stored;
  (void)store.setItem(std::string(keys::THEME_COLOR_KEY), std::string(DEFAULT_THEME));
  return std::string(DEFAULT_THEME);
}

std::string setThemeName(Services& services, std::string_view name) {
  std::string value = find_preset(name) ? std::string(name) : std::string(DEFAULT_THEME);
  (void)services.store().setItem(std::string(keys::THEME_COLOR_KEY), value);
  return value;
}

// ---- Text size -----------------------------------------------------------------------------

std::optional<double> text_scale_of(std::string_view size) {
  if (size == "small") return 0.92;
  if (size == "normal") return 1.0;
  if (size == "large") return 1.12;
  if (size == "xlarge") return 1.24;
  return std::nullopt;
}

std::string read_text_size(KvStore& store) {
  auto stored = read_key(store, keys::TEXT_SIZE_KEY);
  // No failure flag is used here: a failed read, an absent key and an unknown name all give
  // "normal", and nothing is written back.
  return stored && text_scale_of(*stored) ? *stored : "normal";
}

std::string setTextSize(Services& services, std::string_view size) {
  std::string value = text_scale_of(size) ? std::string(size) : "normal";
  (void)services.store().setItem(std::string(keys::TEXT_SIZE_KEY), value);
  return value;
}

// For example, 15.5 gives 16 and 15.4 gives 15.
double scaleFont(double size) { return text::round_half_up(size); }

json scale_text_style(const json& style, double scale, const std::set<std::string>& icon_families) {
  // Values that are not objects, such as null or arrays, pass through untouched.
  if (!style.is_object()) return style;
  auto marker = style.find(std::string(FONT_SCALE_MARKER));
  // The marker counts only when it is the boolean true; any other value of it is ignored.
  if (marker != style.end() && marker->is_boolean() && marker->get<bool>()) return style;
  auto family = style.find("fontFamily");
  if (family != style.end() && family->is_string() && icon_families.count(family->get<std::string>())) return style;
  json scaled = style;
  for (const char* field : {"fontSize", "lineHeight"}) {
    auto value = scaled.find(field);
    // Values that are not numbers are left as they are. With scale 1.12, fontSize 14 becomes
    // 15.68, which rounds to 16.
    if (value != scaled.end() && value->is_number()) *value = text::round_half_up(value->get<double>() * scale);
  }
  // The marker is set even when neither field existed, so a second call returns the style
  // unchanged and the scale is never applied twice.
  scaled[std::string(FONT_SCALE_MARKER)] = true;
  return scaled;
}

json base_text_style(double scale) {
  // At scale 1.12 this gives 17.92 → 18 and 25.088 → 25.
  return json{{"fontSize", text::round_half_up(16 * scale)}, {"lineHeight", text::round_half_up(22.4 * scale)}};
}

// ---- Celebration ---------------------------------------------------------------------------

const std::vector<std::string>& celebration_styles() {
  static const std::vector<std::string> styles = {"confetti", "sparkles", "balloons", "flowers", "none"};
  return styles;
}

std::string read_celebration_style(KvStore& store) {
  auto stored = read_key(store, keys::CELEBRATION_STYLE_KEY);
  if (!stored) return std::string(DEFAULT_CELEBRATION_STYLE);
  // This value is deleted from the store as it is read, with the result ignored, so later reads
  // take the absent path.
  if (*stored == "fireworks") {
    (void)store.removeItem(std::string(keys::CELEBRATION_STYLE_KEY));
    return std::string(DEFAULT_CELEBRATION_STYLE);
  }
  const auto& styles = celebration_styles();
  // Any other unknown value reads as the default but stays in the store.
  return std::find(styles.begin(), styles.end(), *stored) != styles.end() ? *stored
                                                                          : std::string(DEFAULT_CELEBRATION_STYLE);
}

std::string setCelebrationStyle(Services& services, std::string_view style) {
  const auto& styles = celebration_styles();
  // An unknown style is replaced by the default before it is stored; the store result is
  // discarded.
  std::string value = std::find(styles.begin(), styles.end(), style) != styles.end()
                          ? std::string(style)
                          : std::string(DEFAULT_CELEBRATION_STYLE);
  (void)services.store().setItem(std::string(keys::CELEBRATION_STYLE_KEY), value);
  return value;
}

json celebration_catalogue() {
  // Keys are the names in celebration_styles; "none" draws nothing and ends after 16 ms.
  return json{
      {"none", {{"draws", false}, {"endAfterMs", 16}}},
      {"confetti",
       {{"count", 160},
        {"origin", {{"x", "center"}, {"y", -12}}},
        {"explosionSpeedMs", 420},
        {"fallSpeedMs", 2800},
        {"fadeOut", true},
        {"pointerEvents", "none"},
        {"fallback",
         {{"glyphs", json::array({"🎉", "🎊", "✨", "💫", "⭐️"})},
          {"count", 22},
          {"startY", -40},
          {"endYBelowBottom", 40},
          {"durationMs", {2200, 3000}},
          {"drift", 70},
          {"size", {20, 28}},
          {"startEveryMs", 45},
          {"staggerMs", 35},
          {"endAfterLongestMs", 320}}}}},
      {"sparkles",
       {{"glyphs", json::array({"✨", "🌟", "💫", "⭐️", "✨"})},
        {"count", 22},
        {"heightRange", {0.1, 0.6}},
        {"rise", 140},
        {"drift", 60},
        {"durationMs", {1400, 2300}},
        {"scale", {0.7, 1.35}},
        {"endAfterLongestMs", 260}}},
      {"balloons",
       {{"glyphs", json::array({"🎈"})},
        {"count", 8},
        {"startBelowBottom", 80},
        {"endHeight", 0.2},
        {"durationMs", {2400, 3300}},
        {"delayEachMs", 120},
        {"size", {30, 36}},
        {"endAfterLastMs", 200}}},
      {"flowers",
       {{"glyphs", json::array({"🌸", "🌷", "🌼", "💐", "🌺"})},
        {"count", 16},
        {"centerHeight", 0.65},
        {"radius", {60, 180}},
        {"durationMs", {2200, 3000}},
        {"delayEachMs", 50},
        {"scale", {1.2, 1.6}},
        {"endAfterLastMs", 240}}},
  };
}

// ---- Fonts and lockups ---------------------------------------------------------------------

json font_option(Services& services) {
  // The single option and the top-level fields share the same three empty family names.
  json families = {{"regular", ""}, {"medium", ""}, {"bold", ""}};
  json option = {{"key", "system"},
                 {"label", i18n::t(services, "ivra.fonts.systemDefaultLabel")},
                 {"sample", i18n::t(services, "ivra.fonts.systemDefaultSample")},
                 {"families", families}};
  return json{{"fontKey", "system"}, {"fontFamily", ""},          {"families", families},
              {"options", {option}}, {"fontsReady", true},        {"appliedStyle", json::object()}};
}

std::string read_journal_font(KvStore&) { return "system"; }

json product_logo(double size, std::string_view colour) {
  // The badge circle is at least 14. At size 40 it is round(39.2) = 39, and its heart is
  // round(0.36 × 39) = round(14.04) = 14.
  double circle = std::max(14.0, text::round_half_up(0.98 * size));
  return json{{"size", size},
              {"color", colour.empty() ? "#F59E0B" : std::string(colour)},
              {"heartColor", "#FB7185"},
              {"heartSize", std::max(8.0, text::round_half_up(0.4 * size))},
              {"heartBadge",
               {{"circle", circle},
                {"border", std::max(1.5, text::round_half_up(0.08 * size))},
                {"fill", "rgba(245, 158, 11, 0.12)"},
                {"heartSize", std::max(6.0, text::round_half_up(0.36 * circle))}}}};
}

json lockup(std::string_view variant, bool dark, double text_scale, const std::string& title, bool force_maker) {
  // Any variant other than "default" or "launch", unknown names included, is laid out as compact.
  bool compact = variant != "default" && variant != "launch";
  double logo = variant == "launch" ? 64 : compact ? 30 : 40;
  double title_size = variant == "launch" ? 32 : compact ? 16 : 18;
  double inset = variant == "launch" ? 14 : compact ? 2 : 10;
  double gap = variant == "launch" ? 12 : compact ? 8 : 10;
  json style = {{"fontWeight", "900"},
                {"letterSpacing", 0.3},
                {"color", dark ? "#F5F9FF" : "#1E293B"}};
  if (force_maker) {
    // The maker title uses fixed sizes of 16 or 18 scaled by text_scale; for example, 18 × 1.24 =
    // 22.32, which rounds to 22.
    style["fontSize"] = text::round_half_up((compact ? 16 : 18) * text_scale);
    return json{{"kind", "maker"},
                {"title", "BREVANTA JOURNAL"},
                {"image", {{"width", compact ? 38 : 48}, {"height", compact ? 32 : 40}}},
                {"titleStyle", style},
                {"verticalInset", inset},
                {"gap", gap}};
  }
  style["fontSize"] = text::round_half_up(title_size * text_scale);
  // An empty title falls back to a fixed title; the logo colour here is always the same fixed hex.
  return json{{"kind", "product"},
              {"title", title.empty() ? "IVRA" : title},
              {"logo", product_logo(logo, "#F59E0B")},
              {"titleStyle", style},
              {"verticalInset", inset},
              {"gap", gap}};
}

// ---- Widget theme --------------------------------------------------------------------------

bool write_widget_theme(Services& services, std::string_view theme_name, bool dark) {
  // The full palette is built only to take its name, brand and gradient, so an unknown theme name
  // records the default preset.
  json theme = buildAppTheme(theme_name, dark);
  json record = {{"themeName", theme["name"]},
                 {"appearance", dark ? "dark" : "light"},
                 {"brandColor", theme["brandForMode"]},
                 {"gradient", theme["gradient"]}};
  // The time stamp changes on every write, so sameness is judged on the record without it.
  std::string identity = record.dump();
  auto& state = services.state<WidgetState>();
  // The comparison is only against per-run state, so the first call in each run always writes,
  // even when the store already holds the same record.
  if (state.last_written == identity) return false;
  record["updatedAt"] = iso8601_utc(services.clock().now_ms());
  // A failed write returns false and leaves last_written unchanged, so the next call tries again.
  if (!services.store().setItem(std::string(keys::WIDGET_THEME_KEY), record.dump()).ok()) return false;
  state.last_written = identity;
  return true;
}

// ---- Everything the page needs at start ----------------------------------------------------

json appearance_state(Services& services) {
  KvStore& store = services.store();
  // read_theme_name may write the default back to the store, so building this state is not
  // read-only.
  std::string mode = read_theme_mode(store);
  // The clock is sampled once here, and the widget record and the palette below both use this
  // value.
  bool dark = is_dark(mode, services.clock().now_ms());
  std::string name = read_theme_name(store);
  std::string size = read_text_size(store);
  json presets = json::array();
  for (const auto& preset : THEME_PRESETS()) {
    presets.push_back({{"name", preset.name},
                       {"primary", preset.primary},
                       {"gradient", json::array({preset.gradient_from, preset.gradient_to})}});
  }
  // The return value is ignored; the widget record is refreshed as a side effect of building the
  // state.
  write_widget_theme(services, name, dark);
  json theme = buildAppTheme(name, dark);
  // Dereferencing text_scale_of(size) is always valid, because read_text_size only returns names
  // that text_scale_of knows.
  return json{{"themeMode", mode},
              {"isDarkMode", dark},
              {"themeName", name},
              {"appTheme", theme},
              {"colors", theme_colors(theme)},
              {"presets", presets},
              {"textSize", size},
              {"scale", *text_scale_of(size)},
              {"celebrationStyle", read_celebration_style(store)},
              {"availableCelebrationStyles", celebration_styles()},
              {"journalFont", read_journal_font(store)}};
}

}  // namespace ivra::appearance
