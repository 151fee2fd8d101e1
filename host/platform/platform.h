// What the host needs from a desktop platform: one window with the system web view, the
// application's URL scheme served from callbacks, script evaluation, outside addresses opened
// in the default application, and the event loop. Nothing outside host/platform/<backend>/
// includes a toolkit header.
#pragma once

#include <functional>
#include <string>

#include "host/src/app_config.h"

namespace ivra::host {

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

class PlatformDelegate {
 public:
  virtual ~PlatformDelegate() = default;
  // A GET of an application address (ivra://app/<path>).
  virtual SchemeResponse serve_asset(const std::string& path) = 0;
  // A POST to the bridge address; `reply` may run later on any thread.
  virtual void handle_rpc(const std::string& uri, const std::string& origin_header, const std::string& body,
                          std::function<void(SchemeResponse)> reply) = 0;
  // Runs once, right after the main window exists.
  virtual void on_window_created() = 0;
  // A reminder notification was clicked; `target` is what the reminder carried.
  virtual void on_notification_activated(const std::string& target) { (void)target; }
};

struct PlatformOptions {
  bool automation = false;          // allow a WebDriver session to drive the window
  std::string web_data_dir;         // the web view's own persistent data (cookies, caches)
  std::string web_cache_dir;
  bool start_hidden = false;        // started at login: the window exists but is not shown
  bool keep_running = false;        // closing the window hides it; the program runs until Quit
};

// Runs the event loop with the main window until it is closed. Returns the process exit status;
// failures are reported as "error while running Ivra desktop shell: <description>" with 101.
int run_platform(const AppConfig& config, const PlatformOptions& options, PlatformDelegate& delegate);

// Evaluates a script in the main window's page. Safe from any thread; dropped when no window.
void evaluate_in_main_window(const std::string& script);

// Reminders on the desktop (host/platform/gtk/gtk_reminders.cpp).
struct DesktopNotification {
  std::string identifier;
  std::string title;
  std::string body;
  std::string target;  // handed back to on_notification_activated when clicked
};
// Hands a notification to the desktop's notification service. Safe from any thread.
void send_desktop_notification(const DesktopNotification& notification);
// Whether closing the main window hides it instead of ending the program. Safe from any thread.
void set_keep_running(bool keep_running);
// Adds or removes the entry that starts the program hidden at login. Answers false when the
// entry could not be written or removed.
bool set_start_at_login(bool enabled);
// Shows the main window (also when hidden) at an application path such as "/thought-chat?...".
void show_main_window_at(const std::string& path);

// Shows a blocking error message before any window exists (a store that cannot be opened).
void show_startup_error(const std::string& title, const std::string& message);

}  // namespace ivra::host
