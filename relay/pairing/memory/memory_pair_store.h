// The pairing store of a single relay: the sessions live in this process's
// memory, in a PairSessionMachine, and are lost when it ends. Each call runs
// the machine operation at once on the caller's thread and completes without
// suspending: the machine's own mutex makes every operation atomic (and the
// bundle's collection exactly-once) among this relay's threads, and a table
// that holds at most max_sessions keeps each call short. It never fails
// other than by a pairing refusal.
#pragma once

#include "core/pair/pair_clock.h"
#include "core/pair/pair_records.h"
#include "core/pair/pair_session_machine.h"
#include "relay/pairing/pair_session_store.h"

namespace tarnwick::relay {

class MemoryPairStore final : public PairSessionStore {
 public:
  explicit MemoryPairStore(core::PairMachineConfig config, core::PairClock clock = core::system_now_ms);

  boost::asio::awaitable<RelayResult<core::PairSessionCreated>> create(core::PairSessionCreateParams params) override;
  boost::asio::awaitable<RelayResult<core::PairJoinInfo>> join_info(boost::uuids::uuid session_id,
                                                                    core::PairTokenHash join_token) override;
  boost::asio::awaitable<RelayResult<void>> submit_client_auth(boost::uuids::uuid session_id,
                                                               core::PairTokenHash join_token,
                                                               core::PairClientAuthPayload payload) override;
  boost::asio::awaitable<RelayResult<core::PairClientAuthStatus>> poll_client_auth(
      boost::uuids::uuid session_id, core::PairTokenHash host_token) override;
  boost::asio::awaitable<RelayResult<core::PairRole>> confirm(boost::uuids::uuid session_id, core::PairTokenHash token,
                                                              core::SasDecision decision) override;
  boost::asio::awaitable<RelayResult<void>> upload_bundle(boost::uuids::uuid session_id, core::PairTokenHash host_token,
                                                          std::string bundle_b64) override;
  boost::asio::awaitable<RelayResult<core::PairBundleStatus>> consume_bundle(boost::uuids::uuid session_id,
                                                                             core::PairTokenHash join_token) override;
  boost::asio::awaitable<RelayResult<core::PairBundleStatus>> peek_bundle(boost::uuids::uuid session_id,
                                                                          core::PairTokenHash join_token) override;
  boost::asio::awaitable<void> purge_expired() override;

  // Sessions held, expired ones not yet removed included.
  std::size_t session_count() const { return machine_.session_count(); }
  std::optional<std::uint64_t> held_sessions() const override { return session_count(); }

 private:
  core::PairSessionMachine machine_;
};

}  // namespace tarnwick::relay
