// The seven pairing endpoints under /pair/sessions. They put the pairing
// store (pair_session_store.h) on the network and only check the shape of
// what it stores and forwards; they write no log lines.
//
// Every handler checks, in order, stopping at the first failure: the body
// (framework refusals), the protocol header, the bearer token (absent: 401),
// the body's base64url fields (pairing_fields.h), then calls the store with
// the token's hash (create: after verifying the vault's token in the relay
// store) and answers its RelayError as it is. No handler takes the server
// lock: the store is fixed at start-up and synchronises itself.
#pragma once

#include "http/router.h"
#include "relay/api/server_state.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tarnwick::relay {

// POST /pair/sessions: the vault's bearer token; body PairSessionCreateRequest.
boost::asio::awaitable<http::Response> pair_create_session(std::shared_ptr<SharedState> shared,
                                                           http::RequestContext& ctx);
// GET /pair/sessions/{session_id}/join: join token.
boost::asio::awaitable<http::Response> pair_join_info(std::shared_ptr<SharedState> shared, http::RequestContext& ctx);
// POST /pair/sessions/{session_id}/client-auth: join token; body PairClientAuthSubmitRequest.
boost::asio::awaitable<http::Response> pair_submit_client_auth(std::shared_ptr<SharedState> shared,
                                                               http::RequestContext& ctx);
// GET /pair/sessions/{session_id}/client-auth: host token.
boost::asio::awaitable<http::Response> pair_get_client_auth(std::shared_ptr<SharedState> shared,
                                                            http::RequestContext& ctx);
// POST /pair/sessions/{session_id}/confirm: either token; body PairConfirmRequest.
boost::asio::awaitable<http::Response> pair_submit_confirm(std::shared_ptr<SharedState> shared,
                                                           http::RequestContext& ctx);
// POST /pair/sessions/{session_id}/bundle: host token; body PairBundleUploadRequest.
boost::asio::awaitable<http::Response> pair_upload_bundle(std::shared_ptr<SharedState> shared,
                                                          http::RequestContext& ctx);
// GET /pair/sessions/{session_id}/bundle: join token. An unknown or expired
// session answers 200 {"status":"expired"}. A HEAD request only looks: it
// gets the status and headers the GET would get at that moment but never
// spends the one collection of the bundle.
boost::asio::awaitable<http::Response> pair_consume_bundle(std::shared_ptr<SharedState> shared,
                                                           http::RequestContext& ctx);

}  // namespace tarnwick::relay
