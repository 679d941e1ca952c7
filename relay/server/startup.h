// The server's entry point: start-up in its fixed order, then serving until
// the process is killed or serving fails.
#pragma once

namespace tarnwick::relay {

// Returns the process exit status: 0, 1 (start-up or serving failed) or 2
// (command line refused).
int run_server(int argc, const char* const* argv);

}  // namespace tarnwick::relay
