// The entry points of the window library. The executable loads this library only when it opens a
// window (or prints with a web view), so that `ivra call` never loads the toolkit. The core is not
// linked in here: its symbols come from the executable that loaded the library.
#include <cstring>

#include "host/src/file_operations.h"
#include "host/src/run.h"
#include "host/src/window_library.h"

extern "C" int ivra_window_main(int argc, char** argv) {
  ivra::host::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    if (std::strcmp(argv[i], "--hidden") == 0) options.start_hidden = true;
  }
  return ivra::host::run(options);
}

extern "C" int ivra_window_pdf_export_call(int argc, char** argv) { return ivra::host::run_pdf_export_call(argc, argv); }
