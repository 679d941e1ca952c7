/*
 * Answers vault registrations, pushes and pulls, the last two in a stored and a stateless form. A
 * push or pull first goes through a shared check that yields either the parsed request with the
 * token's hash or a finished refusal, which the handler returns unchanged. The stored form then
 * hands the work to the store, which also decides on the token. The stateless form asks the
 * registry to authorize the token before it touches the forward hub, where a push publishes and a
 * pull subscribes and waits. Admission budgets are charged before registrations and stored pushes
 * and given back when nothing new was kept.
 */
#include "relay/api/sync_routes.h"
#include "relay/base/error_response.h"
#include "relay/base/logging.h"
#include "relay/base/request_gate.h"
#include "relay/store/reads.h"
#include "relay/store/record_rules.h"
#include "relay/sync/answer_lease.h"
#include "relay/sync/records_json.h"
#include "relay/sync/records_writer.h"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using http::bhttp::status;

http::Response ok_json(std::string body) { return http::json_response(status::ok, std::move(body)); }

// An absent value takes the default, while an explicit one is clamped: 0 becomes 1 ms rather than
// the default, and anything above STATELESS_WAIT_MAX_MS becomes that maximum.
std::uint64_t effective_wait_ms(const std::optional<std::uint64_t>& wait_ms) {
  if (!wait_ms) return STATELESS_WAIT_DEFAULT_MS;
  return std::clamp<std::uint64_t>(*wait_ms, 1, STATELESS_WAIT_MAX_MS);
}

// Counts a stateless pull as waiting for as long as it lives, however the
// wait ends.
class WaitingPull {
 public:
  explicit WaitingPull(Metrics* metrics) : metrics_(metrics) {
    if (metrics_) metrics_->pull_waiting(true);
  }
  ~WaitingPull() {
    if (metrics_) metrics_->pull_waiting(false);
  }
  // A copy would report the end of the wait a second time for a single start.
  WaitingPull(const WaitingPull&) = delete;
  WaitingPull& operator=(const WaitingPull&) = delete;

 private:
  // Null when metrics are off. Not owned: the handler's shared state keeps the metrics alive for
  // longer than the wait.
  Metrics* metrics_;
};

}  // namespace

// The address is charged before the registry is asked, so a registration over budget never reaches
// it. The charge is settled once the outcome is known.
asio::awaitable<http::Response> register_vault(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  const std::string vault_id = ctx.path_uuid("vault_id").to_string();
  if (auto gate = require_protocol_v3(ctx.header()); !gate) co_return to_response(gate.error());
  auto token_hash = extract_token_hash(ctx.header());
  if (!token_hash) co_return to_response(RelayError::unauthorized());

  const http::Uuid& vault = ctx.path_uuid("vault_id");
  Admission* admission = shared->state.admission.get();
  Admission::Charge charge;
  if (admission) {
    auto admitted = co_await admission->registration(ctx.client_address(), *shared->state.registry, vault, *token_hash);
    if (!admitted) co_return to_response(admitted.error());
    charge = *admitted;
  }
  auto registered = co_await shared->state.registry->register_token(vault, *token_hash);
  // Only a vault bound now spends the address's budget.
  if (admission && !(registered && *registered)) co_await admission->refund(charge);
  // A false value is not an error: the vault gained no new binding, the charge has been refunded,
  // and the client still gets 200 with false in the body.
  if (!registered) co_return to_response(registered.error());
  log_info("vault {} registered (new={})", vault_id, *registered);
  co_return ok_json(to_json(RegisterResponse{*registered}));
}

