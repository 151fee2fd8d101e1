// The executable: `ivra` opens the window, `ivra --automation` lets a WebDriver session drive it
// (tests only), and `ivra call <method> '<params>'` runs one core operation without a window. Only
// the core is linked in; the window's libraries are loaded when a window is opened, so a call
// starts as fast as the core allows.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/src/window_library.h"
#include "runtime/cli.h"

namespace {

// The folder of the running executable, with its trailing slash; empty when it cannot be told.
std::string executable_folder() {
  char path[PATH_MAX];
  ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (size <= 0) return {};
  std::string folder(path, static_cast<size_t>(size));
  return folder.substr(0, folder.rfind('/') + 1);
}

// Loads the window library beside the executable and runs `entry` from it. Exit status 101 is the
// host's failure, as for a window that could not start.
int run_from_window_library(const char* entry, int argc, char** argv) {
  std::string library = executable_folder() + IVRA_WINDOW_LIBRARY;
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "ivra: the window library could not be loaded (%s)\n", ::dlerror());
    return 101;
  }
  auto run = reinterpret_cast<int (*)(int, char**)>(::dlsym(handle, entry));
  if (!run) {
    std::fprintf(stderr, "ivra: the window library %s has no entry %s\n", library.c_str(), entry);
    return 101;
  }
  return run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "call") == 0) {
    // Printing needs the toolkit's web view, which only the window library has.
    if (argc >= 3 && std::strcmp(argv[2], "account.exportIvraChatsPdf") == 0) {
      return run_from_window_library("ivra_window_pdf_export_call", argc, argv);
    }
    return ivra::run_call_command(argc, argv);
  }
  return run_from_window_library("ivra_window_main", argc, argv);
}
