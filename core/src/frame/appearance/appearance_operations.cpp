// frame.* operations of appearance: mode, preset and palette, text size, celebration style,
// fonts, lockups and the widget record.
#include "frame/appearance/appearance.h"
#include "runtime/services.h"
#include "frame/store/kv_store.h"

namespace ivra {

namespace {

namespace appearance = ivra::appearance;

// Reads the stored mode and passes the current clock time to is_dark, so the answer is taken fresh
// on each call and can differ between calls for the same stored mode.
bool current_dark(Services& services) {
  return appearance::is_dark(appearance::read_theme_mode(services.store()), services.clock().now_ms());
}

// Every open screen repaints from this event, so a change made anywhere shows everywhere at once.
void announce_change(Services& services) {
  // The payload is the whole appearance_state, the same object frame.getAppearance returns, so
  // listeners need no follow-up read.
  services.emit("frame.appearanceChanged", appearance::appearance_state(services));
}

}  // namespace

// Each setter below persists first, then rewrites the widget record where the theme is involved,
// and announces last, so listeners read state that is already written.
IVRA_REGISTER_OPERATIONS(ops) {
  ops.add("frame.getAppearance",
          [](Services& services, const Json&) -> Result<Json> { return appearance::appearance_state(services); });

  // Mode.
  ops.add("frame.getThemeMode", [](Services& services, const Json&) -> Result<Json> {
    std::string mode = appearance::read_theme_mode(services.store());
    return Json{{"themeMode", mode}, {"isDarkMode", appearance::is_dark(mode, services.clock().now_ms())}};
  });
  ops.add("frame.setThemeMode", [](Services& services, const Json& params) -> Result<Json> {
    // A missing argument reaches setThemeMode as an empty string; the reply is the mode
    // setThemeMode returns, not the raw argument.
    std::string mode = appearance::setThemeMode(services, Args(params).string_or(0, ""));
    // The widget record needs the stored theme name and a dark flag recomputed after the mode
    // write, so this must follow the line above.
    appearance::write_widget_theme(services, appearance::read_theme_name(services.store()), current_dark(services));
    announce_change(services);
    return Json(mode);
  });
  ops.add("frame.toggleDarkMode", [](Services& services, const Json& params) -> Result<Json> {
    // A missing argument counts as false.
    std::string mode = appearance::toggleDarkMode(services, Args(params).bool_or(0, false));
    appearance::write_widget_theme(services, appearance::read_theme_name(services.store()), current_dark(services));
    announce_change(services);
    return Json(mode);
  });

  // Presets and palette.
  ops.add("frame.THEME_PRESETS", [](Services&, const Json&) -> Result<Json> {
    Json presets = Json::object();
    for (const auto& preset : appearance::THEME_PRESETS()) {
      // Presets become an object keyed by name, each with its primary value and a two-element
      // gradient array; a repeated name keeps the last preset.
      presets[preset.name] = {{"primary", preset.primary},
                              {"gradient", Json::array({preset.gradient_from, preset.gradient_to})}};
    }
    return presets;
  });
  ops.add("frame.THEME_ORDER", [](Services&, const Json&) -> Result<Json> { return Json(appearance::THEME_ORDER()); });
  ops.add("frame.buildAppTheme", [](Services&, const Json& params) -> Result<Json> {
    Args args(params);
    // A missing first argument falls back to DEFAULT_THEME and a missing second to false.
    return appearance::buildAppTheme(args.string_or(0, std::string(appearance::DEFAULT_THEME)), args.bool_or(1, false));
  });
  ops.add("frame.getThemeColors", [](Services&, const Json& params) -> Result<Json> {
    Args args(params);
    // Builds the same theme as frame.buildAppTheme, with the same defaults, and replies only with
    // what theme_colors extracts from it.
    return appearance::theme_colors(
        appearance::buildAppTheme(args.string_or(0, std::string(appearance::DEFAULT_THEME)), args.bool_or(1, false)));
  });
  ops.add("frame.getThemeName",
          [](Services& services, const Json&) -> Result<Json> { return Json(appearance::read_theme_name(services.store())); });
  ops.add("frame.setThemeName", [](Services& services, const Json& params) -> Result<Json> {
    std::string name = appearance::setThemeName(services, Args(params).string_or(0, ""));
    // Uses the name setThemeName returned, not the argument, so the widget record and the reply
    // agree.
    appearance::write_widget_theme(services, name, current_dark(services));
    announce_change(services);
    return Json(name);
  });

  // Text size.
  ops.add("frame.getTextSize", [](Services& services, const Json&) -> Result<Json> {
    std::string size = appearance::read_text_size(services.store());
    // The scale comes from the stored size through text_scale_of, so the reply carries both the
    // size name and its numeric factor.
    return Json{{"size", size}, {"scale", *appearance::text_scale_of(size)}};
  });
  ops.add("frame.setTextSize", [](Services& services, const Json& params) -> Result<Json> {
    std::string size = appearance::setTextSize(services, Args(params).string_or(0, ""));
    // A text size change does not touch the widget record; only the announcement goes out.
    announce_change(services);
    return Json{{"size", size}, {"scale", *appearance::text_scale_of(size)}};
  });
  ops.add("frame.scaleFont", [](Services&, const Json& params) -> Result<Json> {
    // Argument 0 must be a number; otherwise the Args error status goes back to the caller
    // unchanged.
    auto size = Args(params).number(0);
    if (!size.ok()) return size.status();
    return Json(appearance::scaleFont(size.value()));
  });

  // Celebration.
  ops.add("frame.getCelebrationStyle", [](Services& services, const Json&) -> Result<Json> {
    // Returns the stored style together with the list of styles, so a picker can render from one
    // call.
    return Json{{"style", appearance::read_celebration_style(services.store())},
                {"availableStyles", appearance::celebration_styles()}};
  });
  ops.add("frame.setCelebrationStyle", [](Services& services, const Json& params) -> Result<Json> {
    std::string style = appearance::setCelebrationStyle(services, Args(params).string_or(0, ""));
    announce_change(services);
    return Json(style);
  });
  ops.add("frame.getCelebrationStyles",
          [](Services&, const Json&) -> Result<Json> { return appearance::celebration_catalogue(); });

  // Fonts and lockups.
  ops.add("frame.getFontOptions",
          [](Services& services, const Json&) -> Result<Json> { return appearance::font_option(services); });
  ops.add("frame.getJournalFont", [](Services& services, const Json&) -> Result<Json> {
    return Json(appearance::read_journal_font(services.store()));
  });
  ops.add("frame.getLockup", [](Services& services, const Json& params) -> Result<Json> {
    // (options) with variant, appearance ("dark" / "light"), title and forceMaker.
    Json options = Args(params).object_or_empty(0);
    // An absent variant becomes "default", an absent title an empty string and an absent
    // forceMaker false.
    std::string variant = options.value("variant", std::string("default"));
    // appearance overrides the stored mode only when it is a string: "dark" means dark and any
    // other string means light, so {appearance: "Dark"} gives light because the comparison is
    // exact. A missing or non-string value falls back to current_dark.
    bool dark = options.contains("appearance") && options["appearance"].is_string()
                    ? options["appearance"] == "dark"
                    : current_dark(services);
    // The lockup is scaled by the stored text size, the same factor frame.getTextSize reports.
    std::string size = appearance::read_text_size(services.store());
    return appearance::lockup(variant, dark, *appearance::text_scale_of(size), options.value("title", std::string()),
                              options.value("forceMaker", false));
  });
  ops.add("frame.writeWidgetTheme", [](Services& services, const Json&) -> Result<Json> {
    // Rewrites the widget record from the stored name and the current dark state and replies with
    // its result; unlike the setters it emits no change event.
    return Json(appearance::write_widget_theme(services, appearance::read_theme_name(services.store()),
                                               current_dark(services)));
  });
}

}  // namespace ivra
