// The desktop menus of the main window: the application menu (About, Settings, Quit), Edit, View
// and Help. Items only navigate the page or act on the focused field; they own no data.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "host/platform/platform.h"

namespace ivra::host {

// Adds the actions, their shortcuts and the menu bar to `app` and shows the bar on `window`.
void install_desktop_menus(GtkApplication* app, GtkApplicationWindow* window, WebKitWebView* view,
                           const PlatformOptions& options);

}  // namespace ivra::host
