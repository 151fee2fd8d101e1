// A stand-in desktop notification service for the end-to-end tests: it owns
// org.freedesktop.Notifications on the session bus the test started, writes every notification it
// is given to a file as one JSON line, and clicks the newest one (ActionInvoked "default") when it
// receives SIGUSR1.
//
// Usage: ivra-test-notification-service <log file>
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace {

// Introspection data for the notification interface, parsed in on_bus; Notify takes the app name,
// the id to replace, icon, summary, body, an action list, a hint dictionary and a timeout, and
// returns the notification id.
const char kIntrospection[] = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// Set once in main before the loop starts; append_line reopens this path for every line.
std::string g_log_path;
// Stays null until on_bus runs, so a SIGUSR1 that arrives before the bus connection exists emits
// nothing.
GDBusConnection* g_connection = nullptr;
// Id of the newest notification; 0 means none has arrived yet, and on_click_signal then does
// nothing.
guint32 g_last_id = 0;

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* p = text ? text : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Opens, writes and closes for each line, so every event is on disk when the test reads the file;
// if the file cannot be opened, the line is dropped without any error.
void append_line(const std::string& line) {
  FILE* file = std::fopen(g_log_path.c_str(), "a");
  if (!file) return;
  std::fputs((line + "\n").c_str(), file);
  std::fclose(file);
}

// Dispatches by method name; any name not matched below falls to the last branch, which answers as
// GetServerInformation.
void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Notify") == 0) {
    const char *app_name, *icon, *summary, *body;
    guint32 replaces;
    g_autoptr(GVariantIter) actions = nullptr;
    g_autoptr(GVariant) hints = nullptr;
    gint32 timeout;
    // The &s strings borrow from parameters and stay valid for this call; the actions iterator and
    // the hints dictionary are owned and are freed by g_autoptr.
    g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    // A nonzero replaces id is reused, otherwise the counter advances; two new notifications get 1
    // and 2, and a third that replaces 1 gets 1, which makes 1 the target of the next click.
    guint32 id = replaces ? replaces : ++g_last_id;
    g_last_id = id;
    std::string action_list = "[";
    const char* action;
    bool first = true;
    while (g_variant_iter_next(actions, "&s", &action)) {
      action_list += (first ? "" : ",") + json_string(action);
      first = false;
    }
    action_list += "]";
    const char* desktop_entry = "";
    // When the hint is missing or is not a string, desktop_entry stays "".
    g_variant_lookup(hints, "desktop-entry", "&s", &desktop_entry);
    append_line("{\"event\":\"notify\",\"id\":" + std::to_string(id) + ",\"appName\":" + json_string(app_name) +
                ",\"summary\":" + json_string(summary) + ",\"body\":" + json_string(body) +
                ",\"actions\":" + action_list + ",\"desktopEntry\":" + json_string(desktop_entry) + "}");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "CloseNotification") == 0) {
    // Acknowledged with no reply values; nothing is logged and NotificationClosed is never
    // emitted.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    const char* capabilities[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else {
    // Answers with server name, vendor, version and spec version.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "ivra-tests", "1", "1.2"));
  }
}

// Runs from the main loop through g_unix_signal_add, not inside the raw signal handler, so it can
// call GDBus and do file I/O; G_SOURCE_CONTINUE keeps it installed, so each SIGUSR1 clicks the
// newest notification again.
gboolean on_click_signal(gpointer) {
  if (g_connection && g_last_id) {
    // A null destination broadcasts the signal to every listener on the bus.
    g_dbus_connection_emit_signal(g_connection, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", g_last_id, "default"), nullptr);
    append_line("{\"event\":\"clicked\",\"id\":" + std::to_string(g_last_id) + "}");
  }
  return G_SOURCE_CONTINUE;
}

// Called once the connection exists and before the name is acquired, so the object is exported by
// the time on_name writes the ready line.
void on_bus(GDBusConnection* connection, const char*, gpointer) {
  g_connection = connection;
  static const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {nullptr}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0], &kVTable,
                                    nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

// The ready line tells the test that the name is owned and notifications can be sent.
void on_name(GDBusConnection*, const char*, gpointer) { append_line("{\"event\":\"ready\"}"); }

// Losing the name, or failing to get it, stops the loop, and main then returns 0.
void on_name_lost(GDBusConnection*, const char*, gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <log file>\n", argv[0]);
    return 2;
  }
  g_log_path = argv[1];
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_name_lost, loop, nullptr);
  // Both signal sources are attached to the default context that the loop runs.
  g_unix_signal_add(SIGUSR1, on_click_signal, nullptr);
  // SIGTERM ends the loop; G_SOURCE_REMOVE detaches the source after the first signal.
  g_unix_signal_add(SIGTERM, [](gpointer data) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(data));
    return G_SOURCE_REMOVE;
  }, loop);
  // Blocks until SIGTERM arrives or the bus name is lost.
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
