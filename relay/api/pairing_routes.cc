#include "relay/api/pairing_routes.h"

#include "relay/base/error_response.h"
#include "relay/base/request_gate.h"
#include "relay/pairing/pair_session_store.h"
#include "relay/pairing/pairing_fields.h"
#include "relay/pairing/pairing_records.h"
#include "relay/pairing/pairing_responses.h"

#include <sodium/utils.h>

#include <optional>
#include <string>
#include <utility>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;

// A pairing token as the client sent it, overwritten when it has been hashed.
class PresentedToken {
 public:
  explicit PresentedToken(std::string text) : text_(std::move(text)) {}
  PresentedToken(const PresentedToken&) = delete;
  PresentedToken& operator=(const PresentedToken&) = delete;
  ~PresentedToken() {
    if (!text_.empty()) sodium_memzero(text_.data(), text_.size());
  }
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

http::Response ok(std::string body) { return http::json_response(http::bhttp::status::ok, std::move(body)); }

// The protocol header, then the bearer token: the token's hash, which is all
// the store ever sees of it, or the refusal.
RelayResult<core::PairTokenHash> gate(const http::RequestContext& ctx) {
  if (auto protocol = require_protocol_v3(ctx.header()); !protocol) return protocol.error();
  auto token = extract_bearer_token(ctx.header());
  if (!token) return RelayError::unauthorized();
  const PresentedToken presented(std::move(*token));
  return core::PairTokenHash::of(presented.view());
}

// Set at start-up and never replaced, so read without a lock.
PairSessionStore* store_of(const std::shared_ptr<SharedState>& shared) { return shared->state.pair_store.get(); }

RelayError missing_store() { return RelayError::internal("pairing store not initialised"); }

boost::uuids::uuid session_id_of(const http::RequestContext& ctx) {
  return to_machine_uuid(ctx.path_uuid("session_id"));
}

}  // namespace

asio::awaitable<http::Response> pair_create_session(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  auto body = co_await ctx.json<PairSessionCreateRequest>();
  if (!body) co_return std::move(body.error());
  if (auto protocol = require_protocol_v3(ctx.header()); !protocol) co_return to_response(protocol.error());
  const auto token_hash = extract_token_hash(ctx.header());
  if (!token_hash) co_return to_response(RelayError::unauthorized());
  if (auto fields = check_fields(*body); !fields) co_return to_response(fields.error());

  if (!shared->state.registry) co_return to_response(RelayError::internal("relay store not initialised"));
  // Unknown vault and wrong token look the same to the client (401); a store
  // that could not look (Redis away) answers 500, as the other steps do.
  const http::Uuid& vault = body->vault_id;
  auto authorized = co_await shared->state.registry->authorize(vault, *token_hash);
  if (!authorized) co_return to_response(authorized.error());
  PairSessionStore* store = store_of(shared);
  if (!store) co_return to_response(missing_store());

  // A named value moved in, not a temporary: GCC 12 frees a temporary in a
  // co_await expression too early, and the strings moved out of it were
  // found freed in the stored session.
  core::PairSessionCreateParams params{
      .vault_id = to_machine_uuid(body->vault_id),
      .host_device_id = to_machine_uuid(body->host_device_id),
      .host_spake_msg_b64 = std::move(body->host_spake_msg_b64),
      .challenge_b64 = std::move(body->challenge_b64),
      .ttl_ms = body->ttl_ms,
  };
  Admission* admission = shared->state.admission.get();
  Admission::Charge charge;
  if (admission) {
    auto admitted = co_await admission->pair_session(ctx.client_address());
    if (!admitted) co_return to_response(admitted.error());
    charge = *admitted;
  }
  auto created = co_await store->create(std::move(params));
  if (!created) {
    if (admission) co_await admission->refund(charge);  // the table took nothing
    co_return to_response(created.error());
  }
  if (shared->state.metrics) shared->state.metrics->pairing_created();
  auto reply = ok(create_response_json(*created));
  sodium_memzero(created->host_token.data(), created->host_token.size());
  sodium_memzero(created->join_token.data(), created->join_token.size());
  co_return reply;
}

