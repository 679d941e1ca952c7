// Admission: what a request that would add to the store or open a pairing
// session must pass before the store or the pairing table sees it: the
// storage limits (StorageGuard: 507, RelayError::insufficient_storage) and
// its address's budget (RateLimiter: 429, RelayError::too_many_requests with
// the seconds to wait for Retry-After). The limits count here, not in the
// handlers: a handler asks once, and hands the charge back with refund()
// when the request ended up taking nothing (a registration that bound no new
// vault, a push that stored nothing, a session the table refused).
//
// Refusals are counted in the metrics (when kept). Any member may be null:
// what is missing does not refuse. The address a request is counted against
// is the handler's http::RequestContext::client_address(): behind a trusted
// proxy, the client it names.
#pragma once

#include "http/router.h"
#include "relay/base/relay_error.h"
#include "relay/limits/rate_limiter.h"
#include "relay/limits/storage_guard.h"
#include "relay/metrics/metrics.h"
#include "relay/registry/vault_registry.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace tarnwick::relay {

// The 429 text of each budget.
std::string_view rate_limited_text(RateKind kind);

class Admission {
 public:
  struct Charge {
    RateKind kind = RateKind::Registrations;
    boost::asio::ip::address address;
    std::uint64_t cost = 0;  // 0: nothing was spent
  };

  Admission(std::shared_ptr<RateLimiter> limiter, std::shared_ptr<StorageGuard> storage,
            std::shared_ptr<Metrics> metrics)
      : limiter_(std::move(limiter)), storage_(std::move(storage)), metrics_(std::move(metrics)) {}

  // A vault registration: the storage limits, then one registration. A
  // vault that `registry` has bound to this token already is let through
  // whatever they say: binding it again stores nothing (asked only when a
  // limit would refuse).
  boost::asio::awaitable<RelayResult<Charge>> registration(boost::asio::ip::address from, VaultRegistry& registry,
                                                           http::Uuid vault, std::string token_hash);
  // A store-and-forward push of `payload_bytes`: the storage limits for
  // them, then as many bytes of the address's budget.
  boost::asio::awaitable<RelayResult<Charge>> push(boost::asio::ip::address from, std::uint64_t payload_bytes);
  // A pairing session: one of the address's budget; no storage limit.
  boost::asio::awaitable<RelayResult<Charge>> pair_session(boost::asio::ip::address from);

  // Gives a charge back.
  boost::asio::awaitable<void> refund(Charge charge);
  // A push stored up to `payload_bytes` (for the stored total between the
  // store's readings).
  void stored(std::uint64_t payload_bytes);

  const std::shared_ptr<StorageGuard>& storage() const { return storage_; }

 private:
  // What turned a request away, counted only once it is answered so.
  struct Refusal {
    RelayError error;
    std::optional<StorageShortage> shortage;  // else a budget of `kind`
    RateKind kind;
  };
  using Outcome = std::variant<Charge, Refusal>;
  boost::asio::awaitable<Outcome> admit(RateKind kind, boost::asio::ip::address from, std::uint64_t cost,
                                        std::optional<std::uint64_t> storing);
  RelayResult<Charge> answer(Outcome outcome);

  std::shared_ptr<RateLimiter> limiter_;
  std::shared_ptr<StorageGuard> storage_;
  std::shared_ptr<Metrics> metrics_;
};

}  // namespace tarnwick::relay