namespace {

// A push past the checks both modes make first, in their fixed order: the
// body, the protocol header, the push's log line, the bearer token.
struct CheckedPush {
  PushOpsRequest request;
  http::Uuid vault;
  // The text form of vault, made once for the log lines.
  std::string vault_id;
  std::string token_hash;
};

// The error side is a complete response, not a RelayError, because a body refusal already arrives
// as one. Only the presence of a token is checked here; whether it belongs to the vault is decided
// later by the store or the registry.
asio::awaitable<boost::system::result<CheckedPush, http::Response>> check_push(http::RequestContext& ctx) {
  auto body = co_await ctx.json<PushOpsRequest>();
  if (!body) co_return std::move(body.error());
  PushOpsRequest& request = *body;
  const http::Uuid& vault = ctx.path_uuid("vault_id");
  std::string vault_id = vault.to_string();
  if (auto gate = require_protocol_v3(ctx.header()); !gate) co_return to_response(gate.error());
  // Logged before the token is looked at, so a push refused for a missing token still leaves this
  // line.
  log_info("push_ops vault={} ops={} checkpoints={} snapshots={} approvals={} audits={}", vault_id, request.ops.size(),
           request.checkpoints.size(), request.snapshots.size(), request.approvals.size(), request.audits.size());

  auto token_hash = extract_token_hash(ctx.header());
  if (!token_hash) co_return to_response(RelayError::unauthorized());
  // The request is moved out of this frame's body, while the vault id is copied because it refers
  // into the context.
  co_return CheckedPush{std::move(request), vault, std::move(vault_id), std::move(*token_hash)};
}

// Reached only after the store or the hub has taken the push, so refused pushes do not count in
// the metrics.
http::Response accepted_answer(const ServerState& state, std::uint64_t accepted) {
  if (state.metrics) state.metrics->push_accepted(accepted);
  return ok_json(to_json(PushOpsResponse{accepted}));
}

// A pull past the checks both modes make first, in their fixed order: the
// query, the protocol header, the since maps, the bearer token.
struct CheckedPull {
  PullOpsQuery query;
  http::Uuid vault;
  std::string vault_id;
  PullFilter filter;
  std::string token_hash;
};

// A plain function, since a pull's query and headers need no waiting. As with a push, the error
// side is the finished response.
boost::system::result<CheckedPull, http::Response> check_pull(http::RequestContext& ctx) {
  auto query = ctx.query<PullOpsQuery>();
  if (!query) return std::move(query.error());
  const http::Uuid& vault = ctx.path_uuid("vault_id");
  std::string vault_id = vault.to_string();
  if (auto gate = require_protocol_v3(ctx.header()); !gate) return to_response(gate.error());

  PullFilter filter;
  // Without the parameter the map stays empty, which the stateless reply treats as no filter: the
  // operations of each device pass.
  if (query->since) {
    auto since = parse_since_map(*query->since);
    if (!since) return to_response(RelayError::bad_request("invalid 'since': " + since.error()));
    filter.since = std::move(*since);
  }
  if (query->checkpoint_since) {
    auto since = parse_since_map(*query->checkpoint_since);
    if (!since) return to_response(RelayError::bad_request("invalid 'checkpoint_since': " + since.error()));
    filter.checkpoint_since = std::move(*since);
  }
  filter.checkpoints_only = query->checkpoints_only.value_or(false);
  auto token_hash = extract_token_hash(ctx.header());
  if (!token_hash) return to_response(RelayError::unauthorized());
  return CheckedPull{std::move(*query), vault, std::move(vault_id), std::move(filter), std::move(*token_hash)};
}

}  // namespace

asio::awaitable<http::Response> push_ops_stored(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  auto checked = co_await check_push(ctx);
  if (!checked) co_return std::move(checked.error());
  // These names refer into checked, which stays in the coroutine's frame across the awaits below.
  auto& [request, vault, vault_id, token_hash] = *checked;
  ServerState& state = shared->state;

  Admission* admission = state.admission.get();
  // Measured before the request is moved into the store; admission and the later stored() call
  // must see the same figure.
  const std::uint64_t payload_bytes = incoming_payload_bytes(request);
  Admission::Charge charge;
  if (admission) {
    auto admitted = co_await admission->push(ctx.client_address(), payload_bytes);
    if (!admitted) co_return to_response(admitted.error());
    charge = *admitted;
  }
  // Token, content, quota and records are decided on the store's writer,
  // in a group commit with the pushes queued beside this one.
  auto written = co_await state.store->push(vault, token_hash, std::move(request));
  if (admission) {
    if (!written) {
      co_await admission->refund(charge);  // refused or failed: nothing stored
    } else {
      admission->stored(payload_bytes);
    }
  }
  if (!written) co_return to_response(written.error());
  co_return accepted_answer(state, *written);
}

// Nothing is stored and admission is not consulted: the payload goes to the pulls waiting at this
// moment.
asio::awaitable<http::Response> push_ops_stateless(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  auto checked = co_await check_push(ctx);
  if (!checked) co_return std::move(checked.error());
  auto& [request, vault, vault_id, token_hash] = *checked;
  ServerState& state = shared->state;

  // The hub is given no token, so this must come before the publish.
  auto authorized = co_await state.registry->authorize(vault, token_hash);
  if (!authorized) co_return to_response(authorized.error());
  // Counted before the move below empties the list. The answer reports this number, not the
  // subscribers reached: 3 operations sent while no pull waits still answer 3.
  const std::uint64_t accepted = request.ops.size();
  StatelessForwardPayload payload{std::move(request.ops), std::move(request.checkpoints), std::move(request.snapshots),
                                  std::move(request.approvals), std::move(request.audits)};
  auto reached = co_await state.forward_hub->publish(vault, std::move(payload));
  if (!reached) co_return to_response(reached.error());
  log_info("push_ops vault={} stateless mode forwarded payloads to {} active subscriber(s)", vault_id, *reached);
  co_return accepted_answer(state, accepted);
}

