// The host's single entry: builds the configuration, opens the core and runs the window.
#pragma once

namespace ivra::host {

struct RunOptions {
  bool automation = false;
  bool start_hidden = false;  // started at login to keep reminders: no window is shown
};

// Returns the process exit status: 0 when the window was closed, 101 on a failure of the host.
int run(const RunOptions& options = {});

}  // namespace ivra::host
