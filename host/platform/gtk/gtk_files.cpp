// GTK 4 file dialogs (GtkFileDialog, or the native file chooser before GTK 4.10) and printing HTML
// to PDF with an off-screen web view.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "host/platform/platform.h"

namespace ivra::host {

namespace {

using PathDone = std::function<void(std::string)>;

// The task moves to the heap so it outlives this call until the default main context runs it.
// g_main_context_invoke runs it at once if the calling thread can own that context, and otherwise
// queues it. The callback takes ownership and deletes it after one run.
void on_main_thread(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
        (*task)();
        // Returning G_SOURCE_REMOVE makes the invocation one-shot.
        return G_SOURCE_REMOVE;
      },
      owned);
}

// This is the parent for the dialogs: the active window of the default GtkApplication. It is null
// when there is no application or no active window, and then the dialog opens without a parent.
GtkWindow* main_window() {
  GApplication* app = g_application_get_default();
  if (!app || !GTK_IS_APPLICATION(app)) return nullptr;
  return gtk_application_get_active_window(GTK_APPLICATION(app));
}

// An empty string stands for "nothing chosen". Both a null file and a file that has no local path
// come out as "".
std::string path_of(GFile* file) {
  if (!file) return "";
  g_autofree char* path = g_file_get_path(file);
  return path ? path : "";
}

#if GTK_CHECK_VERSION(4, 10, 0)
void on_save_chosen(GObject* source, GAsyncResult* result, gpointer data) {
  // Ownership of the heap callback returns here, and unique_ptr frees it on every path.
  std::unique_ptr<PathDone> done(static_cast<PathDone*>(data));
  GError* error = nullptr;
  GFile* file = gtk_file_dialog_save_finish(GTK_FILE_DIALOG(source), result, &error);
  // A cancelled or failed dialog leaves a null file, so done receives "". The error text itself is
  // dropped.
  if (error) g_error_free(error);
  std::string path = path_of(file);
  if (file) g_object_unref(file);
  (*done)(path);
}

void on_open_chosen(GObject* source, GAsyncResult* result, gpointer data) {
  // This works like the save case, for the open dialog: a cancel or a failure gives done an empty
  // path.
  std::unique_ptr<PathDone> done(static_cast<PathDone*>(data));
  GError* error = nullptr;
  GFile* file = gtk_file_dialog_open_finish(GTK_FILE_DIALOG(source), result, &error);
  if (error) g_error_free(error);
  std::string path = path_of(file);
  if (file) g_object_unref(file);
  (*done)(path);
}

#else
// Before GTK 4.10 the desktop's dialogs come through the native file chooser.
void on_native_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<PathDone> done(static_cast<PathDone*>(data));
  std::string path;
  // Any response other than accept, such as cancel or closing the chooser, leaves the path empty.
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    path = path_of(file);
    if (file) g_object_unref(file);
  }
  // The chooser's response is its last use, so the reference created by the caller is released
  // here, before done runs.
  g_object_unref(dialog);
  (*done)(path);
}

