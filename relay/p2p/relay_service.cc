/*
 * Brings up the relay node in two steps. start_relay_service lays the options that were set over
 * the node's defaults, settles the identity, builds the node and has it listen. run_relay_service
 * then takes that node, which must not be null, lowers its connection cap and starts its loop.
 */
#include "relay/p2p/relay_service.h"

#include "relay/base/logging.h"
#include "relay/p2p/p2p_identity.h"

#include <boost/asio/co_spawn.hpp>

#include <algorithm>

namespace tarnwick::relay {
namespace {

LogLevel to_server_level(p2p::LogLevel level) {
  switch (level) {
    case p2p::LogLevel::Debug: return LogLevel::Debug;
    case p2p::LogLevel::Info: return LogLevel::Info;
    case p2p::LogLevel::Warn: return LogLevel::Warn;
    case p2p::LogLevel::Error: return LogLevel::Error;
  }
  // Reached only by a value that none of the cases names; it is logged as an error so that the
  // line is not lost to a level filter.
  return LogLevel::Error;
}

}  // namespace

std::shared_ptr<p2p::RelayNode> start_relay_service(boost::asio::any_io_executor executor, const P2pOptions& p2p,
                                                    std::shared_ptr<p2p::RelayObserver> observer) {
  p2p::RelayNodeOptions options;
  options.observer = std::move(observer);
  options.log = [](p2p::LogLevel level, std::string_view message) {
    const LogLevel server_level = to_server_level(level);
    if (log_enabled(SERVER_TARGET, server_level)) log_line(SERVER_TARGET, server_level, message);
  };
  options.listen = p2p.listen;
  options.announce = p2p.announce;
  if (p2p.tls_cert_path && p2p.tls_key_path) options.tls = p2p::TlsFiles{*p2p.tls_cert_path, *p2p.tls_key_path};
  // A reference into options, so the writes below must come before options is moved into build.
  p2p::SwarmConfig& swarm = options.swarm;
  if (p2p.idle_timeout_secs) swarm.connection.idle_timeout = std::chrono::seconds(*p2p.idle_timeout_secs);
  if (p2p.max_connections_per_ip) swarm.max_connections_per_ip = static_cast<std::size_t>(*p2p.max_connections_per_ip);
  if (p2p.max_connections) swarm.max_connections = static_cast<std::size_t>(*p2p.max_connections);
  // Must follow the line that sets the total: with 128 set-ups allowed and a total of 50, set-ups
  // drop to 50. A larger total does not raise them.
  swarm.max_pending_setups = std::min(swarm.max_pending_setups, swarm.max_connections);
  if (p2p.stream_buffer_budget) swarm.stream_buffer_budget = static_cast<std::size_t>(*p2p.stream_buffer_budget);
  swarm.trusted_proxies = p2p.trusted_proxies;
  std::optional<p2p::Ed25519KeyPair> identity;
  if (p2p.identity_path) {
    auto stored = load_or_create_p2p_identity(*p2p.identity_path);
    if (!stored) {
      log_error("failed to start libp2p relay: {}", stored.error());
      return nullptr;
    }
    log_info("libp2p identity {} {}", stored->created ? "created in" : "read from", *p2p.identity_path);
    identity = std::move(stored->key);
  }
  // Both arguments are moved from here, and swarm refers into options, so none of the three may be
  // read afterwards.
  auto node = p2p::RelayNode::build(std::move(options), std::move(identity));
  if (!node) {
    log_error("failed to start libp2p relay: {}", node.error());
    return nullptr;
  }
  (*node)->listen(executor, p2p.port);
  return *node;
}

void run_relay_service(const std::shared_ptr<p2p::RelayNode>& node, boost::asio::any_io_executor executor,
                       const P2pOptions& p2p, std::uint64_t descriptor_share) {
  // The cap goes first so that the limits logged below are those in force after it.
  node->cap_connections(static_cast<std::size_t>(descriptor_share));
  const p2p::SwarmConfig& swarm = node->swarm_config();
  log_info("libp2p limits: {} connections ({} per IP address), {} set-ups ({} per IP address), "
           "stream buffer budget {} bytes, idle timeout {} s",
           swarm.max_connections, swarm.max_connections_per_ip, swarm.max_pending_setups,
           swarm.max_pending_setups_per_ip, swarm.stream_buffer_budget, swarm.connection.idle_timeout.count());
  // The task is not given a share in node here, so the caller's pointer has to keep the node alive
  // while the loop runs.
  boost::asio::co_spawn(executor, node->run(executor, p2p.port), log_failure_of("libp2p relay"));
}

}  // namespace tarnwick::relay
