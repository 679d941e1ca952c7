/*
 * Gives the synchronous pairing machine the awaitable interface the handlers use. Each pairing
 * step passes its arguments to the machine operation for that step, and relay_result turns the
 * outcome into a RelayResult; no pairing rule is applied here. An Asio awaitable starts lazily, so
 * the machine is touched when the caller awaits or spawns the call, not when the method is called.
 * The methods share nothing but machine_.
 */
#include "relay/pairing/memory/memory_pair_store.h"

#include "relay/pairing/pairing_responses.h"

#include <utility>

namespace tarnwick::relay {

namespace asio = boost::asio;

MemoryPairStore::MemoryPairStore(core::PairMachineConfig config, core::PairClock clock)
    : machine_(config, std::move(clock)) {}

asio::awaitable<RelayResult<core::PairSessionCreated>> MemoryPairStore::create(core::PairSessionCreateParams params) {
  // params lives in the coroutine's own frame, so it can be moved from without touching anything
  // the caller still holds.
  co_return relay_result(machine_.create_session(std::move(params)));
}

asio::awaitable<RelayResult<core::PairJoinInfo>> MemoryPairStore::join_info(boost::uuids::uuid session_id,
                                                                            core::PairTokenHash join_token) {
  co_return relay_result(machine_.get_join_info(session_id, join_token));
}

asio::awaitable<RelayResult<void>> MemoryPairStore::submit_client_auth(boost::uuids::uuid session_id,
                                                                       core::PairTokenHash join_token,
                                                                       core::PairClientAuthPayload payload) {
  co_return relay_result(machine_.submit_client_auth(session_id, join_token, std::move(payload)));
}

asio::awaitable<RelayResult<core::PairClientAuthStatus>> MemoryPairStore::poll_client_auth(
    boost::uuids::uuid session_id, core::PairTokenHash host_token) {
  co_return relay_result(machine_.poll_client_auth(session_id, host_token));
}

asio::awaitable<RelayResult<core::PairRole>> MemoryPairStore::confirm(boost::uuids::uuid session_id,
                                                                      core::PairTokenHash token,
                                                                      core::SasDecision decision) {
  co_return relay_result(machine_.submit_confirmation(session_id, token, decision));
}

asio::awaitable<RelayResult<void>> MemoryPairStore::upload_bundle(boost::uuids::uuid session_id,
                                                                  core::PairTokenHash host_token,
                                                                  std::string bundle_b64) {
  co_return relay_result(machine_.upload_bundle(session_id, host_token, std::move(bundle_b64)));
}

asio::awaitable<RelayResult<core::PairBundleStatus>> MemoryPairStore::consume_bundle(boost::uuids::uuid session_id,
                                                                                     core::PairTokenHash join_token) {
  // The look and the spending must stay one machine call: a peek followed by a separate mark would
  // let two threads both see the bundle ready and both deliver it.
  co_return relay_result(machine_.consume_bundle(session_id, join_token));
}

asio::awaitable<RelayResult<core::PairBundleStatus>> MemoryPairStore::peek_bundle(boost::uuids::uuid session_id,
                                                                                  core::PairTokenHash join_token) {
  co_return relay_result(machine_.peek_bundle(session_id, join_token));
}

asio::awaitable<void> MemoryPairStore::purge_expired() {
  machine_.purge_expired();
  // With no value to return, this co_return is what makes the function a coroutine; without it the
  // body would be an ordinary function that returns no awaitable.
  co_return;
}

}  // namespace tarnwick::relay
