// The GTK backend's part of reminders, used by the backend's window code.
#pragma once

#include <gtk/gtk.h>

namespace ivra::host {

class PlatformDelegate;

// Adds the action that a clicked reminder activates (and Quit, when nothing else added one).
void install_reminder_actions(GtkApplication* app, PlatformDelegate* delegate, bool keep_running);
// Closing the main window hides it while the program is kept running for reminders.
void watch_main_window_close(GtkWindow* window);

}  // namespace ivra::host
