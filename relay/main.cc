/*
 * Passes the command line to run_server() and returns its exit code.
 */
#include "relay/server/startup.h"

int main(int argc, char** argv) { return tarnwick::relay::run_server(argc, argv); }
