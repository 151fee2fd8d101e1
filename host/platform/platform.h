// What the host needs from a desktop platform: one window with the system web view, the
// application's URL scheme served from callbacks, script evaluation, outside addresses opened
// in the default application, and the event loop. Nothing outside host/platform/<backend>/
// includes a toolkit header.
#pragma once

#include <functional>
#include <map>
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
  // Runs once in the instance that owns the window (a second start only hands over and never
  // gets here), before the window is created.
  virtual void on_primary_started() {}
  // A reminder notification was clicked; `target` is what the reminder carried.
  virtual void on_notification_activated(const std::string& target) { (void)target; }
};

struct PlatformOptions {
  bool automation = false;          // allow a WebDriver session to drive the window
  std::string web_data_dir;         // the web view's own persistent data (cookies, caches)
  std::string web_cache_dir;
  std::string application_id;       // one window per id; a second start focuses it
  // Labels of the desktop menus by item ("about", "quit", "zoom_in" ...), in the person's language.
  std::map<std::string, std::string> menu_labels;
  bool start_hidden = false;        // started at login: the window exists but is not shown
  bool keep_running = false;        // closing the window hides it; the program runs until Quit
  std::string content_security_policy;  // sent with every page and asset the scheme serves
};

// Hands an https, http, mailto or tel address to the default application (browser, mail client).
// Returns false with `error` set when the system could not open it.
bool open_outside_address(const std::string& address, std::string& error);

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

// The desktop's file dialogs over the main window. Safe from any thread; `done` runs once on the
// main thread with the chosen path, or "" when the person cancels or no window is open.
void choose_save_path(const std::string& title, const std::string& suggested_name,
                      std::function<void(std::string)> done);
void choose_open_path(const std::string& title, const std::string& mime_type, std::function<void(std::string)> done);

// Prints an HTML document (no scripts run, nothing is fetched) to a PDF file at `path`, whole or
// not at all. Safe from any thread once the toolkit is started; `done` runs on the main thread
// with "" on success or what went wrong.
void print_html_to_pdf(const std::string& html, const std::string& path, std::function<void(std::string)> done);

// Starts the toolkit without a window and runs its loop until `work` calls the given `finish`
// (for `ivra call` of operations that need the web view). Returns false without a display.
bool run_headless(const std::function<void(std::function<void()> finish)>& work);

}  // namespace ivra::host