asio::awaitable<http::Response> pair_join_info(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  const auto session_id = session_id_of(ctx);
  auto token = gate(ctx);
  if (!token) co_return to_response(token.error());
  PairSessionStore* store = store_of(shared);
  if (!store) co_return to_response(missing_store());
  auto info = co_await store->join_info(session_id, *token);
  if (!info) co_return to_response(info.error());
  co_return ok(join_info_json(*info));
}

asio::awaitable<http::Response> pair_submit_client_auth(std::shared_ptr<SharedState> shared,
                                                        http::RequestContext& ctx) {
  const auto session_id = session_id_of(ctx);
  auto body = co_await ctx.json<PairClientAuthSubmitRequest>();
  if (!body) co_return std::move(body.error());
  auto token = gate(ctx);
  if (!token) co_return to_response(token.error());
  if (auto fields = check_fields(body->client_auth); !fields) co_return to_response(fields.error());
  PairSessionStore* store = store_of(shared);
  if (!store) co_return to_response(missing_store());
  auto submitted = co_await store->submit_client_auth(session_id, *token, std::move(body->client_auth));
  if (!submitted) co_return to_response(submitted.error());
  co_return ok(ack_json(true));
}

asio::awaitable<http::Response> pair_get_client_auth(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  const auto session_id = session_id_of(ctx);
  auto token = gate(ctx);
  if (!token) co_return to_response(token.error());
  PairSessionStore* store = store_of(shared);
  if (!store) co_return to_response(missing_store());
  auto status = co_await store->poll_client_auth(session_id, *token);
  if (!status) co_return to_response(status.error());
  co_return ok(client_auth_poll_json(*status));
}

asio::awaitable<http::Response> pair_submit_confirm(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  const auto session_id = session_id_of(ctx);
  auto body = co_await ctx.json<PairConfirmRequest>();
  if (!body) co_return std::move(body.error());
  auto token = gate(ctx);
  if (!token) co_return to_response(token.error());
  PairSessionStore* store = store_of(shared);
  if (!store) co_return to_response(missing_store());
  const auto decision = body->accepted ? core::SasDecision::Accept : core::SasDecision::Reject;
  // Which side the token belonged to is of no concern to the client.
  auto recorded = co_await store->confirm(session_id, *token, decision);
  if (!recorded) co_return to_response(recorded.error());
  if (decision == core::SasDecision::Reject && shared->state.metrics) {
    shared->state.metrics->pairing_ended(PairingEnd::Rejected);
  }
  co_return ok(ack_json(body->accepted));
}

asio::awaitable<http::Response> pair_upload_bundle(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  const auto session_id = session_id_of(ctx);
  auto body = co_await ctx.json<PairBundleUploadRequest>();
  if (!body) co_return std::move(body.error());
  auto token = gate(ctx);
  if (!token) co_return to_response(token.error());
  if (auto fields = check_fields(*body); !fields) co_return to_response(fields.error());
  PairSessionStore* store = store_of(shared);
  if (!store) co_return to_response(missing_store());
  auto stored = co_await store->upload_bundle(session_id, *token, std::move(body->bundle_b64));
  if (!stored) co_return to_response(stored.error());
  co_return ok(ack_json(true));
}

asio::awaitable<http::Response> pair_consume_bundle(std::shared_ptr<SharedState> shared, http::RequestContext& ctx) {
  const auto session_id = session_id_of(ctx);
  auto token = gate(ctx);
  if (!token) co_return to_response(token.error());
  PairSessionStore* store = store_of(shared);
  if (!store) co_return to_response(missing_store());
  // HEAD must not spend the single collection: the server answers it with
  // this handler's status and headers and drops the body, so a consuming
  // HEAD would hand the bundle to nobody and leave the joiner "consumed".
  // One call chosen, then awaited: GCC 12 frees twice when co_await's operand
  // is a conditional expression.
  const auto collect = ctx.is_head() ? &PairSessionStore::peek_bundle : &PairSessionStore::consume_bundle;
  auto status = co_await (store->*collect)(session_id, *token);
  if (!status) co_return to_response(status.error());
  if (status->kind == core::PairBundleStatus::Kind::Ready && !ctx.is_head() && shared->state.metrics) {
    shared->state.metrics->pairing_ended(PairingEnd::Completed);
  }
  co_return ok(bundle_poll_json(*status));
}

}  // namespace tarnwick::relay
