/*
 * Answers the page's export, load and restore calls with desktop dialogs. It asks the core for a
 * suggested file name and title, takes a path from a save or open dialog (or from the automation
 * folder), then calls the core with that path. PDF export instead fetches HTML from the core and
 * prints it to the path. Each route answers through the reply with a bridge envelope, and a
 * cancelled dialog answers {"result": null}; the same printing also serves the windowless
 * command-line call.
 */
#include "host/src/file_operations.h"
#include "runtime/json_limits.h"

#include <iostream>
#include <memory>

#include "host/platform/platform.h"

namespace ivra::host {

namespace {

// Bridge method names the host intercepts; once a path is chosen, the two JSON export names are
// forwarded to the core unchanged.
constexpr const char* kExportBackup = "account.exportBackupJson";
constexpr const char* kExportChatsJson = "account.exportIvraChatsJson";
constexpr const char* kExportChatsPdf = "account.exportIvraChatsPdf";
constexpr const char* kLoadBackup = "account.loadBackupFromUri";
constexpr const char* kRestoreBackup = "account.restoreBackupFromUri";

Json null_result() { return Json{{"result", nullptr}}; }

Json error_envelope(const std::string& code, const std::string& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}};
}

using Reply = std::function<void(const Json&)>;

// A function-local static, so the folder set once by set_automation_save_folder is read by every
// later save; empty means the dialog is shown.
std::string& automation_save_folder() {
  static std::string folder;
  return folder;
}

// Asks the core for the file name and dialog title of an export, then for a place to save it.
// Nothing to export, or a cancelled dialog, answers null.
void ask_where_to_save(Core& core, const std::string& kind, Reply reply, std::function<void(std::string)> chosen) {
  core.call("account.exportFileName", Json::array({kind}),
            [reply, chosen = std::move(chosen)](const Json& envelope) mutable {
              if (envelope.contains("error")) return reply(envelope);
              const Json& result = envelope["result"];
              if (!result.is_object()) return reply(null_result());
              std::string filename = result.value("filename", "");
              // Under automation no dialog is shown: folder "/tmp/out" and file name "chats.pdf"
              // give "/tmp/out/chats.pdf".
              if (!automation_save_folder().empty()) return chosen(automation_save_folder() + "/" + filename);
              choose_save_path(result.value("title", ""), filename,
                               [reply, chosen = std::move(chosen)](std::string path) {
                                 // An empty path answers null, as for a cancelled dialog.
                                 if (path.empty()) return reply(null_result());
                                 chosen(path);
                               });
            });
}

void print_chats(Core& core, const std::string& path, Reply reply) {
  core.call("account.buildIvraChatsPdfDocument", Json::array(), [path, reply](const Json& envelope) {
    if (envelope.contains("error")) return reply(envelope);
    const Json& document = envelope["result"];
    if (!document.is_object()) return reply(null_result());
    print_html_to_pdf(document.value("html", ""), path, [path, reply](std::string error) {
      // A non-empty error string from printing becomes an io_error envelope; otherwise the answer
      // is the path written.
      if (!error.empty()) return reply(error_envelope("io_error", error));
      reply(Json{{"result", path}});
    });
  });
}

}  // namespace

void set_automation_save_folder(std::string folder) { automation_save_folder() = std::move(folder); }

bool is_host_file_operation(const std::string& method) {
  return method == kExportBackup || method == kExportChatsJson || method == kExportChatsPdf || method == kLoadBackup ||
         method == kRestoreBackup;
}

void run_host_file_operation(Core& core, const std::string& method, Reply reply) {
  if (method == kExportBackup || method == kExportChatsJson) {
    std::string kind = method == kExportBackup ? "backup" : "chats_json";
    // The core gets the original method with params [{"path": path}], and its envelope goes to the
    // page as it is.
    ask_where_to_save(core, kind, reply, [&core, method, reply](std::string path) {
      core.call(method, Json::array({Json{{"path", path}}}), reply);
    });
    return;
  }
  if (method == kExportChatsPdf) {
    ask_where_to_save(core, "chats_pdf", reply, [&core, reply](std::string path) { print_chats(core, path, reply); });
    return;
  }
  if (method == kLoadBackup || method == kRestoreBackup) {
    // The open dialog's title is the core's text for the restore button; an error or a non-string
    // answer leaves the title empty instead of failing.
    core.call("frame.t", Json::array({"settings.backup_restore_button"}), [&core, method, reply](const Json& title) {
      std::string text = title.contains("result") && title["result"].is_string() ? title["result"].get<std::string>() : "";
      choose_open_path(text, "application/json", [&core, method, reply](std::string path) {
        if (path.empty()) return reply(null_result());
        // Load and restore take the path as a bare string parameter, unlike the exports' {"path"}
        // object.
        core.call(method, Json::array({path}), reply);
      });
    });
    return;
  }
  reply(error_envelope("invalid_argument", "not a file operation: " + method));
}

int run_pdf_export_call(int argc, char** argv) {
  // argv[3] holds the JSON params after `ivra call <method>`; with fewer arguments the empty array
  // fails the check below and usage is printed.
  Json params = argc >= 4 ? parse_json_bounded(argv[3]) : Json::array();
  if (params.is_discarded() || !params.is_array() || params.empty() || !params[0].is_object() ||
      !params[0].contains("path") || !params[0]["path"].is_string() || params[0]["path"].get<std::string>().empty()) {
    std::cerr << "usage: ivra call account.exportIvraChatsPdf '[{\"path\": \"/folder/chats.pdf\"}]'\n";
    // Exit 2 is bad usage, 1 a failure of the core or of printing, 0 success with the path
    // printed.
    return 2;
  }
  std::string path = params[0]["path"].get<std::string>();
  CoreOptions options;
  options.data_dir = default_data_dir();
  auto core = Core::open(std::move(options));
  if (!core.ok()) {
    std::cerr << "ivra: " << core.status().message() << "\n";
    return 1;
  }
  Json envelope;
  // The reply stores the envelope and calls finish; the envelope is read only after run_headless
  // has returned.
  bool started = run_headless([&](std::function<void()> finish) {
    print_chats(*core.value(), path, [&envelope, finish](const Json& answer) {
      envelope = answer;
      finish();
    });
  });
  if (!started) {
    std::cerr << "ivra call: printing to PDF needs a display\n";
    return 1;
  }
  if (envelope.contains("error")) {
    std::cerr << "ivra call: " << envelope["error"].value("code", "error") << ": " << envelope["error"].value("message", "")
              << "\n";
    return 1;
  }
  std::cout << envelope["result"].dump() << "\n";
  return 0;
}

}  // namespace ivra::host
