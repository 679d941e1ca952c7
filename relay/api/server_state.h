// The process-wide state of the HTTP API: set at start-up, then read by the
// handlers without a lock.
#pragma once

#include "relay/api/admission.h"
#include "relay/base/async_lock.h"
#include "relay/base/relay_mode.h"
#include "relay/metrics/metrics.h"
#include "relay/pairing/pair_session_store.h"
#include "relay/registry/vault_registry.h"
#include "relay/store/relay_store.h"
#include "relay/sync/forward_fanout.h"
#include "relay/sync/poll_cutoff.h"

#include <memory>
#include <optional>
#include <string>

namespace tarnwick::relay {

// Every field is set at start-up and never replaced, so handlers read them
// without the lock; what they point to synchronises itself.
struct ServerState {
  // The store engine (in stateless mode the in-memory one, keeping only
  // registrations; none with --redis).
  std::shared_ptr<RelayStore> store;
  // The vault registrations: the store's, or in stateless mode with --redis
  // the cluster's in Redis.
  std::shared_ptr<VaultRegistry> registry;
  RelayMode mode = RelayMode::StoreAndForward;
  // Stateless mode's send path to the pulls waiting per vault (this
  // process's, or the cluster's); synchronises itself.
  std::shared_ptr<ForwardFanout> forward_hub;
  // The pairing sessions (this process's, or with --redis the cluster's);
  // synchronises itself.
  std::shared_ptr<PairSessionStore> pair_store;
  // The circuit relay node's PeerId, present only when the node was built.
  std::optional<std::string> p2p_relay;
  // Null unless --metrics-listen is given: handlers count only when set.
  std::shared_ptr<Metrics> metrics;
  // The storage limits and per-address budgets of registrations, pushes and
  // new pairing sessions; synchronises itself. Null: nothing is limited.
  std::shared_ptr<Admission> admission;
  // Cut at shutdown: the waiting long polls answer at once.
  std::shared_ptr<PollCutoff> poll_cutoff = std::make_shared<PollCutoff>();
};

// ServerState and its lock; shared by the router and the TTL clean-up task.
// The lock orders the TTL clean-up round's store purge against the health
// check; store and pairing work are ordered by those services themselves.
struct SharedState {
  SharedState(boost::asio::any_io_executor executor, ServerState initial)
      : lock(std::move(executor)), state(std::move(initial)) {}

  AsyncLock lock;
  ServerState state;
};

}  // namespace tarnwick::relay
