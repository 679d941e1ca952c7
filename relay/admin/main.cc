// tarnwick-relay-admin: the operator's tool beside the server. Exit status
// 0 on success, 1 when the command failed (one "error: ..." line on
// standard error), 2 for a refused command line.
#include "relay/admin/admin_cli.h"
#include "relay/admin/admin_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <iostream>

int main(int argc, char** argv) {
  using namespace tarnwick::relay;
  auto parsed = parse_admin_cli(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, run_admin_command(std::get<AdminOptions>(std::move(parsed))),
                                    boost::asio::use_future);
  io.run();
  if (auto failure = done.get()) {
    std::cerr << "error: " << *failure << "\n";
    return 1;
  }
  return 0;
}
