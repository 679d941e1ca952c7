// The vault sync endpoints: registration, push and pull, in both relay modes.
#pragma once

#include "http/router.h"
#include "relay/server/server_state.h"
#include "relay/store/reads.h"

#include <chrono>
#include <memory>

namespace tarnwick::relay {

inline constexpr std::uint64_t STATELESS_WAIT_DEFAULT_MS = 5000;
inline constexpr std::uint64_t STATELESS_WAIT_MAX_MS = 30000;

// POST /vault/{vault_id}/register
boost::asio::awaitable<http::Response> register_vault(std::shared_ptr<SharedState> shared, http::RequestContext& ctx);
// POST /vault/{vault_id}/ops
boost::asio::awaitable<http::Response> push_ops(std::shared_ptr<SharedState> shared, http::RequestContext& ctx);
// GET /vault/{vault_id}/ops
boost::asio::awaitable<http::Response> pull_ops(std::shared_ptr<SharedState> shared, http::RequestContext& ctx);

// Waits on `receiver` until `deadline` for the next payload, then takes
// whatever else is already queued behind it: the payloads in arrival order.
// Lag reports are logged and skipped over. None when the deadline passes,
// the channel closes, or `client` (when given) is closed by the peer, which
// sets `client_gone`. None also when `cutoff` (when given) is cut: at once,
// as at the deadline. `vault_id` (for the log) must outlive the wait.
boost::asio::awaitable<std::vector<ForwardedPayload>> pull_stateless_forward_payload(
    ForwardReceiver& receiver, std::chrono::steady_clock::time_point deadline, std::string_view vault_id,
    boost::asio::ip::tcp::socket* client = nullptr, bool* client_gone = nullptr, PollCutoff* cutoff = nullptr);

// The answer of a stateless pull that received `delivered` (in arrival
// order): the records `filter` lets through, and the pull's log line. Its
// body is leased from `budget` (null: nothing counted) before it is built,
// and the budget's 503 answers instead when it cannot be; a pull that gets
// one payload whole shares the one answer built for all such pulls of it
// (WholeAnswer). Not a coroutine, so that a waiting pull's frame holds none
// of it.
http::Response stateless_answer(const std::vector<ForwardedPayload>& delivered, const PullFilter& filter,
                                const std::string& vault_id, std::uint64_t wait_ms, http::MemoryBudget* budget);

}  // namespace tarnwick::relay