void show_native(GtkFileChooserNative* chooser, PathDone done) {
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  // The heap PathDone is the signal's user data, and on_native_response reclaims it when the
  // response arrives.
  g_signal_connect(chooser, "response", G_CALLBACK(on_native_response), new PathDone(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}
#endif

// A print that has not finished within this time is reported as failed (a web view that never
// reports the end of its print job must not leave the export waiting for ever).
constexpr guint kPrintTimeLimitMs = 60000;

// Holds the state of one HTML-to-PDF export and is shared by the load, print and timer callbacks
// through their user-data pointer. Whichever callback ends last calls release_job, and answered
// makes sure done runs only once.
struct PrintJob {
  WebKitWebView* view = nullptr;
  std::string path;
  std::string temp_path;
  std::function<void(std::string)> done;
  std::string failure;      // what the print operation reported before it finished
  guint time_limit = 0;     // the timer source, 0 once it fired or was removed
  bool answered = false;    // `done` ran (on success, failure or the time limit)
  bool printing = false;    // a print operation runs and still holds the job
};

// The timer and every view handler that carries this job are removed before the view is dropped
// and the job deleted, so no later callback can reach freed memory.
void release_job(PrintJob* job) {
  if (job->time_limit) g_source_remove(job->time_limit);
  job->time_limit = 0;
  if (job->view) {
    g_signal_handlers_disconnect_by_data(job->view, job);
    g_object_unref(job->view);
    job->view = nullptr;
  }
  delete job;
}

// Answers once. The temporary file becomes the target only on success and only while the caller
// still waits: after the time limit nothing is written.
void answer(PrintJob* job, std::string error) {
  // Second and later calls stop here, for example a print that finishes after the time limit has
  // already answered.
  if (job->answered) return;
  job->answered = true;
  if (job->time_limit) g_source_remove(job->time_limit);
  job->time_limit = 0;
  if (error.empty()) {
    // On success the temporary file is opened and fsync'd so its bytes reach the disk, then
    // renamed over the target. The temporary file lies next to the target, so the rename stays on
    // one filesystem and replaces the target in one step.
    int fd = open(job->temp_path.c_str(), O_RDONLY);
    if (fd < 0) {
      error = "the PDF was not written";
    } else {
      if (fsync(fd) != 0) error = "the PDF could not be synced";
      close(fd);
    }
    if (error.empty() && std::rename(job->temp_path.c_str(), job->path.c_str()) != 0) error = "the PDF could not be saved";
  }
  // Any failure, including one reported by the print operation, removes the temporary file and
  // leaves the target as it was.
  if (!error.empty()) unlink(job->temp_path.c_str());
  // done is moved out before it runs, so the job no longer holds the caller's callback or its
  // captures.
  auto done = std::move(job->done);
  done(error);
}

gboolean on_print_time_limit(gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  // time_limit is cleared first because returning G_SOURCE_REMOVE removes this source. Neither
  // answer nor release_job must remove it a second time.
  job->time_limit = 0;
  answer(job, "printing to PDF did not finish in time");
  // A print operation still running keeps the job until it ends; it then only removes its file.
  if (!job->printing) release_job(job);
  return G_SOURCE_REMOVE;
}

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  // Only the first failure message is kept. on_print_finished passes it to answer, and an empty
  // message means success.
  if (job->failure.empty()) job->failure = error && error->message ? error->message : "printing failed";
}

// This is the end of a print. It drops its handlers and the operation created in start_printing,
// then answers with any recorded failure unless the time limit already answered, and frees the
// job.
void on_print_finished(WebKitPrintOperation* operation, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  g_signal_handlers_disconnect_by_data(operation, job);
  g_object_unref(operation);
  job->printing = false;
  if (job->answered) {
    unlink(job->temp_path.c_str());  // too late: the caller was told it failed
  } else {
    answer(job, job->failure);
  }
  release_job(job);
}

// Prints to the "Print to File" printer in PDF format, into the temporary file's URI, on A4 paper
// with its default margins. The local settings and page references are released once they are
// handed to the operation.
void start_printing(PrintJob* job) {
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  g_autofree char* uri = g_filename_to_uri(job->temp_path.c_str(), nullptr, nullptr);
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  GtkPageSetup* page = gtk_page_setup_new();
  GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
  gtk_page_setup_set_paper_size_and_default_margins(page, a4);
  gtk_paper_size_free(a4);
  WebKitPrintOperation* operation = webkit_print_operation_new(job->view);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_set_page_setup(operation, page);
  g_object_unref(settings);
  g_object_unref(page);
  g_signal_connect(operation, "failed", G_CALLBACK(on_print_failed), job);
  g_signal_connect(operation, "finished", G_CALLBACK(on_print_finished), job);
  // printing is set before the print starts. A time limit that fires meanwhile then answers but
  // leaves the job for on_print_finished to free.
  job->printing = true;
  webkit_print_operation_print(operation);
}

void on_document_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  // Printing starts only at the finished load and only when the job has neither answered nor begun
  // printing. The handler then disconnects itself so no later load event starts a second print.
  if (event != WEBKIT_LOAD_FINISHED || job->answered || job->printing) return;
  g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_document_loaded), data);
  start_printing(job);
}

gboolean on_document_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError* error, gpointer data) {
  auto* job = static_cast<PrintJob*>(data);
  // A failed load answers with the error and frees the job, unless a print already owns it or the
  // time limit has answered. Returning TRUE stops further handling of the failure.
  if (!job->printing && !job->answered) {
    answer(job, std::string("the document could not be laid out: ") + (error ? error->message : "unknown error"));
    release_job(job);
  }
  return TRUE;
}

// The document is loaded once from memory; any other navigation or fetch is refused.
gboolean on_document_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are left to the default handling; only navigation and new-window requests
  // are filtered.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The initial load, whose base URI is about:blank, passes. A link or redirect to an http address
  // is ignored.
  if (uri && g_str_has_prefix(uri, "about:")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace

// Declared ahead because print_html_to_pdf, which posts the work to the main thread, comes before
// the definition.
void print_on_main_thread(const std::string& html, const std::string& path, std::function<void(std::string)> done);

void choose_save_path(const std::string& title, const std::string& suggested_name, PathDone done) {
  on_main_thread([title, suggested_name, done = std::move(done)]() mutable {
    // The dialog starts in the user's Documents folder, or in the home folder when there is none.
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    GFile* folder = g_file_new_for_path(documents ? documents : g_get_home_dir());
#if GTK_CHECK_VERSION(4, 10, 0)
    GtkFileDialog* dialog = gtk_file_dialog_new();
    gtk_file_dialog_set_title(dialog, title.c_str());
    gtk_file_dialog_set_modal(dialog, TRUE);
    gtk_file_dialog_set_initial_name(dialog, suggested_name.c_str());
    gtk_file_dialog_set_initial_folder(dialog, folder);
    // The heap PathDone goes to on_save_chosen, which frees it and calls done with the chosen path
    // or "".
    gtk_file_dialog_save(dialog, main_window(), nullptr, on_save_chosen, new PathDone(std::move(done)));
    g_object_unref(dialog);
#else
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), main_window(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested_name.c_str());
    show_native(chooser, std::move(done));
#endif
    // The folder was only passed to the dialog set-up, so this local reference is released after
    // both variants.
    g_object_unref(folder);
  });
}

