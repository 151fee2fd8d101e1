// Reminders on a freedesktop desktop: notifications through GNotification (the desktop's
// notification service), the click that brings the window back, keeping the program running with
// its window hidden, and the autostart entry that starts it hidden at login.
#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "host/platform/gtk/gtk_reminders.h"
#include "host/platform/platform.h"

namespace ivra::host {

namespace {

std::atomic<bool> g_keep_running{false};
PlatformDelegate* g_reminder_delegate = nullptr;

constexpr const char* kOpenReminderAction = "open-reminder";

void on_open_reminder(GSimpleAction*, GVariant* parameter, gpointer) {
  if (!g_reminder_delegate || !parameter || !g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) return;
  g_reminder_delegate->on_notification_activated(g_variant_get_string(parameter, nullptr));
}

void on_quit(GSimpleAction*, GVariant*, gpointer app) { g_application_quit(G_APPLICATION(app)); }

gboolean on_close_request(GtkWindow* window, gpointer) {
  if (!g_keep_running.load()) return FALSE;
  // The window only hides: reminders keep arriving until the person chooses Quit.
  gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
  return TRUE;
}

std::string autostart_path(const std::string& identifier) {
  return std::string(g_get_user_config_dir()) + "/autostart/" + identifier + ".desktop";
}

std::string executable_path() {
  g_autofree char* path = g_file_read_link("/proc/self/exe", nullptr);
  return path ? path : "ivra";
}

// One argument of a desktop entry's Exec line: quoted, with the quoting's own escapes, then the
// escapes of the entry's string values (a backslash doubled again) and of field codes (%%).
std::string quote_exec_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

bool fits_one_line(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

// The desktop entry named after the application id, where the desktop looks for it: without one
// many desktops drop the application's notifications. Written only when it is missing or stale.
void install_desktop_entry(const char* identifier) {
  if (!identifier) return;
  std::string folder = std::string(g_get_user_data_dir()) + "/applications";
  std::string path = folder + "/" + identifier + ".desktop";
  std::string entry = "[Desktop Entry]\nType=Application\nName=Ivra\nExec=" + quote_exec_argument(executable_path()) +
                      "\nIcon=ivra\nTerminal=false\nCategories=Utility;\nStartupWMClass=" + identifier +
                      "\nX-GNOME-UsesNotifications=true\n";
  g_autofree char* existing = nullptr;
  if (g_file_get_contents(path.c_str(), &existing, nullptr, nullptr) && entry == existing) return;
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return;
  (void)g_file_set_contents(path.c_str(), entry.c_str(), static_cast<gssize>(entry.size()), nullptr);
}

}  // namespace

void install_reminder_actions(GtkApplication* app, PlatformDelegate* delegate, bool keep_running) {
  install_desktop_entry(g_application_get_application_id(G_APPLICATION(app)));
  g_reminder_delegate = delegate;
  g_keep_running = keep_running;
  GSimpleAction* open = g_simple_action_new(kOpenReminderAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(open, "activate", G_CALLBACK(on_open_reminder), nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(open));
  g_object_unref(open);
  // A window that hides on close needs a way to end the program.
  if (!g_action_map_lookup_action(G_ACTION_MAP(app), "quit")) {
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    g_signal_connect(quit, "activate", G_CALLBACK(on_quit), app);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
    g_object_unref(quit);
    static const char* kQuitAccels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", kQuitAccels);
  }
}

void watch_main_window_close(GtkWindow* window) {
  g_signal_connect(window, "close-request", G_CALLBACK(on_close_request), nullptr);
}

namespace {

struct PendingNotification {
  DesktopNotification notification;
  int attempts = 0;
};

// Runs on the main thread. A reminder due at start-up may arrive before the application has
// registered with the session bus; it waits for that (up to ten seconds) instead of being lost.
gboolean show_pending_notification(gpointer data) {
  auto* pending = static_cast<PendingNotification*>(data);
  GApplication* app = g_application_get_default();
  if (!app || !g_application_get_is_registered(app)) {
    if (++pending->attempts < 50) {
      g_timeout_add(200, show_pending_notification, pending);
    } else {
      std::fprintf(stderr, "ivra: a reminder could not be shown: the application is not registered\n");
      delete pending;
    }
    return G_SOURCE_REMOVE;
  }
  const DesktopNotification& owned = pending->notification;
  GNotification* shown = g_notification_new(owned.title.c_str());
  g_notification_set_body(shown, owned.body.c_str());
  g_notification_set_default_action_and_target_value(shown, (std::string("app.") + kOpenReminderAction).c_str(),
                                                     g_variant_new_string(owned.target.c_str()));
  GIcon* icon = g_themed_icon_new("ivra");
  g_notification_set_icon(shown, icon);
  g_object_unref(icon);
  g_application_send_notification(app, owned.identifier.c_str(), shown);
  g_object_unref(shown);
  delete pending;
  return G_SOURCE_REMOVE;
}

}  // namespace

void send_desktop_notification(const DesktopNotification& notification) {
  g_main_context_invoke(nullptr, show_pending_notification, new PendingNotification{notification});
}

void set_keep_running(bool keep_running) { g_keep_running = keep_running; }

bool set_start_at_login(bool enabled) {
  GApplication* app = g_application_get_default();
  const char* identifier = app ? g_application_get_application_id(app) : nullptr;
  if (!identifier) return false;
  std::string path = autostart_path(identifier);
  if (!enabled) {
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return true;
    return g_remove(path.c_str()) == 0;
  }
  g_autofree char* folder = g_path_get_dirname(path.c_str());
  if (g_mkdir_with_parents(folder, 0700) != 0) return false;
  // A window on a chosen data folder starts on that folder again at login.
  std::string program = executable_path();
  std::string command = quote_exec_argument(program) + " --hidden";
  const char* data_dir = g_getenv("IVRA_DATA_DIR");
  if (data_dir && *data_dir) {
    g_autofree char* absolute = g_canonicalize_filename(data_dir, nullptr);
    if (!fits_one_line(absolute)) return false;
    command = "env " + quote_exec_argument(std::string("IVRA_DATA_DIR=") + absolute) + " " + command;
  }
  if (!fits_one_line(program)) return false;
  std::string entry = "[Desktop Entry]\nType=Application\nName=Ivra\nExec=" + command +
                      "\nIcon=ivra\nX-GNOME-Autostart-enabled=true\nNoDisplay=true\n";
  GError* error = nullptr;
  if (!g_file_set_contents(path.c_str(), entry.c_str(), static_cast<gssize>(entry.size()), &error)) {
    std::fprintf(stderr, "ivra: the login entry could not be written: %s\n", error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace ivra::host
