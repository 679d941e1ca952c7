// The process-wide state of the HTTP API, behind the one server lock.
#pragma once

#include "core/pair/pair_session_machine.h"
#include "relay/server/async_lock.h"
#include "relay/server/cli.h"
#include "relay/store/relay_db.h"
#include "relay/sync/forward_hub.h"

#include <memory>
#include <optional>
#include <string>

namespace tarnwick::relay {

struct ServerState {
  // The store; its SQLite connection is used only while the lock is held.
  std::unique_ptr<RelayDb> db;
  RelayMode mode = RelayMode::StoreAndForward;
  // Per-vault broadcast channels of stateless mode; synchronises itself.
  std::shared_ptr<StatelessForwardHub> forward_hub;
  // The pairing machine has its own lock: handlers copy this handle under the
  // server lock and call the machine after releasing it.
  std::shared_ptr<core::PairSessionMachine> pair_machine;
  // The circuit relay node's PeerId, present only when the node was built.
  std::optional<std::string> p2p_relay;
};

// ServerState and its lock; shared by the router and the TTL clean-up task.
// `state` is touched only while `lock` is held.
struct SharedState {
  SharedState(boost::asio::any_io_executor executor, ServerState initial)
      : lock(std::move(executor)), state(std::move(initial)) {}

  AsyncLock lock;
  ServerState state;
};

}  // namespace tarnwick::relay