void choose_open_path(const std::string& title, const std::string& mime_type, PathDone done) {
  on_main_thread([title, mime_type, done = std::move(done)]() mutable {
    GtkFileFilter* filter = gtk_file_filter_new();
    // The filter accepts the given MIME type and also any name ending in json, so JSON files whose
    // type is not detected still appear.
    gtk_file_filter_add_mime_type(filter, mime_type.c_str());
    gtk_file_filter_add_suffix(filter, "json");
#if GTK_CHECK_VERSION(4, 10, 0)
    GtkFileDialog* dialog = gtk_file_dialog_new();
    gtk_file_dialog_set_title(dialog, title.c_str());
    gtk_file_dialog_set_modal(dialog, TRUE);
    GListStore* filters = g_list_store_new(GTK_TYPE_FILE_FILTER);
    g_list_store_append(filters, filter);
    gtk_file_dialog_set_filters(dialog, G_LIST_MODEL(filters));
    gtk_file_dialog_set_default_filter(dialog, filter);
    g_object_unref(filters);
    // on_open_chosen receives and frees the heap PathDone.
    gtk_file_dialog_open(dialog, main_window(), nullptr, on_open_chosen, new PathDone(std::move(done)));
    g_object_unref(dialog);
#else
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), main_window(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    show_native(chooser, std::move(done));
#endif
    g_object_unref(filter);
  });
}

void print_html_to_pdf(const std::string& html, const std::string& path, std::function<void(std::string)> done) {
  // html and path are copied into the task, so the caller's strings may go away before the main
  // thread runs it. done gets "" on success or an error message.
  on_main_thread([html, path, done = std::move(done)]() mutable { print_on_main_thread(html, path, std::move(done)); });
}

void print_on_main_thread(const std::string& html, const std::string& path, std::function<void(std::string)> done) {
  auto* job = new PrintJob();
  job->path = path;
  g_autofree char* random = g_uuid_string_random();
  // For example, "/home/x/report.pdf" becomes "/home/x/report.pdf.tmp-" followed by a random UUID,
  // so two exports to the same target never share a temporary file.
  job->temp_path = path + ".tmp-" + random;
  job->done = std::move(done);
  // An ephemeral session keeps nothing from the printed document, and with JavaScript turned off
  // the HTML is only laid out.
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  job->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, nullptr));
  g_object_unref(session);
  // Sinking the floating reference makes the job own the view until release_job.
  g_object_ref_sink(job->view);
  WebKitSettings* settings = webkit_web_view_get_settings(job->view);
  webkit_settings_set_enable_javascript(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The policy handler needs no job, so it is connected with null data.
  g_signal_connect(job->view, "decide-policy", G_CALLBACK(on_document_policy), nullptr);
  g_signal_connect(job->view, "load-changed", G_CALLBACK(on_document_loaded), job);
  g_signal_connect(job->view, "load-failed", G_CALLBACK(on_document_load_failed), job);
  guint limit = kPrintTimeLimitMs;
  // Tests shorten the limit to see it fire.
  if (const char* override_ms = g_getenv("IVRA_PRINT_TIME_LIMIT_MS")) {
    // Only values from 1 to 60000 are taken. For example, "500" gives a half-second limit, while
    // "0", "abc" or "90000" keep 60000.
    guint64 parsed = g_ascii_strtoull(override_ms, nullptr, 10);
    if (parsed > 0 && parsed <= kPrintTimeLimitMs) limit = static_cast<guint>(parsed);
  }
  // The timer starts before the load, so layout time counts toward the limit.
  job->time_limit = g_timeout_add(limit, on_print_time_limit, job);
  webkit_web_view_load_html(job->view, html.c_str(), "about:blank");
}

// Runs work inside a fresh main loop without any window. work receives a finish function that
// quits the loop, and false is returned only when GTK cannot start.
bool run_headless(const std::function<void(std::function<void()> finish)>& work) {
  if (!gtk_init_check()) return false;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The work starts from an idle callback, so it runs only once the loop runs and a finish that
  // comes at once (from any thread) is not lost. Invoking it directly would run it before the
  // loop starts, and a quick finish would be undone by g_main_loop_run.
  struct Start {
    const std::function<void(std::function<void()>)>* work;
    GMainLoop* loop;
  };
  g_idle_add_once(
      [](gpointer data) {
        // Start holds a pointer to work, which stays valid because run_headless does not return
        // until the loop has quit.
        std::unique_ptr<Start> start(static_cast<Start*>(data));
        GMainLoop* loop = start->loop;
        (*start->work)([loop] { g_main_loop_quit(loop); });
      },
      new Start{&work, loop});
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return true;
}

}  // namespace ivra::host
