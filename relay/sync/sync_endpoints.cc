/*
 * Serves registration, push and pull for a vault as coroutines that answer the first failed step
 * and stop there. The protocol gate and the token hash come before any call to the store. In
 * stateless mode the store just authorizes, and a push travels through the forward hub to the
 * receivers that waiting pulls have subscribed; otherwise the store takes the push and later pulls
 * read from it. Where admission is configured, its charge is taken before the store call and
 * refunded if the call fails. Admission and metrics may both be null.
 */
#include "relay/server/error_response.h"
#include "relay/server/logging.h"
#include "relay/server/request_gate.h"
#include "relay/store/reads.h"
#include "relay/store/record_rules.h"
#include "relay/sync/answer_lease.h"
#include "relay/sync/records_json.h"
#include "relay/sync/records_writer.h"
#include "relay/sync/sync_routes.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using http::bhttp::status;

http::Response ok_json(std::string body) { return http::json_response(status::ok, std::move(body)); }

// An absent value gives 5000 ms; a given one is clamped, so 0 becomes 1 and 60000 becomes 30000.
std::uint64_t effective_wait_ms(const std::optional<std::uint64_t>& wait_ms) {
  if (!wait_ms) return STATELESS_WAIT_DEFAULT_MS;
  return std::clamp<std::uint64_t>(*wait_ms, 1, STATELESS_WAIT_MAX_MS);
}

// Counts a stateless pull as waiting for as long as it lives, however the
// wait ends.
class WaitingPull {
 public:
  // Null metrics are allowed and count nothing. The pointer is not owned, so the metrics must
  // outlive this object.
  explicit WaitingPull(Metrics* metrics) : metrics_(metrics) {
    if (metrics_) metrics_->pull_waiting(true);
  }
  ~WaitingPull() {
    if (metrics_) metrics_->pull_waiting(false);
  }
  // A copy would run the destructor twice for one constructor call, and the waiting count would
  // drop too far.
  WaitingPull(const WaitingPull&) = delete;
  WaitingPull& operator=(const WaitingPull&) = delete;

 private:
  Metrics* metrics_;
};

}  // namespace

asio::awaitable<http::Response> register_vault(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  const std::string vault_id = ctx.path_uuid("vault_id").to_string();
  if (auto gate = require_protocol_v3(ctx.header()); !gate) co_return to_response(gate.error());
  auto token_hash = extract_token_hash(ctx.header());
  if (!token_hash) co_return to_response(RelayError::unauthorized());

  const http::Uuid& vault = ctx.path_uuid("vault_id");
  Admission* admission = shared->state.admission.get();
  Admission::Charge charge;
  if (admission) {
    auto admitted = co_await admission->registration(ctx.client_address(), *shared->state.store, vault, *token_hash);
    if (!admitted) co_return to_response(admitted.error());
    charge = *admitted;
  }
  // Three outcomes: an error, false for a vault that was not newly bound, and true for a new one.
  // The first two give the charge back.
  auto registered = co_await shared->state.store->register_token(vault, *token_hash);
  // Only a vault bound now spends the address's budget.
  if (admission && !(registered && *registered)) co_await admission->refund(charge);
  // Checked after the refund, so that a failed store call does not keep the address's charge.
  if (!registered) co_return to_response(registered.error());
  log_info("vault {} registered (new={})", vault_id, *registered);
  co_return ok_json(to_json(RegisterResponse{*registered}));
}

asio::awaitable<http::Response> push_ops(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  // Parsed before the gate and the token, so a malformed body is answered first. The error is
  // already a response and is returned as it is.
  auto body = co_await ctx.json<PushOpsRequest>();
  if (!body) co_return std::move(body.error());
  PushOpsRequest& request = *body;
  const http::Uuid& vault = ctx.path_uuid("vault_id");
  const std::string vault_id = vault.to_string();
  if (auto gate = require_protocol_v3(ctx.header()); !gate) co_return to_response(gate.error());
  log_info("push_ops vault={} ops={} checkpoints={} snapshots={} approvals={} audits={}", vault_id,
           request.ops.size(), request.checkpoints.size(), request.snapshots.size(), request.approvals.size(),
           request.audits.size());

  auto token_hash = extract_token_hash(ctx.header());
  if (!token_hash) co_return to_response(RelayError::unauthorized());
  ServerState& state = shared->state;

  std::uint64_t accepted = 0;
  if (state.mode == RelayMode::Stateless) {
    auto authorized = co_await state.store->authorize(vault, *token_hash);
    if (!authorized) co_return to_response(authorized.error());
    // Taken before the moves below, which empty the vector. It counts ops alone: a push of 3 ops
    // and 2 snapshots reports 3.
    accepted = request.ops.size();
    StatelessForwardPayload payload{std::move(request.ops), std::move(request.checkpoints),
                                    std::move(request.snapshots), std::move(request.approvals),
                                    std::move(request.audits)};
    // Reaching zero subscribers is still a success: the pusher gets its accepted count, and the
    // number reached goes to the log alone.
    auto reached = co_await state.forward_hub->publish(vault, std::move(payload));
    if (!reached) co_return to_response(reached.error());
    log_info("push_ops vault={} stateless mode forwarded payloads to {} active subscriber(s)", vault_id, *reached);
  } else {
    Admission* admission = state.admission.get();
    // Measured once up front, so that the amount admitted and the amount later reported as stored
    // are the same.
    const std::uint64_t payload_bytes = incoming_payload_bytes(request);
    Admission::Charge charge;
    if (admission) {
      auto admitted = co_await admission->push(ctx.client_address(), payload_bytes);
      if (!admitted) co_return to_response(admitted.error());
      charge = *admitted;
    }
    // Token, content, quota and records are decided on the store's writer,
    // in a group commit with the pushes queued beside this one.
    auto written = co_await state.store->push(vault, *token_hash, request);
    if (admission) {
      if (!written) {
        co_await admission->refund(charge);  // refused or failed: nothing stored
      } else {
        // Reported after the write has succeeded, so a refused push never counts as stored bytes.
        admission->stored(payload_bytes);
      }
    }
    if (!written) co_return to_response(written.error());
    accepted = *written;
  }
  if (state.metrics) state.metrics->push_accepted(accepted);
  co_return ok_json(to_json(PushOpsResponse{accepted}));
}

