// The server's entry point: start-up in its fixed order, then serving until
// SIGTERM or SIGINT (the orderly shutdown of shutdown.h), a kill, or a
// serving failure.
#pragma once

namespace tarnwick::relay {

// Returns the process exit status: 0 (--help, --version, or after the
// orderly shutdown), 1 (start-up or serving failed) or 2 (command line
// refused). A second signal during the shutdown ends the process from
// within, with 128 + its number.
int run_server(int argc, const char* const* argv);

}  // namespace tarnwick::relay
