#include "relay/server/startup.h"

#include "http/server.h"
#include "relay/p2p/relay_service.h"
#include "relay/server/cli.h"
#include "relay/server/listener.h"
#include "relay/server/logging.h"
#include "relay/server/routes.h"
#include "relay/server/server_state.h"
#include "relay/server/ttl_cleanup.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace tarnwick::relay {

int run_server(int argc, const char* const* argv) {
  install_logging();
  auto outcome = parse_cli(argc, argv);
  if (auto* status = std::get_if<int>(&outcome)) return *status;
  const Cli cli = std::get<Cli>(std::move(outcome));

  if (cli.mode == RelayMode::Stateless) {
    log_warn("relay started in stateless mode: payload buffering disabled (realtime relay only)");
  }
  const std::string db_location = cli.mode == RelayMode::Stateless ? ":memory:" : cli.db;
  auto db = RelayDb::open(db_location, cli.ttl_hours, cli.max_buffer);
  if (!db) {
    log_error("failed to open database '{}': {}", db_location, diagnostic(db.error()));
    return 1;
  }
  db->purge_expired();

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(threads));

  std::shared_ptr<p2p::RelayNode> relay_node;  // lives as long as the process
  if (cli.p2p.port != 0) relay_node = start_relay_service(io.get_executor(), cli.p2p);

  ServerState initial;
  if (relay_node) initial.p2p_relay = relay_node->peer_id().to_string();
  initial.db = std::make_unique<RelayDb>(std::move(*db));
  initial.mode = cli.mode;
  initial.forward_hub = std::make_shared<StatelessForwardHub>();
  initial.pair_machine = std::make_shared<core::PairSessionMachine>(core::PairMachineConfig{
      .ttl_floor_ms = 1000,
      .min_ttl_ms = 300000,
      .max_ttl_ms = 1800000,
      .max_active_sessions_per_vault = 64,
      .max_sessions = 2048,
  });
  auto shared = std::make_shared<SharedState>(io.get_executor(), std::move(initial));

  boost::asio::co_spawn(io, run_ttl_cleanup(shared), boost::asio::detached);
  auto router = build_router(shared);

  log_info("Tarnwick relay listening on {}", cli.listen);
  auto acceptor = bind_listener(io.get_executor(), cli.listen);
  if (!acceptor) {
    log_error("failed to bind to {}: {}", cli.listen, acceptor.error());
    return 1;
  }

  std::atomic<int> exit_status{0};
  http::ServeOptions options;
  boost::asio::co_spawn(io, http::serve(*acceptor, router, options),
                        [&](std::exception_ptr failure, boost::system::error_code ec) {
                          std::string text = ec ? ec.message() : "serving ended";
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                              text = e.what();
                            }
                          }
                          log_error("server error: {}", text);
                          exit_status = 1;
                          io.stop();
                        });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  return exit_status;
}

}  // namespace tarnwick::relay
