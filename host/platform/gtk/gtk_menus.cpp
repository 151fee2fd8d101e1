/*
 * Builds the main window's menu bar and the application actions behind it. install_desktop_menus
 * records the application, window and web view in one file-level context. It registers one
 * GSimpleAction per item, each with its handler and a constant as its data, sets the keyboard
 * shortcuts, then builds nested GMenu sections and hands the bar to the application. The handlers
 * read that context when activated, so install_desktop_menus must run before any item is used, and
 * a later call repoints every handler at the new window and view.
 */
#include "host/platform/gtk/gtk_menus.h"

#include <string>

namespace ivra::host {

namespace {

struct MenuContext {
  GtkApplication* app;
  GtkWindow* window;
  WebKitWebView* view;
};

// One context for the process: the menus belong to the one main window.
MenuContext g_menu{};

// Zoom changes by 0.1 per step and stays within 0.5 to 3.0.
constexpr double kZoomStep = 0.1;
constexpr double kZoomMin = 0.5;
constexpr double kZoomMax = 3.0;

// Tells the page which screen a menu item asks for; the page's navigator decides what to do.
void ask_page(const char* action) {
  // The action name is placed inside a quoted string in the script, so only the fixed names below
  // are passed here.
  std::string script = std::string("window.dispatchEvent(new CustomEvent('ivra:menu', { detail: { action: '") +
                       action + "' } }));";
  // The script's result is not awaited; the page's listener for 'ivra:menu' decides what the item
  // does.
  webkit_web_view_evaluate_javascript(g_menu.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// data is one of the static action-name strings set up in install_desktop_menus.
void on_navigate(GSimpleAction*, GVariant*, gpointer data) { ask_page(static_cast<const char*>(data)); }

void on_quit(GSimpleAction*, GVariant*, gpointer) { g_application_quit(G_APPLICATION(g_menu.app)); }

void on_edit(GSimpleAction*, GVariant*, gpointer data) {
  // The editing command acts on whatever the web view has focused, the same as its own key
  // handling.
  webkit_web_view_execute_editing_command(g_menu.view, static_cast<const char*>(data));
}

void on_full_screen(GSimpleAction*, GVariant*, gpointer) {
  if (gtk_window_is_fullscreen(g_menu.window)) {
    gtk_window_unfullscreen(g_menu.window);
  } else {
    gtk_window_fullscreen(g_menu.window);
  }
}

void on_zoom(GSimpleAction*, GVariant*, gpointer data) {
  // direction is 1, -1 or 0 from the action data, and 0 resets to 1.0. At 2.95, zoom in gives
  // 3.05, which is clamped to 3.0. At 0.55, zoom out gives 0.45, which is clamped to 0.5.
  int direction = GPOINTER_TO_INT(data);
  double level = webkit_web_view_get_zoom_level(g_menu.view);
  double next = direction == 0 ? 1.0 : level + direction * kZoomStep;
  if (next < kZoomMin) next = kZoomMin;
  if (next > kZoomMax) next = kZoomMax;
  webkit_web_view_set_zoom_level(g_menu.view, next);
}

std::string label_of(const PlatformOptions& options, const char* item, const char* fallback) {
  auto found = options.menu_labels.find(item);
  // A label that is absent or empty in the options falls back to the built-in text.
  return found != options.menu_labels.end() && !found->second.empty() ? found->second : fallback;
}

void add_item(GMenu* menu, const PlatformOptions& options, const char* item, const char* fallback, const char* action) {
  g_menu_append(menu, label_of(options, item, fallback).c_str(), action);
}

}  // namespace

void install_desktop_menus(GtkApplication* app, GtkApplicationWindow* window, WebKitWebView* view,
                           const PlatformOptions& options) {
  g_menu = MenuContext{app, GTK_WINDOW(window), view};

  struct Action {
    const char* name;
    void (*handler)(GSimpleAction*, GVariant*, gpointer);
    gpointer data;
  };
  // These strings are static, so their pointers outlive this call and stay valid as handler data
  // at every activation.
  static const char kAbout[] = "about";
  static const char kSettings[] = "settings";
  static const char kHowToUse[] = "how-to-use";
  static const char kSupport[] = "support";
  const Action actions[] = {
      {"about", on_navigate, const_cast<char*>(kAbout)},
      {"settings", on_navigate, const_cast<char*>(kSettings)},
      {"how-to-use", on_navigate, const_cast<char*>(kHowToUse)},
      {"support", on_navigate, const_cast<char*>(kSupport)},
      {"quit", on_quit, nullptr},
      {"undo", on_edit, const_cast<char*>(WEBKIT_EDITING_COMMAND_UNDO)},
      {"redo", on_edit, const_cast<char*>(WEBKIT_EDITING_COMMAND_REDO)},
      {"cut", on_edit, const_cast<char*>(WEBKIT_EDITING_COMMAND_CUT)},
      {"copy", on_edit, const_cast<char*>(WEBKIT_EDITING_COMMAND_COPY)},
      {"paste", on_edit, const_cast<char*>(WEBKIT_EDITING_COMMAND_PASTE)},
      {"select-all", on_edit, const_cast<char*>(WEBKIT_EDITING_COMMAND_SELECT_ALL)},
      {"full-screen", on_full_screen, nullptr},
      {"zoom-in", on_zoom, GINT_TO_POINTER(1)},
      {"zoom-out", on_zoom, GINT_TO_POINTER(-1)},
      {"zoom-reset", on_zoom, GINT_TO_POINTER(0)},
  };
  for (const auto& action : actions) {
    GSimpleAction* simple = g_simple_action_new(action.name, nullptr);
    g_signal_connect(simple, "activate", G_CALLBACK(action.handler), action.data);
    // The reference from g_simple_action_new is dropped once the action is in the application's
    // map.
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(simple));
    g_object_unref(simple);
  }

  // The editing keys (Ctrl+C, Ctrl+V ...) stay with the web view, which handles them in the
  // focused field itself; the menu items do the same for the pointer.
  const std::pair<const char*, const char*> shortcuts[] = {
      {"app.settings", "<Control>comma"}, {"app.quit", "<Control>q"},     {"app.full-screen", "F11"},
      {"app.zoom-in", "<Control>plus"},   {"app.zoom-out", "<Control>minus"}, {"app.zoom-reset", "<Control>0"},
  };
  for (const auto& [action, accel] : shortcuts) {
    // GTK expects a null-terminated list, so each action here gets exactly one accelerator.
    const char* accels[] = {accel, nullptr};
    gtk_application_set_accels_for_action(app, action, accels);
  }
  // This replaces zoom-in's single accelerator set above with both plus and equal, so Ctrl+= also
  // zooms in without Shift.
  const char* zoom_in_also[] = {"<Control>plus", "<Control>equal", nullptr};
  gtk_application_set_accels_for_action(app, "app.zoom-in", zoom_in_also);

  GMenu* bar = g_menu_new();

  GMenu* application = g_menu_new();
  GMenu* application_top = g_menu_new();
  add_item(application_top, options, "about", "About Ivra", "app.about");
  add_item(application_top, options, "settings", "Settings", "app.settings");
  g_menu_append_section(application, nullptr, G_MENU_MODEL(application_top));
  GMenu* application_end = g_menu_new();
  add_item(application_end, options, "quit", "Quit", "app.quit");
  g_menu_append_section(application, nullptr, G_MENU_MODEL(application_end));
  g_menu_append_submenu(bar, label_of(options, "app", "Ivra").c_str(), G_MENU_MODEL(application));

  GMenu* edit = g_menu_new();
  GMenu* edit_history = g_menu_new();
  add_item(edit_history, options, "undo", "Undo", "app.undo");
  add_item(edit_history, options, "redo", "Redo", "app.redo");
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(edit_history));
  GMenu* edit_clipboard = g_menu_new();
  add_item(edit_clipboard, options, "cut", "Cut", "app.cut");
  add_item(edit_clipboard, options, "copy", "Copy", "app.copy");
  add_item(edit_clipboard, options, "paste", "Paste", "app.paste");
  // Label keys use underscores (select_all, full_screen, zoom_in, how_to_use) while the action
  // names use hyphens, so a label map must use these keys.
  add_item(edit_clipboard, options, "select_all", "Select All", "app.select-all");
  g_menu_append_section(edit, nullptr, G_MENU_MODEL(edit_clipboard));
  g_menu_append_submenu(bar, label_of(options, "edit", "Edit").c_str(), G_MENU_MODEL(edit));

