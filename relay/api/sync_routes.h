// The vault sync endpoints: registration, push and pull, in both relay modes.
#pragma once

#include "http/router.h"
#include "relay/api/server_state.h"
#include "relay/store/reads.h"

#include <chrono>
#include <memory>

namespace tarnwick::relay {

inline constexpr std::uint64_t STATELESS_WAIT_DEFAULT_MS = 5000;
inline constexpr std::uint64_t STATELESS_WAIT_MAX_MS = 30000;

// POST /vault/{vault_id}/register
boost::asio::awaitable<http::Response> register_vault(std::shared_ptr<SharedState> shared, http::RequestContext& ctx);
// POST /vault/{vault_id}/ops and GET /vault/{vault_id}/ops, one handler per
// relay mode: the router takes the pair of the mode it serves.
// Store-and-forward: the records are stored, and a pull reads them back.
boost::asio::awaitable<http::Response> push_ops_stored(std::shared_ptr<SharedState> shared, http::RequestContext& ctx);
boost::asio::awaitable<http::Response> pull_ops_stored(std::shared_ptr<SharedState> shared, http::RequestContext& ctx);
// Stateless: a push is handed to the pulls of the vault waiting at that
// moment, and a pull waits for the next push.
boost::asio::awaitable<http::Response> push_ops_stateless(std::shared_ptr<SharedState> shared,
                                                          http::RequestContext& ctx);
boost::asio::awaitable<http::Response> pull_ops_stateless(std::shared_ptr<SharedState> shared,
                                                          http::RequestContext& ctx);

// What else may end the wait of a stateless pull besides its deadline. Both
// must outlive the wait; null: not watched.
struct PullWatch {
  boost::asio::ip::tcp::socket* client = nullptr;  // closed by the peer
  PollCutoff* cutoff = nullptr;                    // cut at shutdown
};

// How the wait of a stateless pull ended, and what it took.
struct PullWaitResult {
  // Taken: `payloads` holds what arrived, in arrival order. Empty: nothing
  // arrived before the deadline, the channel closed, or the cutoff was cut.
  // ClientGone: the client closed its side; nobody is left to answer.
  enum class End { Taken, Empty, ClientGone } end = End::Empty;
  std::vector<ForwardedPayload> payloads;
};

// Waits on `receiver` until `deadline` for the next payload, then takes
// whatever else is already queued behind it. Lag reports are logged and
// skipped over. A cut cutoff ends the wait at once, as the deadline does.
// `vault_id` (for the log) must outlive the wait.
boost::asio::awaitable<PullWaitResult> pull_stateless_forward_payload(ForwardReceiver& receiver,
                                                                      std::chrono::steady_clock::time_point deadline,
                                                                      std::string_view vault_id, PullWatch watch = {});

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
