/*
 * Turns a request's cost into either a Charge or an error with its metric. The three entry points
 * differ in the cost and the storage amount they pass to admit(), which does the checking but
 * counts nothing. answer() counts a refusal as it converts it, so registration() can still discard
 * one without a trace in the metrics.
 */
#include "relay/api/admission.h"

namespace tarnwick::relay {

std::string_view rate_limited_text(RateKind kind) {
  switch (kind) {
    case RateKind::Registrations: return "too many vault registrations from this address; retry later";
    case RateKind::PushBytes: return "too many payload bytes pushed from this address; retry later";
    case RateKind::PairSessions: return "too many pairing sessions opened from this address; retry later";
  }
  // Outside the switch, which has no default, so a compiler that checks enum switches can point
  // out a new RateKind.
  return "too many requests from this address; retry later";
}

boost::asio::awaitable<Admission::Outcome> Admission::admit(RateKind kind, boost::asio::ip::address from,
                                                            std::uint64_t cost, std::optional<std::uint64_t> storing) {
  // Storage is checked first, so a request refused for space spends no budget. An empty `storing`
  // skips the check, while 0, as registration() passes, still makes it.
  if (storing && storage_) {
    if (auto shortage = storage_->shortage(*storing)) {
      co_return Refusal{RelayError::insufficient_storage(), shortage, kind};
    }
  }
  if (!limiter_ || cost == 0) co_return Charge{kind, from, 0};
  if (auto wait = co_await limiter_->take(kind, from, cost)) {
    // Whole seconds, rounded up: coming back earlier would be refused again.
    const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(*wait).count());
    co_return Refusal{RelayError::too_many_requests(std::string(rate_limited_text(kind)),
                                                    static_cast<std::uint64_t>(seconds)),
                      std::nullopt, kind};
  }
  co_return Charge{kind, from, cost};
}

RelayResult<Admission::Charge> Admission::answer(Outcome outcome) {
  if (auto* charge = std::get_if<Charge>(&outcome)) return *charge;
  Refusal& refusal = std::get<Refusal>(outcome);
  if (metrics_) {
    if (refusal.shortage) {
      metrics_->storage_refused(*refusal.shortage);
    } else {
      metrics_->rate_limited(refusal.kind);
    }
  }
  return std::move(refusal.error);
}

boost::asio::awaitable<RelayResult<Admission::Charge>> Admission::registration(boost::asio::ip::address from,
                                                                               VaultRegistry& registry,
                                                                               http::Uuid vault,
                                                                               std::string token_hash) {
  Outcome outcome = co_await admit(RateKind::Registrations, from, 1, 0);
  // The limiter took nothing when it refused, hence the charge of 0, which refund() ignores. This
  // outcome bypasses answer(), so no refusal is counted.
  if (std::holds_alternative<Refusal>(outcome) && co_await registry.verify_token(vault, token_hash)) {
    co_return Charge{RateKind::Registrations, from, 0};
  }
  co_return answer(std::move(outcome));
}

boost::asio::awaitable<RelayResult<Admission::Charge>> Admission::push(boost::asio::ip::address from,
                                                                       std::uint64_t payload_bytes) {
  co_return answer(co_await admit(RateKind::PushBytes, from, payload_bytes, payload_bytes));
}

boost::asio::awaitable<RelayResult<Admission::Charge>> Admission::pair_session(boost::asio::ip::address from) {
  co_return answer(co_await admit(RateKind::PairSessions, from, 1, std::nullopt));
}

boost::asio::awaitable<void> Admission::refund(Charge charge) {
  // A default Charge also has cost 0, so handing one back does nothing.
  if (limiter_ && charge.cost != 0) co_await limiter_->refund(charge.kind, charge.address, charge.cost);
}

void Admission::stored(std::uint64_t payload_bytes) {
  if (storage_) storage_->stored(payload_bytes);
}

}  // namespace tarnwick::relay
