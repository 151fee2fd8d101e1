// The executable: `ivra` opens the window, `ivra --automation` lets a WebDriver session drive it
// (tests only), and `ivra call <method> '<params>'` runs one core operation without a window.
#include <cstring>

#include "host/src/file_operations.h"
#include "host/src/run.h"
#include "runtime/cli.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "call") == 0) {
    // Printing needs the toolkit's web view, which only the host has.
    if (argc >= 3 && std::strcmp(argv[2], "account.exportIvraChatsPdf") == 0) return ivra::host::run_pdf_export_call(argc, argv);
    return ivra::run_call_command(argc, argv);
  }
  ivra::host::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    if (std::strcmp(argv[i], "--hidden") == 0) options.start_hidden = true;
  }
  return ivra::host::run(options);
}
