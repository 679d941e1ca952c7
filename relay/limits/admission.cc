#include "relay/limits/admission.h"

namespace tarnwick::relay {

boost::asio::ip::address client_address(http::RequestContext& ctx) {
  boost::system::error_code ec;
  const auto peer = ctx.socket().remote_endpoint(ec);
  return ec ? boost::asio::ip::address() : peer.address();
}

std::string_view rate_limited_text(RateKind kind) {
  switch (kind) {
    case RateKind::Registrations: return "too many vault registrations from this address; retry later";
    case RateKind::PushBytes: return "too many payload bytes pushed from this address; retry later";
    case RateKind::PairSessions: return "too many pairing sessions opened from this address; retry later";
  }
  return "too many requests from this address; retry later";
}

boost::asio::awaitable<RelayResult<Admission::Charge>> Admission::admit(RateKind kind, boost::asio::ip::address from,
                                                                      std::uint64_t cost,
                                                                      std::optional<std::uint64_t> storing) {
  if (storing && storage_) {
    if (auto shortage = storage_->shortage(*storing)) {
      if (metrics_) metrics_->storage_refused(*shortage);
      co_return RelayError::insufficient_storage();
    }
  }
  if (!limiter_ || cost == 0) co_return Charge{kind, from, 0};
  if (auto wait = co_await limiter_->take(kind, from, cost)) {
    if (metrics_) metrics_->rate_limited(kind);
    // Whole seconds, rounded up: coming back earlier would be refused again.
    const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(*wait).count());
    co_return RelayError::too_many_requests(std::string(rate_limited_text(kind)), static_cast<std::uint64_t>(seconds));
  }
  co_return Charge{kind, from, cost};
}

boost::asio::awaitable<RelayResult<Admission::Charge>> Admission::registration(boost::asio::ip::address from) {
  return admit(RateKind::Registrations, from, 1, 0);
}

boost::asio::awaitable<RelayResult<Admission::Charge>> Admission::push(boost::asio::ip::address from,
                                                                     std::uint64_t payload_bytes) {
  return admit(RateKind::PushBytes, from, payload_bytes, payload_bytes);
}

boost::asio::awaitable<RelayResult<Admission::Charge>> Admission::pair_session(boost::asio::ip::address from) {
  return admit(RateKind::PairSessions, from, 1, std::nullopt);
}

boost::asio::awaitable<void> Admission::refund(Charge charge) {
  if (limiter_ && charge.cost != 0) co_await limiter_->refund(charge.kind, charge.address, charge.cost);
}

void Admission::stored(std::uint64_t payload_bytes) {
  if (storage_) storage_->stored(payload_bytes);
}

}  // namespace tarnwick::relay