asio::awaitable<http::Response> pull_ops(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  auto query = ctx.query<PullOpsQuery>();
  if (!query) co_return std::move(query.error());
  const http::Uuid& vault = ctx.path_uuid("vault_id");
  const std::string vault_id = vault.to_string();
  if (auto gate = require_protocol_v3(ctx.header()); !gate) co_return to_response(gate.error());

  PullFilter filter;
  if (query->since) {
    // A map that does not parse ends the pull as a bad request, before the token is looked at.
    auto since = parse_since_map(*query->since);
    if (!since) co_return to_response(RelayError::bad_request("invalid 'since': " + since.error()));
    filter.since = std::move(*since);
  }
  if (query->checkpoint_since) {
    auto since = parse_since_map(*query->checkpoint_since);
    if (!since) co_return to_response(RelayError::bad_request("invalid 'checkpoint_since': " + since.error()));
    filter.checkpoint_since = std::move(*since);
  }
  filter.checkpoints_only = query->checkpoints_only.value_or(false);
  auto token_hash = extract_token_hash(ctx.header());
  if (!token_hash) co_return to_response(RelayError::unauthorized());

  const ServerState& state = shared->state;
  if (state.mode == RelayMode::StoreAndForward) {
    // The answer is leased before its records are opened and again before
    // they are encoded; the log line and the encoding may run on the
    // store's worker, beside the other pulls.
    AnswerLease lease(ctx.memory());
    // Both callbacks hold references to locals of this coroutine. That works because the pull is
    // awaited here, which keeps the frame alive while they run on another thread.
    const RelayStore::PullAnswer answer{
        .admit = [&lease](const AnswerShape& shape) { return lease.reserve_records(shape); },
        .encode = [&lease, &vault_id](const PullOpsResponse& reply) -> std::optional<std::string> {
          // One bound serves both the reservation and the encoding, so the string is built to the
          // size that was leased.
          const std::size_t bound = json_size_bound(reply);
          if (!lease.reserve_body(held_bytes(reply), bound)) return std::nullopt;
          log_info(
              "pull_ops vault={} returning {} ops, {} checkpoints(has_more={}), {} snapshots, {} approvals, {} audits",
              vault_id, reply.ops.size(), reply.checkpoints.size(), reply.checkpoints_has_more,
              reply.snapshots.size(), reply.approvals.size(), reply.audits.size());
          return to_json(reply, bound);
        }};
    auto body = co_await state.store->pull(vault, *token_hash, filter, answer);
    if (!body) co_return to_response(body.error());
    // An error was handled above; success without a body means no answer was produced, as when the
    // lease is refused, and the client is told the relay is busy.
    if (!*body) co_return http::busy_response();
    if (state.metrics) state.metrics->pull_answered();
    co_return http::json_response(status::ok, lease.into_body(std::move(**body)));
  }
  // Comes before the subscription, so a refused token never holds a receiver.
  auto authorized = co_await state.store->authorize(vault, *token_hash);
  if (!authorized) co_return to_response(authorized.error());

  const std::uint64_t wait_ms = effective_wait_ms(query->wait_ms);
  // Declared outside the block so that the payloads outlive the receiver and the waiting count,
  // both released before the answer is built.
  std::vector<ForwardedPayload> delivered;
  {
    auto subscribed = co_await state.forward_hub->subscribe(vault);
    if (!subscribed) co_return to_response(subscribed.error());
    ForwardReceiver receiver = std::move(*subscribed);
    const WaitingPull waiting(state.metrics.get());
    log_debug("pull_ops vault={} stateless waiting up to {} ms", vault_id, wait_ms);
    // Set once subscribed, so time spent on authorizing and subscribing does not shorten the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // The client going away ends the wait at once and releases the receiver.
    bool client_gone = false;
    delivered = co_await pull_stateless_forward_payload(receiver, deadline, vault_id, &ctx.socket(), &client_gone,
                                                       state.poll_cutoff.get());
    if (client_gone) co_return http::empty_response(status::ok);  // nobody left to answer
  }

  // Counts payloads as received, before the filter is applied; a wait that ran out adds zero.
  if (state.metrics) state.metrics->payloads_forwarded(delivered.size());
  http::Response answer = stateless_answer(delivered, filter, vault_id, wait_ms, ctx.memory());
  // The budget's 503 is not counted as an answered pull.
  if (state.metrics && answer.result() == status::ok) state.metrics->pull_answered();
  co_return answer;
}

}  // namespace tarnwick::relay
