// The window library (GTK and WebKit) and how the executable reaches it: the library lies next to
// the executable and is loaded on demand; each entry takes the command line and returns the
// process exit status.
#pragma once

// The file name of the library, looked up in the executable's own folder.
#define IVRA_WINDOW_LIBRARY "libivra_window.so"

extern "C" {
// Opens the window: `ivra [--automation] [--hidden]`.
int ivra_window_main(int argc, char** argv);
// `ivra call account.exportIvraChatsPdf '[{"path": P}]'`, which prints with an off-screen web view.
int ivra_window_pdf_export_call(int argc, char** argv);
}