  GMenu* view_menu = g_menu_new();
  add_item(view_menu, options, "full_screen", "Full Screen", "app.full-screen");
  GMenu* zoom = g_menu_new();
  add_item(zoom, options, "zoom_in", "Zoom In", "app.zoom-in");
  add_item(zoom, options, "zoom_out", "Zoom Out", "app.zoom-out");
  add_item(zoom, options, "zoom_reset", "Actual Size", "app.zoom-reset");
  g_menu_append_section(view_menu, nullptr, G_MENU_MODEL(zoom));
  g_menu_append_submenu(bar, label_of(options, "view", "View").c_str(), G_MENU_MODEL(view_menu));

  GMenu* help = g_menu_new();
  add_item(help, options, "how_to_use", "How to use Ivra", "app.how-to-use");
  add_item(help, options, "support", "Support", "app.support");
  g_menu_append_submenu(bar, label_of(options, "help", "Help").c_str(), G_MENU_MODEL(help));

  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  gtk_application_window_set_show_menubar(window, TRUE);

  // The local references to every section, submenu and the bar are dropped once the bar is set.
  for (GMenu* menu : {application_top, application_end, application, edit_history, edit_clipboard, edit, zoom,
                      view_menu, help, bar}) {
    g_object_unref(menu);
  }
}

}  // namespace ivra::host
