// GTK 4 + WebKitGTK 6 backend of the desktop platform.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "host/platform/gtk/gtk_menus.h"
#include "host/platform/gtk/gtk_reminders.h"
#include "host/platform/platform.h"
#include "host/platform/outside.h"
#include "runtime/embedded.h"

namespace ivra::host {

namespace {

// Holds everything the GTK callbacks need, reached through g_state because their handlers are
// connected with null data. It lives on run_platform's stack, so g_state is set only while the
// application runs.
struct PlatformState {
  const AppConfig* config = nullptr;
  const PlatformOptions* options = nullptr;
  PlatformDelegate* delegate = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitNetworkSession* session = nullptr;
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
  bool described = false;
};

PlatformState* g_state = nullptr;
// Set at the end of the first activation and cleared when the application run returns. It is
// atomic so it can be read from other threads.
std::atomic<bool> g_running{false};

// Builds the scheme response from the body in memory. When a content security policy is
// configured, headers carry it along with the content type. The local references are released
// after finishing.
void finish_with_response(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* scheme_response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(scheme_response, response.status, nullptr);
  webkit_uri_scheme_response_set_content_type(scheme_response, response.content_type.c_str());
  if (g_state && !g_state->options->content_security_policy.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", g_state->options->content_security_policy.c_str());
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(scheme_response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, scheme_response);
  g_object_unref(scheme_response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void fail_request(WebKitURISchemeRequest* request, const char* message) {
  // Every failure reaches the page as a not-found I/O error carrying the given message, whatever
  // its cause.
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Keeps the request, the growing buffer and the Origin header while a POST body is read
// asynchronously; on_body_read frees it.
struct RpcRead {
  WebKitURISchemeRequest* request;
  GOutputStream* buffer;
  std::string origin;
};

// The delegate may answer from another thread. The reference taken here keeps the request alive
// until the main-thread callback finishes it and drops it.
void dispatch_rpc(WebKitURISchemeRequest* request, std::string body, const std::string& origin) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  g_object_ref(request);
  g_state->delegate->handle_rpc(uri, origin, body, [request](SchemeResponse response) {
    // Scheme requests are finished on the main thread.
    auto* payload = new std::pair<WebKitURISchemeRequest*, SchemeResponse>(request, std::move(response));
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* pair = static_cast<std::pair<WebKitURISchemeRequest*, SchemeResponse>*>(data);
          finish_with_response(pair->first, pair->second);
          g_object_unref(pair->first);
          delete pair;
          return G_SOURCE_REMOVE;
        },
        payload);
  });
}

void on_body_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* read = static_cast<RpcRead*>(data);
  GError* error = nullptr;
  // Whatever the outcome, the buffer, the request reference taken in on_scheme_request and the
  // RpcRead itself are released below.
  g_output_stream_splice_finish(G_OUTPUT_STREAM(source), result, &error);
  if (error) {
    fail_request(read->request, "could not read the request");
    g_error_free(error);
  } else {
    GBytes* bytes = g_memory_output_stream_steal_as_bytes(G_MEMORY_OUTPUT_STREAM(read->buffer));
    gsize size = 0;
    const char* body = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The body is copied together with its size, so embedded zero bytes survive into the string.
    dispatch_rpc(read->request, std::string(body ? body : "", size), read->origin);
    g_bytes_unref(bytes);
  }
  g_object_unref(read->buffer);
  g_object_unref(read->request);
  delete read;
}

// Serves every ivra request. POST goes to the delegate's RPC handler with its body and Origin
// header; every other method is an asset lookup by path.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  // Only our own web view may use the application scheme.
  if (webkit_uri_scheme_request_get_web_view(request) != g_state->view) {
    fail_request(request, "not allowed");
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request without a method counts as GET and is served as an asset.
  std::string http_method = method ? method : "GET";
  if (http_method == "POST") {
    std::string origin;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      if (const char* value = soup_message_headers_get_one(headers, "Origin")) origin = value;
    }
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) {
      // With no body stream the RPC is dispatched at once with an empty body.
      dispatch_rpc(request, "", origin);
      return;
    }
    auto* read = new RpcRead{request, g_memory_output_stream_new_resizable(), origin};
    g_object_ref(request);
    // The splice closes both the request's body stream and the buffer when it ends, then calls
    // on_body_read.
    g_output_stream_splice_async(read->buffer, body,
                                 static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                                                       G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
                                 G_PRIORITY_DEFAULT, nullptr, on_body_read, read);
    g_object_unref(body);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  SchemeResponse response = g_state->delegate->serve_asset(path ? path : "/");
  // Only 404 becomes an error; any other status, such as 500, is sent as a normal response with
  // its body.
  if (response.status == 404) {
    std::string message = std::string("asset not found: ") + (path ? path : "");
    fail_request(request, message.c_str());
    return;
  }
  finish_with_response(request, response);
}

bool is_application_address(const char* uri) {
  return uri && g_str_has_prefix(uri, "ivra://app/");
}

// The only device the page may ask for is the camera, for a profile picture the person takes, and
// only from the application's own pages; microphones, screens and every other permission are
// refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  bool camera_only = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Camera-only means a user-media request for video with neither audio nor display capture.
    camera_only = webkit_user_media_permission_is_for_video_device(media) &&
                  !webkit_user_media_permission_is_for_audio_device(media) &&
                  !webkit_user_media_permission_is_for_display_device(media);
  }
  if (camera_only && is_application_address(webkit_web_view_get_uri(view))) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void open_outside(const char* uri) {
  if (!uri) return;
  // Only web, mail and telephone addresses leave the application; every other scheme is dropped.
  (void)open_outside_address(uri);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Responses pass to the default handling; only navigations and new-window requests are filtered.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  // Application pages load in the view only as navigations; a new-window request for one goes on
  // to the rules below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_application_address(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // about:blank in a frame is harmless; everything else leaves through the default application.
  if (uri && g_str_equal(uri, "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Ignored addresses open outside only when a user gesture caused them or the page asked for a
  // new window, so a script redirect alone opens nothing.
  if (webkit_navigation_action_is_user_gesture(action) || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    open_outside(uri);
  }
  return TRUE;
}

gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  // No page may print: the request is refused, so nothing happens.
  return TRUE;
}

// The page draws its own menus (a message's Copy and Delete). The web view's menu is kept only
// where it edits text; elsewhere it would open over the page's menu and hold the keyboard.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu*, WebKitHitTestResult* hit, gpointer) {
  if (webkit_hit_test_result_context_is_editable(hit)) return FALSE;
  // Asked for from the keyboard (Shift+F10, the Menu key), the menu belongs to the element that has
  // the keyboard focus: it gets the page's own menu event, as a right click would give it.
  static const char kScript[] =
      "(() => { const target = document.activeElement;"
      " if (target && target !== document.body && target.matches(':focus-visible'))"
      " target.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true })); })()";
  webkit_web_view_evaluate_javascript(view, kScript, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // on_window_created runs once, at the first committed load; described keeps later navigations
  // from calling it again.
  if (event != WEBKIT_LOAD_COMMITTED || !g_state || g_state->described) return;
  g_state->described = true;
  g_state->delegate->on_window_created();
}

// Automation is given the existing view instead of a new one, so the driver controls the main
// window.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return g_state->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, g_state->config->product_name.c_str());
  // The version reported to the automation session is fixed at 1.0.0.
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

void on_activate(GtkApplication* app, gpointer) {
  PlatformState& state = *g_state;
  // A second start of the application on the same data folder lands here: show the window.
  if (state.window) {
    gtk_window_present(state.window);
    return;
  }
  state.delegate->on_primary_started();
  // The data and cache folders come from the options, so separate data folders keep separate web
  // storage.
  state.session = webkit_network_session_new(state.options->web_data_dir.c_str(), state.options->web_cache_dir.c_str());
  state.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(state.context, "ivra", on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state.context);
  // ivra pages count as a secure context, and the scheme accepts CORS requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, "ivra");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "ivra");
  if (state.options->automation) {
    webkit_web_context_set_automation_allowed(state.context, TRUE);
    g_signal_connect(state.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state.context, "network-session",
                                            state.session, "is-controlled-by-automation",
                                            state.options->automation ? TRUE : FALSE, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(state.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Scripts cannot open windows on their own; such requests also pass through on_decide_policy.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // Tests take a picture from a simulated camera: a test machine has none.
  if (state.options->automation) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
  g_signal_connect(state.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(state.view, "print", G_CALLBACK(on_print), nullptr);
  g_signal_connect(state.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(state.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);

  const WindowConfig& window_config = state.config->main_window;
  GtkWidget* window = gtk_application_window_new(app);
  state.window = GTK_WINDOW(window);
  gtk_window_set_title(state.window, window_config.title.c_str());
  gtk_window_set_default_size(state.window, window_config.width, window_config.height);
  gtk_window_set_resizable(state.window, window_config.resizable);
  gtk_window_set_icon_name(state.window, "ivra");
  // The web view's size request is the window's minimum content size.
  gtk_widget_set_size_request(GTK_WIDGET(state.view), window_config.min_width, window_config.min_height);
  gtk_window_set_child(state.window, GTK_WIDGET(state.view));
  install_desktop_menus(app, GTK_APPLICATION_WINDOW(window), state.view, *state.options);
  // The first load starts here, and on_load_changed tells the delegate once it is committed.
  webkit_web_view_load_uri(state.view, window_config.url.c_str());
  watch_main_window_close(state.window);
  // With start_hidden the window stays hidden until a later activation or show_main_window_at
  // presents it.
  if (!state.options->start_hidden) gtk_window_present(state.window);
  g_running = true;
}

// The window icon: the PNGs compiled into the core, placed once in an icon folder that the
// toolkit's icon theme searches.
void install_window_icon(const std::string& folder) {
  // Each PNG is written to folder/hicolor/<size>/apps/ivra.png, for example
  // ".../icons/hicolor/32x32/apps/ivra.png". Resources that are missing are skipped and write
  // errors ignored. The folder is then searched by the icon theme, so the name "ivra" resolves.
  static const std::pair<const char*, const char*> kIcons[] = {{"/icons/ivra-32.png", "32x32"},
                                                               {"/icons/ivra-128.png", "128x128"}};
  for (const auto& [resource, size] : kIcons) {
    auto png = resources::read(resource);
    if (!png) continue;
    std::string directory = folder + "/hicolor/" + size + "/apps";
    g_mkdir_with_parents(directory.c_str(), 0700);
    std::string path = directory + "/ivra.png";
    g_file_set_contents(path.c_str(), png->data(), static_cast<gssize>(png->size()), nullptr);
  }
  gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gdk_display_get_default()), folder.c_str());
}

}  // namespace

int run_platform(const AppConfig& config, const PlatformOptions& options, PlatformDelegate& delegate) {
  if (!gtk_init_check()) {
    std::fprintf(stderr, "error while running Ivra desktop shell: cannot open a display\n");
    // Returns 101 when no display can be opened; otherwise it returns the status of
    // g_application_run.
    return 101;
  }
  install_window_icon(options.web_cache_dir + "/icons");
  PlatformState state;
  state.config = &config;
  state.options = &options;
  state.delegate = &delegate;
  g_state = &state;
  // One window per data folder: a second start hands over to the first and ends. A window
  // driven by automation is always its own process, since its driver started it to talk to it.
  const std::string& id = options.application_id.empty() ? config.identifier : options.application_id;
  GtkApplication* app =
      gtk_application_new(id.c_str(), options.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
  // The reminder actions are installed on the application before it runs.
  install_reminder_actions(app, &delegate, options.keep_running);
  int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_running = false;
  g_object_unref(app);
  // g_state is cleared because state is about to go out of scope. Callbacks queued after the run
  // then find no state.
  g_state = nullptr;
  return status;
}

// Unlike the one-argument version, this one reports the reason through error and does not look for
// a handler before launching.
bool open_outside_address(const std::string& address, std::string& error) {
  g_autofree char* scheme = g_uri_parse_scheme(address.c_str());
  // Only web, mail and phone addresses leave the application; every other scheme is dropped.
  if (!scheme || (g_ascii_strcasecmp(scheme, "https") != 0 && g_ascii_strcasecmp(scheme, "http") != 0 &&
                  g_ascii_strcasecmp(scheme, "mailto") != 0 && g_ascii_strcasecmp(scheme, "tel") != 0)) {
    error = "this kind of address does not open outside Ivra";
    return false;
  }
  GError* failure = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), nullptr, &failure)) {
    error = failure ? failure->message : "unknown error";
    if (failure) g_error_free(failure);
    return false;
  }
  return true;
}

void evaluate_in_main_window(const std::string& script) {
  // The script is copied, so the caller need not keep it. It runs on the main thread, does nothing
  // when no view exists, and its result is not awaited.
  auto* copy = new std::string(script);
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::string> owned(static_cast<std::string*>(data));
        if (g_state && g_state->view) {
          webkit_web_view_evaluate_javascript(g_state->view, owned->c_str(), static_cast<gssize>(owned->size()),
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        return G_SOURCE_REMOVE;
      },
      copy);
}

void show_main_window_at(const std::string& path) {
  auto* copy = new std::string(path);
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::string> owned(static_cast<std::string*>(data));
        if (!g_state || !g_state->window || !g_state->view) return G_SOURCE_REMOVE;
        std::string address = "ivra://app" + (owned->empty() || (*owned)[0] != '/' ? "/" + *owned : *owned);
        webkit_web_view_load_uri(g_state->view, address.c_str());
        gtk_window_present(g_state->window);
        return G_SOURCE_REMOVE;
      },
      copy);
}

void show_startup_error(const std::string& title, const std::string& message) {
  // Without a display the function returns at once and shows nothing.
  if (!gtk_init_check()) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Both a button response and closing the dialog quit the private loop, so the call returns once
  // the dialog is dismissed.
  g_signal_connect_swapped(dialog, "response", G_CALLBACK(g_main_loop_quit), loop);
  g_signal_connect_swapped(dialog, "close-request", G_CALLBACK(g_main_loop_quit), loop);
  gtk_window_present(GTK_WINDOW(dialog));
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

}  // namespace ivra::host
