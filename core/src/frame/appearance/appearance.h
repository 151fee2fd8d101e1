// How the application looks: light, dark or automatic mode, the colour preset and the palette
// derived from it, the text-size scale, the celebration style, the fonts, the product and maker
// lockups, and the widget theme record. Preferences live in the key-value store and are
// normalised on every read; a read that fails keeps the documented default and writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ivra {
class Services;
class KvStore;
}

namespace ivra::appearance {

// ---- Colours -------------------------------------------------------------------------------

struct Rgb {
  int r = 0, g = 0, b = 0;
};
// "#RRGGBB" (or "RRGGBB"); none for anything else.
std::optional<Rgb> parse_hex(std::string_view text);
// "#RRGGBB" in upper case.
std::string to_hex(Rgb colour);
// Each channel a × (1 − t) + b × t with t clamped to 0..1, halves rounded up.
std::string mix(std::string_view a, std::string_view b, double t);
std::string lighten(std::string_view colour, double t);
std::string darken(std::string_view colour, double t);
// The colour followed by the two hex digits of round(255 × opacity).
std::string alpha(std::string_view colour, double opacity);
// The contrast ratio of two colours as the accessibility guidelines define it (1 to 21).
double contrast_ratio(std::string_view a, std::string_view b);

// ---- Presets and palette -------------------------------------------------------------------

struct ThemePreset {
  std::string name;
  std::string primary;
  std::string gradient_from;
  std::string gradient_to;
};
inline constexpr std::string_view DEFAULT_THEME = "blue";
// The ten presets in THEME_ORDER.
const std::vector<ThemePreset>& THEME_PRESETS();
std::vector<std::string> THEME_ORDER();
const ThemePreset* find_preset(std::string_view name);

// The application palette for a preset (unknown names use "blue") in light or dark mode.
nlohmann::json buildAppTheme(std::string_view preset_name, bool dark);
// The palette regrouped for screens: background, surface..., text, chip, brand and raw.
nlohmann::json theme_colors(const nlohmann::json& app_theme);

// ---- Mode ----------------------------------------------------------------------------------

// "light", "dark" or "auto" from "themeMode", else the older "darkMode" ("true"/"false"), else
// "auto". A failed read gives "light".
std::string read_theme_mode(KvStore& store);
// "auto" and "dark" are kept, anything else is stored as "light".
std::string setThemeMode(Services& services, std::string_view mode);
// Removes the older "darkMode" and stores "dark" or "light".
std::string toggleDarkMode(Services& services, bool on);
// Whether automatic mode is dark at a local hour: from 20:00 to 06:59.
bool auto_is_dark(int local_hour);
// Whether the interface is dark for a mode at an instant (local time, TZ applies).
bool is_dark(std::string_view mode, int64_t epoch_ms);

// ---- Preset choice -------------------------------------------------------------------------

// The stored preset; an absent or unknown name is replaced by the default, which is written.
std::string read_theme_name(KvStore& store);
// Names outside THEME_ORDER become the default; the result is stored and returned.
std::string setThemeName(Services& services, std::string_view name);

// ---- Text size -----------------------------------------------------------------------------

// "small", "normal", "large", "xlarge" → 0.92, 1, 1.12, 1.24; none for other names.
std::optional<double> text_scale_of(std::string_view size);
// The stored size, "normal" when absent, unknown or unreadable.
std::string read_text_size(KvStore& store);
std::string setTextSize(Services& services, std::string_view size);
// What screens pass to scaleFont is rounded only: the interface is already scaled.
double scaleFont(double size);
// The name of the property that marks a style as already scaled.
inline constexpr std::string_view FONT_SCALE_MARKER = "__brevantaFontScaled";
// A text style with fontSize and lineHeight multiplied by `scale` and rounded, once: a style that
// carries the marker, or whose fontFamily is one of `icon_families`, comes back unchanged.
nlohmann::json scale_text_style(const nlohmann::json& style, double scale,
                                const std::set<std::string>& icon_families = {});
// The base style every text gets in front of its own: rnd(16 × scale) / rnd(22.4 × scale).
nlohmann::json base_text_style(double scale);

// ---- Celebration ---------------------------------------------------------------------------

inline constexpr std::string_view DEFAULT_CELEBRATION_STYLE = "confetti";
// "confetti", "sparkles", "balloons", "flowers", "none".
const std::vector<std::string>& celebration_styles();
// The stored style; "fireworks" is removed from the store and read as the default, any other
// unknown value reads as the default.
std::string read_celebration_style(KvStore& store);
std::string setCelebrationStyle(Services& services, std::string_view style);
// Counts, timings and glyphs of each style's animation, keyed by style.
nlohmann::json celebration_catalogue();

// ---- Fonts and lockups ---------------------------------------------------------------------

// The one font option ("system", the platform default) with its label and sample texts.
nlohmann::json font_option(Services& services);
// The journal font key; always "system" whatever the store holds.
std::string read_journal_font(KvStore& store);
// Sizes and colours of the product logo for a size and colour.
nlohmann::json product_logo(double size, std::string_view colour);
// The product lockup ("default", "launch" or "compact") or, when `force_maker`, the maker's.
nlohmann::json lockup(std::string_view variant, bool dark, double text_scale, const std::string& title,
                      bool force_maker);

// ---- Widget theme --------------------------------------------------------------------------

// Writes "widget.theme.v1" for the theme and mode unless the record (apart from its time) is the
// one written last. Returns true when it wrote.
bool write_widget_theme(Services& services, std::string_view theme_name, bool dark);

// ---- Everything the page needs at start ----------------------------------------------------

// {themeMode, isDarkMode, themeName, appTheme, presets, textSize, scale, celebrationStyle, ...}
// read from the store and the clock; also refreshes the widget record.
nlohmann::json appearance_state(Services& services);

}  // namespace ivra::appearance
