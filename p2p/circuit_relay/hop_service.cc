/*
 * Serves one request per hop stream and turns RelayState's decisions into replies, keep-alive
 * flags and observer calls. serve reads and decodes the request, then passes it to reserve or
 * connect. connect takes a circuit slot, opens a stop stream to the destination through open_stop,
 * and stays in bridge_streams until the circuit ends. expiry_loop runs alongside and sleeps until
 * the earliest expiry; whatever adds, renews or drops a reservation notifies expiry_changed_ so
 * that it recomputes its deadline. The connection hooks keep RelayState in step with the swarm.
 */
#include "p2p/circuit_relay/hop_service.h"

#include "p2p/circuit_relay/bridge.h"
#include "p2p/identity/voucher.h"
#include "p2p/swarm/stream_io.h"
#include "p2p/wire/protobuf.h"

namespace tarnwick::p2p {

namespace {

constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(60);
constexpr auto STOP_TIMEOUT = std::chrono::seconds(60);
constexpr auto LINGER = std::chrono::seconds(5);

// Wall-clock time, because the expiry is sent to other hosts; RelayState's own deadlines use the
// steady clock. A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
std::uint64_t unix_seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Ends the reservation's circuit slot when the handler leaves, however it leaves.
class CircuitSlot {
 public:
  CircuitSlot(RelayState& state, RelayState::CircuitId id) : state_(state), id_(id) {}
  ~CircuitSlot() { state_.close_circuit(id_); }
  // A copy would free the slot on its own destruction, while the circuit was still running.
  CircuitSlot(const CircuitSlot&) = delete;
  CircuitSlot& operator=(const CircuitSlot&) = delete;

