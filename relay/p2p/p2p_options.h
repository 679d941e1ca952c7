// The relay node's limits that the command line can set. Unset ones keep the
// node's own defaults (p2p/swarm/swarm.h), which are stated there only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
  // --trusted-proxy (set by start-up): peers that must name their client
  // in a PROXY protocol header; null: nobody.
  std::shared_ptr<const proxy::TrustedProxies> trusted_proxies;
};

}  // namespace tarnwick::relay
