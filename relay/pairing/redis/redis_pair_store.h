// The pairing store shared by every relay instance: sessions live in Redis
// (docs/pair-session-record.md), so each step of a pairing may reach any
// instance. The rules run here, in the relay, never in Redis.
//
// Each call: load the session (one HMGET), apply the pair_rules function to
// it at this instance's `now`, then write what the step's SessionChange says
// with a script that replaces or removes the record only if its version is
// still the one loaded. A lost race reruns the whole step, at most
// max_attempts times; so concurrent collections of a bundle give Ready once
// across all instances, and every answer reflects a state that was stored.
// peek_bundle only loads. Tokens arrive as hashes and are compared here, in
// constant time, by the rules; records hold the hashes only.
//
// Create: a script drops expired members from the sets and answers the
// counts with the epoch; the relay admits with pair_rules::admit; a second
// script inserts only if the epoch is unchanged, else the relay counts and
// admits again after a short random pause. A refused create stores nothing.
//
// Expiry: the rules decide by this instance's clock. Redis drops a record
// by itself expiry_grace after its expires_at_ms, so that until then a late
// request still hears "expired"; purge_expired only tidies the sets.
//
// Failures: a pairing refusal (400, 401, 429) as the rules word it; Redis
// away: the client's RelayError::internal, marked logged (it reports the
// outage once); a malformed record, an unexpected reply or a step that kept
// losing races: RelayError::internal, not logged (500, the text goes to the
// log). A write whose outcome is unknown never answers success.
//
// Threads: calls may come from any thread at once and complete on the
// caller's executor; the store holds no lock and no state of its own beyond
// its options. The client is shared and stopped by its owner, after the
// store's last call.
#pragma once

#include "core/pair/pair_clock.h"
#include "core/pair/pair_records.h"
#include "core/pair/pair_rules.h"
#include "relay/pairing/pair_session_store.h"
#include "relay/pairing/redis/redis_pair_scripts.h"
#include "relay/redis/redis_client.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarnwick::relay {

struct RedisPairStoreOptions {
  core::PairMachineConfig limits;
  // Keys of different stores on one Redis must not meet.
  std::string key_prefix = "tarnwick:pair:";
  // How long Redis keeps a record past its expiry: one purge period, as the
  // in-memory table keeps it until its purge.
  std::chrono::milliseconds expiry_grace{std::chrono::hours(1)};
  // Rounds of load, rule and write (of count and insert for a create)
  // before a call gives up (500). A step needs another round only when
  // another call changed its session meanwhile; a create, when another
  // create was admitted meanwhile (it pauses 1 to 8 ms first).
  int max_attempts = 64;
};

class RedisPairStore final : public PairSessionStore {
 public:
  RedisPairStore(std::shared_ptr<RedisClient> client, RedisPairStoreOptions options,
                 core::PairClock clock = core::system_now_ms);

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
  // Drops the members of the sets that expired before now; logs a failure
  // (once per outage: the client already did).
  boost::asio::awaitable<void> purge_expired() override;

 private:
  // A session as loaded, with the version its write must name.
  struct Loaded {
    std::optional<core::StoredSession> session;
    std::uint64_t version = 0;
  };
  template <class T, class Rule>
  boost::asio::awaitable<RelayResult<T>> step(boost::uuids::uuid session_id, Rule rule);
  boost::asio::awaitable<RelayResult<core::PairSessionCreated>> admit_and_insert(core::NewPairSession fresh,
                                                                                 std::uint64_t now);
  boost::asio::awaitable<RelayResult<Loaded>> load(boost::uuids::uuid session_id);
  static RelayResult<Loaded> read_loaded(const boost::uuids::uuid& session_id, const RedisReply& reply);
  boost::asio::awaitable<RelayResult<bool>> write(boost::uuids::uuid session_id, const Loaded& loaded,
                                                  core::SessionChange change, std::uint64_t now);

  std::shared_ptr<RedisClient> client_;
  RedisPairStoreOptions options_;
  RedisPairKeys keys_;
  core::PairClock clock_;
};

}  // namespace tarnwick::relay