asio::awaitable<http::Response> pull_ops_stored(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  auto checked = check_pull(ctx);
  if (!checked) co_return std::move(checked.error());
  const auto& [query, vault, vault_id, filter, token_hash] = *checked;
  const ServerState& state = shared->state;

  // The answer is leased before its records are opened and again before
  // they are encoded; the log line and the encoding may run on the
  // store's worker, beside the other pulls.
  AnswerLease lease(ctx.memory());
  const std::string& logged_id = vault_id;  // a structured binding: not every compiler captures one
  // Both callbacks borrow the lease and the id from this frame, which stays suspended until the
  // store's pull has finished with them.
  const RelayStore::PullAnswer answer{
      .admit = [&lease](const AnswerShape& shape) { return lease.reserve_records(shape); },
      .encode = [&lease, &logged_id](const PullOpsResponse& reply) -> std::optional<http::ResponseText> {
        // Built in a buffer the budget kept from an answer of its size
        // when it can: a fresh one is mapped, zeroed page by page and
        // unmapped by the kernel.
        auto buffer = lease.reserve_body_buffer(held_bytes(reply), json_size_bound(reply));
        // An empty result means the budget has no room for the body. It travels back through the
        // store and becomes the busy response below.
        if (!buffer) return std::nullopt;
        log_info(
            "pull_ops vault={} returning {} ops, {} checkpoints(has_more={}), {} snapshots, {} approvals, {} audits",
            logged_id, reply.ops.size(), reply.checkpoints.size(), reply.checkpoints_has_more, reply.snapshots.size(),
            reply.approvals.size(), reply.audits.size());
        to_json(reply, *buffer);
        return lease.into_body(std::move(*buffer));
      }};
  // Three outcomes come back: an error from the store, a value without a body when the lease was
  // refused, or the encoded body.
  auto body = co_await state.store->pull(vault, token_hash, filter, answer);
  if (!body) co_return to_response(body.error());
  if (!*body) co_return http::busy_response();
  if (state.metrics) state.metrics->pull_answered();
  co_return http::json_response(status::ok, std::move(**body));
}

asio::awaitable<http::Response> pull_ops_stateless(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  auto checked = check_pull(ctx);
  if (!checked) co_return std::move(checked.error());
  const auto& [query, vault, vault_id, filter, token_hash] = *checked;
  const ServerState& state = shared->state;

  auto authorized = co_await state.registry->authorize(vault, token_hash);
  if (!authorized) co_return to_response(authorized.error());

  const std::uint64_t wait_ms = effective_wait_ms(query.wait_ms);
  // Declared outside the block so that the payloads outlive the subscription: the receiver and the
  // waiting count are released before the answer is built.
  PullWaitResult waited;
  {
    auto subscribed = co_await state.forward_hub->subscribe(vault);
    if (!subscribed) co_return to_response(subscribed.error());
    ForwardReceiver receiver = std::move(*subscribed);
    const WaitingPull waiting(state.metrics.get());
    log_debug("pull_ops vault={} stateless waiting up to {} ms", vault_id, wait_ms);
    // The clock starts after authorizing and subscribing, so time spent there does not shorten the
    // client's wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // The client going away ends the wait at once and releases the receiver.
    waited = co_await pull_stateless_forward_payload(
        receiver, deadline, vault_id, PullWatch{.client = &ctx.socket(), .cutoff = state.poll_cutoff.get()});
    // Nobody left to answer.
    if (waited.end == PullWaitResult::End::ClientGone) co_return http::empty_response(status::ok);
  }
  // Empty after a deadline or a shutdown cutoff; the client then gets an ordinary 200 with empty
  // lists.
  const std::vector<ForwardedPayload>& delivered = waited.payloads;

  if (state.metrics) state.metrics->payloads_forwarded(delivered.size());
  http::Response answer = stateless_answer(delivered, filter, vault_id, wait_ms, ctx.memory());
  // The body may not fit the memory budget, and a busy response is not counted as an answered
  // pull, though its payloads were counted as forwarded above.
  if (state.metrics && answer.result() == status::ok) state.metrics->pull_answered();
  co_return answer;
}

}  // namespace tarnwick::relay