 private:
  RelayState& state_;
  RelayState::CircuitId id_;
};

}  // namespace

HopService::HopService(Swarm& swarm, const Ed25519KeyPair& identity, RelayLimits limits, LogSink log,
                       RelayObserver* observer)
    : swarm_(swarm),
      identity_(identity),
      state_(limits),
      log_(std::move(log)),
      observer_(observer),
      expiry_changed_(swarm.strand()) {}

void HopService::log(LogLevel level, const std::string& message) const {
  if (log_) log_(level, message);
}

// Built from the same two settings that connect passes to bridge_streams, so both peers are told
// what is enforced: 120 seconds and 131072 bytes by default.
RelayLimit HopService::limit() const {
  const auto& l = state_.limits();
  return RelayLimit{static_cast<std::uint32_t>(l.max_circuit_duration.count()), l.max_circuit_bytes};
}

// Must run before hop requests from this connection are served: RelayState refuses an unknown id
// with ResourceLimitExceeded.
void HopService::connection_established(const Connection& connection) {
  state_.add_connection(connection.info().id, connection.remote_peer(), connection.info().remote_ip);
}

void HopService::connection_closed(const Connection& connection) {
  // Only a reservation's end can move the next expiry.
  const bool held = state_.has_reservation(connection.info().id);
  // Drops the reservation along with the connection, which is why held is read first.
  state_.remove_connection(connection.info().id);
  if (held) {
    if (observer_) observer_->reservation_ended();
    expiry_changed_.notify();
  }
}

asio::awaitable<void> HopService::answer(std::shared_ptr<Stream> stream, HopMessage message) {
  const bool sent = co_await write_delimited(*stream, encode_hop(message), SteadyClock::now() + REQUEST_TIMEOUT);
  if (!sent) co_return;
  co_await finish_stream(stream, LINGER);
}

asio::awaitable<void> HopService::serve(std::shared_ptr<Stream> stream) {
  const auto bytes = co_await read_delimited(*stream, MAX_RELAY_MESSAGE_BYTES, SteadyClock::now() + REQUEST_TIMEOUT);
  if (!bytes) co_return;
  auto request = decode_hop(*bytes);
  if (!request || !request->type) {
    co_await answer(stream, hop_status(RelayStatus::MalformedMessage));
    co_return;
  }
  // The enum has a fixed underlying type, so casting an unknown number is well defined; a type of
  // 7 simply matches no case and falls through to the MalformedMessage answer below.
  switch (static_cast<HopType>(*request->type)) {
    case HopType::Reserve: co_await reserve(stream); co_return;
    case HopType::Connect: co_await connect(stream, std::move(*request)); co_return;
    case HopType::Status: co_await answer(stream, hop_status(RelayStatus::UnexpectedMessage)); co_return;
  }
  co_await answer(stream, hop_status(RelayStatus::MalformedMessage));
}

// Records the reservation before answering. If the answer cannot be sent, the reservation still
// stands until it expires or the connection closes.
asio::awaitable<void> HopService::reserve(std::shared_ptr<Stream> stream) {
  Connection& connection = stream->connection();
  const auto decision = state_.reserve(connection.info().id, SteadyClock::now());
  if (observer_) observer_->reservation_answered(decision.status, decision.renewed);
  if (decision.status != RelayStatus::Ok) {
    co_await answer(stream, hop_status(decision.status));
    co_return;
  }
  connection.set_reserved(true);
  // With no reservation held, the loop waits on NO_DEADLINE and would sleep past this one without
  // the wake-up.
  expiry_changed_.notify();

  // With the default 3600 s, a request at Unix time 1000000 gets 1003600. The reservation and its
  // signed voucher must carry the same value, so it is computed once.
  const std::uint64_t expire = unix_seconds_now() +
                               static_cast<std::uint64_t>(state_.limits().reservation_duration.count());
  RelayReservation reservation;
  reservation.expire = expire;
  for (const Multiaddr& address : swarm_.advertised_addresses(connection))
    reservation.addrs.push_back(address.with_p2p(swarm_.local_peer()).to_bytes());
  reservation.voucher = seal_voucher(identity_,
                                     ReservationVoucher{swarm_.local_peer(), connection.remote_peer(), expire});
  HopMessage ok = hop_status(RelayStatus::Ok);
  ok.reservation = std::move(reservation);
  ok.limit = limit();
  // Written here and not through answer, which does not report whether the write succeeded; the
  // log line depends on that.
  const bool sent = co_await write_delimited(*stream, encode_hop(ok), SteadyClock::now() + REQUEST_TIMEOUT);
  if (!sent) co_return;
  log(LogLevel::Info, "relay reservation accepted for peer " + connection.remote_peer().to_string());
  co_await finish_stream(stream, LINGER);
}

// Returns the status to pass on to the source. stop is filled as soon as negotiation succeeds, so
// it may be set even when the result is a refusal, and the caller then has to reset it.
asio::awaitable<RelayStatus> HopService::open_stop(std::shared_ptr<Stream>& stop,
                                                   std::shared_ptr<Connection> destination, const PeerId& source) {
  // The connection can be gone by the time it is looked up, although its reservation was just
  // found.
  if (!destination) co_return RelayStatus::ConnectionFailed;
  StopMessage request;
  request.type = static_cast<std::uint64_t>(StopType::Connect);
  request.peer = RelayPeer{source.bytes(), {}};
  request.limit = limit();
  const SteadyTime negotiation_deadline = SteadyClock::now() + NEGOTIATION_TIMEOUT;
  // The request rides behind the proposal: one send and one round trip to
  // the destination instead of two. The stop stream carries a circuit: it
  // holds the destination's connection.
  auto opened = co_await open_negotiated(std::move(destination), std::string(STOP_PROTOCOL_ID), negotiation_deadline,
                                         KeepAlive::Yes, delimited(encode_stop(request)));
  if (!opened.stream) co_return RelayStatus::ConnectionFailed;
  stop = std::move(opened.stream);

  // A fresh deadline, so time spent on negotiation does not shorten the destination's time to
  // answer.
  const SteadyTime deadline = SteadyClock::now() + STOP_TIMEOUT;
  const auto reply_bytes = co_await read_delimited(*stop, MAX_RELAY_MESSAGE_BYTES, deadline);
  if (!reply_bytes) co_return RelayStatus::ConnectionFailed;
  const auto reply = decode_stop(*reply_bytes);
  if (!reply || !reply->type || !reply->status) co_return RelayStatus::MalformedMessage;
  if (*reply->type != static_cast<std::uint64_t>(StopType::Status)) co_return RelayStatus::UnexpectedMessage;
  // Only a refusal that makes sense to the source is forwarded. A destination answering 202 yields
  // 202, while 203 or an unknown number becomes UnexpectedMessage (401).
  switch (static_cast<RelayStatus>(*reply->status)) {
    case RelayStatus::Ok: co_return RelayStatus::Ok;
    case RelayStatus::ResourceLimitExceeded:
    case RelayStatus::PermissionDenied: co_return static_cast<RelayStatus>(*reply->status);
    default: co_return RelayStatus::UnexpectedMessage;
  }
}

// Admission comes before any stream is opened, so a circuit still being set up already counts
// against the limits. The source hears Ok only after the destination has accepted.
asio::awaitable<void> HopService::connect(std::shared_ptr<Stream> stream, HopMessage request) {
  const auto destination = request.peer ? PeerId::from_bytes(request.peer->id) : std::nullopt;
  if (!destination) {
    co_await answer(stream, hop_status(RelayStatus::MalformedMessage));
    co_return;
  }
  Connection& source_conn = stream->connection();
  const PeerId source = source_conn.remote_peer();
  const auto decision = state_.open_circuit(source_conn.info().id, *destination, SteadyClock::now());
  if (decision.status != RelayStatus::Ok) {
    if (observer_) observer_->circuit_refused(decision.status);
    co_await answer(stream, hop_status(decision.status));
    co_return;
  }
  // Every exit below, including an exception, gives the slot back through this object.
  CircuitSlot slot(state_, decision.circuit);
  // From admission on, the circuit holds the source's connection open; hop
  // streams that only ask do not.
  stream->set_keep_alive(KeepAlive::Yes);
  std::shared_ptr<Stream> stop;
  const RelayStatus stop_status = co_await open_stop(stop, swarm_.connection(decision.destination), source);
  if (stop_status != RelayStatus::Ok) {
    if (observer_) observer_->circuit_refused(stop_status);
    // Set when the destination was reached but refused or answered badly; null when no stream was
    // opened.
    if (stop) stop->reset();
    co_await answer(stream, hop_status(stop_status));
    co_return;
  }
  HopMessage ok = hop_status(RelayStatus::Ok);
  ok.limit = limit();
  // Has to be complete before bridging starts, since everything written to this stream afterwards
  // is circuit data.
  const bool sent = co_await write_delimited(*stream, encode_hop(ok), SteadyClock::now() + REQUEST_TIMEOUT);
  if (!sent) {
    stop->reset();
    co_return;
  }
  log(LogLevel::Info, "relay circuit " + source.to_string() + " -> " + destination->to_string());
  const auto& l = state_.limits();
  if (observer_) observer_->circuit_opened();
  // Suspends for the circuit's whole life, which keeps slot alive and the circuit counted until
  // both directions are done.
  const BridgeResult bridged = co_await bridge_streams(stream, stop, l.max_circuit_duration, l.max_circuit_bytes);
  if (observer_) observer_->circuit_ended(bridged.end, bridged.relayed_bytes);
}

// Recomputes the deadline on each pass, so a wake-up caused by a change and one caused by the
// deadline take the same path. When nothing is due yet, the inner loop has no entries and the wait
// starts again.
asio::awaitable<void> HopService::expiry_loop() {
  while (!stopped_) {
    const auto next = state_.next_expiry();
    const SteadyTime deadline = next ? *next : NO_DEADLINE;
    co_await expiry_changed_.wait(deadline);
    for (const auto& [connection_id, peer] : state_.expire_reservations(SteadyClock::now())) {
      // Lets go of the hold that reserve put on the connection, if the swarm still has it.
      if (auto c = swarm_.connection(connection_id)) c->set_reserved(false);
      if (observer_) observer_->reservation_ended();
      log(LogLevel::Debug, "relay reservation timed out for " + peer.to_string());
    }
  }
}

// The flag is set before the wake-up so that the loop sees it when it next tests its condition.
// The pass in progress still ends any reservations that are due.
void HopService::stop() {
  stopped_ = true;
  expiry_changed_.notify();
}

}  // namespace tarnwick::p2p
