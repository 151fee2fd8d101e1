// Operations that read or write a file the person chooses. From the page the host answers them
// itself: it asks with the desktop's dialogs and hands the core the chosen path, so a page never
// names a file. Whatever params the page sends with them are ignored.
#pragma once

#include <functional>
#include <string>

#include "runtime/core.h"

namespace ivra::host {

// Whether the host answers `method` with its own dialogs.
bool is_host_file_operation(const std::string& method);

// Runs a host file operation for the page; `reply` gets the bridge envelope once.
void run_host_file_operation(Core& core, const std::string& method, std::function<void(const Json&)> reply);

// Under --automation only: save dialogs are answered with <folder>/<suggested file name> instead of
// being shown, so that tests drive the page's exports end to end. Empty shows the dialogs.
void set_automation_save_folder(std::string folder);

// `ivra call account.exportIvraChatsPdf '[{"path": P}]'`: prints the chats to P with an off-screen
// web view (needs a display). Prints the path, or null when there is nothing to export.
int run_pdf_export_call(int argc, char** argv);

}  // namespace ivra::host
