// `ivra call <method> '<json params>'`: one operation against the data folder, without a window.
#pragma once

namespace ivra {

// Prints the result as one line of JSON and returns 0, or prints the error on standard error and
// returns 1 (2 for a usage error).
int run_call_command(int argc, char** argv);

}  // namespace ivra
