// The relay node's limits that the command line can set. Unset ones keep the
// node's own defaults (p2p/swarm/swarm.h), which are stated there only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/multiaddr/multiaddr.h"
#include "p2p/transport/addresses.h"
#include "proxy/trusted_proxies.h"

namespace tarnwick::relay {

struct P2pOptions {
  std::uint16_t port = 4001;  // 0: no relay node
  std::optional<std::uint64_t> idle_timeout_secs;
  std::optional<std::uint64_t> max_connections_per_ip;
  std::optional<std::uint64_t> stream_buffer_budget;  // bytes
  // --p2p-max-connections: connections in total, set-ups included.
  std::optional<std::uint64_t> max_connections;
  // --p2p-identity: the key file that keeps the PeerId across restarts;
  // unset: a fresh identity each start.
  std::optional<std::string> identity_path;
  // --p2p-listen: the listeners; empty: TCP on 0.0.0.0 and `port`.
  std::vector<p2p::ListenAddress> listen;
  // --p2p-announce: what peers are told to reach the node on.
  std::vector<p2p::Multiaddr> announce;
  // --p2p-tls-cert, --p2p-tls-key: both set exactly when a listener is
  // /tls/ws (the command line checks it).
  std::optional<std::string> tls_cert_path;
  std::optional<std::string> tls_key_path;
  // --trusted-proxy (set by start-up): peers that must name their client
  // in a PROXY protocol header, on every listener; null: nobody.
  std::shared_ptr<const proxy::TrustedProxies> trusted_proxies;
};

}  // namespace tarnwick::relay
