#include "http/server.h"

#include "http/body_read.h"
#include "http/use_tuple.h"
#include "proxy/read_proxy_header.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <mutex>
#include <sstream>

namespace tarnwick::http {
namespace {

// After an answer that ends the connection while the client may still be
// sending, its bytes are read and dropped for this long so that the answer
// is not lost to a reset.
constexpr std::chrono::seconds LINGER_TIME{2};
constexpr std::uint64_t LINGER_BYTES = 1 << 20;
constexpr std::chrono::milliseconds ACCEPT_PAUSE{50};
// Out of descriptors with the spare given away: the connection evicted for
// the last newcomer closes on its own thread a moment later.
constexpr std::chrono::milliseconds SPARE_PAUSE{1};
// Idle connections evicted beside the one a newcomer takes the place of
// when the descriptors have run out.
constexpr std::size_t DESCRIPTOR_HEADROOM = 16;

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point NO_DEADLINE = Clock::time_point::max();

// A connection as other threads see it. Its socket belongs to its coroutine;
// other threads (a newcomer evicting it, its deadline passing) never touch the
// socket object but shut the descriptor down, which fails whatever the
// coroutine waits for. `mutex_` keeps the descriptor open meanwhile.
//
// Deadlines cost one timer per connection, armed rarely: moving the deadline
// later only records it, and the timer, when it fires early, waits again
// for the deadline then in force.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)), watchdog_(socket.get_executor()) {}

  asio::ip::tcp::socket socket;

  // The time by which the current step (request header, write, linger) must
  // be over; NO_DEADLINE while a handler runs.
  void set_deadline(Clock::time_point at) {
    std::lock_guard lock(mutex_);
    deadline_ = at;
    if (at == NO_DEADLINE || !open_ || (armed_ && armed_at_ <= at)) return;
    arm(at);
  }
  void set_deadline_after(Clock::duration d) { set_deadline(Clock::now() + d); }

  // From any thread: ends the connection as evicted.
  void evict() {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    evicted_ = true;
    shut_down();
  }

  bool evicted() const { return evicted_.load(); }
  bool timed_out() const { return timed_out_.load(); }

  // Closes the socket; nothing reaches it from other threads afterwards.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
    watchdog_.cancel();
    beast::error_code ignored;
    socket.close(ignored);
  }

 private:
  // mutex_ held.
  void arm(Clock::time_point at) {
    armed_ = true;
    armed_at_ = at;
    watchdog_.expires_at(at);
    watchdog_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->on_watchdog();
    });
  }

  void on_watchdog() {
    std::lock_guard lock(mutex_);
    armed_ = false;
    if (!open_ || deadline_ == NO_DEADLINE) return;
    if (Clock::now() < deadline_) return arm(deadline_);
    timed_out_ = true;
    shut_down();
  }

  // mutex_ held.
  void shut_down() { ::shutdown(socket.native_handle(), SHUT_RDWR); }

  std::mutex mutex_;
  bool open_ = true;
  bool armed_ = false;
  Clock::time_point armed_at_{};
  Clock::time_point deadline_ = NO_DEADLINE;
  std::atomic<bool> evicted_{false};
  std::atomic<bool> timed_out_{false};
  asio::steady_timer watchdog_;
};

bool expects_continue(const RequestHeader& header) {
  return beast::iequals(header[bhttp::field::expect], "100-continue");
}

// Writes `res` making progress at least every `write_timeout`; false when
// the connection failed or stalled (it is shut down then).
asio::awaitable<bool> write_response(Connection& conn, Response& res, bool header_only,
                                     std::chrono::seconds write_timeout) {
  bhttp::serializer<false, ResponseBody> serializer(res);
  if (header_only) serializer.split(true);
  while (header_only ? !serializer.is_header_done() : !serializer.is_done()) {
    conn.set_deadline_after(write_timeout);
    auto [ec, n] = co_await bhttp::async_write_some(conn.socket, serializer, use_tuple);
    if (ec) co_return false;
  }
  conn.set_deadline(NO_DEADLINE);
  co_return true;
}

// Ends a connection whose client may still be sending: stop sending, read
// and drop what comes for a moment, then close. Closing at once with unread
// bytes would reset the connection and could destroy the answer in flight.
asio::awaitable<void> linger_close(Connection& conn) {
  beast::error_code ignored;
  conn.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::array<char, 16 * 1024> sink;
  std::uint64_t dropped = 0;
  conn.set_deadline_after(LINGER_TIME);
  while (dropped < LINGER_BYTES) {
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
    dropped += n;
  }
}

// The bytes of the answer refuse() sends. Made before the first accept
// (serve() asks for it): at the open-file limit nothing should have to be
// built, and a sanitizer build's first look at a type then needs a pipe.
const std::string& refusal_text() {
  static const std::string answer = [] {
    Response res = busy_response();
    res.keep_alive(false);
    std::ostringstream out;
    out << res;
    return out.str();
  }();
  return answer;
}

// A connection over the limits gets a short answer if its socket can take
// it at once, and is closed.
void refuse(asio::ip::tcp::socket& socket) {
  const std::string& answer = refusal_text();
  (void)::send(socket.native_handle(), answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  beast::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The request's handler and path parameters, or nullptr with its refusal in
// `res`; `index`: the route matched (see Router::Match::route).
const Handler* route(const Router& router, const RequestHeader& header, Response& res,
                     std::vector<std::pair<std::string, Uuid>>& params, std::size_t& index) {
  Router::Match match = router.match(header.method(), header.target());
  index = match.route;
  if (match.refusal) {
    res = std::move(*match.refusal);
    return nullptr;
  }
  params = std::move(match.path_params);
  return match.handler;
}

// Who is at the other end of a trusted proxy's connection: the client its
// PROXY header names (the slot now counts under it) or the proxy itself;
// or nothing, with the answer to close with, if any. The bytes read that
// were not a header are left in `buffer` for the request parser.
using ProxiedStart = std::variant<asio::ip::address, std::optional<Response>>;

asio::awaitable<ProxiedStart> start_behind_proxy(Connection& conn, ConnectionTable::Slot& slot,
                                                 beast::flat_buffer& buffer, asio::ip::address proxy,
                                                 const ServeOptions& options) {
  using Outcome = proxy::ProxyHeaderRead::Outcome;
  // Waiting for its first bytes, it may give way to a newcomer like any
  // connection waiting for a request.
  if (!slot.set_idle()) co_return std::nullopt;
  auto read = co_await proxy::read_proxy_header(conn.socket);
  slot.set_busy();
  if (conn.evicted() || conn.timed_out()) co_return std::nullopt;
  switch (read.outcome) {
    case Outcome::Failed: co_return std::nullopt;
    case Outcome::Invalid: {
      Response res = empty_response(bhttp::status::bad_request);
      res.keep_alive(false);
      co_return res;
    }
    case Outcome::Absent:
      buffer.commit(asio::buffer_copy(buffer.prepare(read.taken.size()), asio::buffer(read.taken)));
      co_return proxy;
    case Outcome::Complete: break;
  }
  if (!read.addresses) co_return proxy;  // LOCAL: the proxy's own
  const asio::ip::address client = read.addresses->source.address();
  if (auto refusal = slot.rekey(client)) {
    if (options.on_refused) options.on_refused(client, *refusal);
    Response res = busy_response();
    res.keep_alive(false);
    co_return res;
  }
  co_return client;
}

enum class Peer { Direct, TrustedProxy };

asio::awaitable<void> serve_connection(std::shared_ptr<Connection> conn, std::unique_ptr<ConnectionTable::Slot> slot,
                                       asio::ip::address peer_address, Peer peer, std::shared_ptr<const Router> router,
                                       std::shared_ptr<const ServeOptions> shared_options) {
  const ServeOptions& options = *shared_options;
  beast::flat_buffer buffer;
  const RequestLimits limits{.pace = options.body_pace, .memory = options.memory.get(), .bodies = options.bodies.get()};
  RequestOrigin origin{.connection = peer_address, .trusted = options.trusted_proxies.get()};
  bool linger = false;
  slot->set_evictor([weak = std::weak_ptr<Connection>(conn)] {
    if (auto c = weak.lock()) c->evict();
  });
  // Locals of this coroutine live as long as the connection: they are kept
  // few and reused (one response, routing done outside).
  Response res;
  // A proxy's header and the first request share the first request's time.
  const Clock::time_point first_deadline = Clock::now() + options.header_timeout;
  bool serving = true;
  try {
    if (peer == Peer::TrustedProxy) {
      conn->set_deadline(first_deadline);
      auto start = co_await start_behind_proxy(*conn, *slot, buffer, peer_address, options);
      if (auto* client = std::get_if<asio::ip::address>(&start)) {
        origin.connection = *client;
      } else {
        serving = false;
        if (auto& answer = std::get<std::optional<Response>>(start)) {
          if (co_await write_response(*conn, *answer, false, options.write_timeout)) linger = true;
        }
      }
    }
    for (bool first = true; serving; first = false) {
      // Between requests the connection costs no buffer, and under pressure
      // it may be the one that makes room for a newcomer.
      if (buffer.size() == 0) buffer.shrink_to_fit();
      if (!slot->set_idle()) break;  // shutting down: no next request
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      parser.body_limit(boost::none);  // checked by whoever reads the body
      conn->set_deadline(first ? first_deadline : Clock::now() + options.header_timeout);
      auto [ec, n] = co_await bhttp::async_read_header(conn->socket, buffer, parser, use_tuple);
      slot->set_busy();
      if (conn->evicted() || conn->timed_out()) break;
      if (ec) {
        if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
            ec != asio::error::operation_aborted) {
          // Not HTTP we can read: say so once and close.
          res = empty_response(bhttp::status::bad_request);
          res.keep_alive(false);
          if (co_await write_response(*conn, res, false, options.write_timeout)) linger = true;
        }
        break;
      }
      conn->set_deadline(NO_DEADLINE);
      // Read only when measured: the clock costs a little per request.
      const Clock::time_point started = options.observer ? Clock::now() : Clock::time_point{};
      // A handler that waits (a long poll) holds no read buffer meanwhile.
      if (buffer.size() == 0) buffer.shrink_to_fit();

      const auto& header = parser.get();
      const bool is_head = header.method() == bhttp::verb::head;
      bool keep_alive = header.keep_alive();
      std::vector<std::pair<std::string, Uuid>> params;
      std::size_t route_index = Router::NO_ROUTE;
      const Handler* handler = route(*router, header, res, params, route_index);
      bool body_read = false;
      if (handler) {
        RequestContext ctx(conn->socket, buffer, parser, std::move(params), limits, origin);
        res = co_await (*handler)(ctx);
        body_read = ctx.body_consumed();
      }
      if (conn->evicted()) break;
      if (slot->draining()) keep_alive = false;

      // What is left of the body once the answer is out: dropped, so that the
      // next request can follow, or the connection ends. A client that waits
      // for "100 Continue" was never told to send it and will not.
      bool drain = false;
      if (!parser.is_done()) {
        const auto length = parser.content_length();
        if (body_read || expects_continue(header) || (length && *length > MAX_BODY_BYTES)) {
          keep_alive = false;
        } else {
          drain = keep_alive;
        }
        if (!keep_alive) linger = true;
      }
      parser.get().body().discard();  // the body is no longer needed: free it now

      res.version(header.version());
      res.keep_alive(keep_alive);
      if (is_head) {
        // Same status and headers as the GET, Content-Length included; no body.
        res.content_length(res.body().size());
        res.body().clear();
      }
      // An answer waiting for a slow reader holds its memory: charge it,
      // unless it was leased before it was built.
      std::optional<MemoryBudget::Lease> held;
      if (options.memory && res.body().unleased_bytes() > 0) {
        held = options.memory->try_acquire(res.body().unleased_bytes());
        if (!held) {
          res = busy_response();
          res.version(header.version());
          res.keep_alive(keep_alive);
        }
      }
      const bool written = co_await write_response(*conn, res, is_head, options.write_timeout);
      if (options.observer) {
        options.observer->observe(RequestOutcome{.route = route_index,
                                                 .method = header.method(),
                                                 .status = res.result_int(),
                                                 .elapsed = Clock::now() - started});
      }
      if (!written) break;
      held.reset();
      res = {};
      if (drain) {
        parser.body_limit(MAX_BODY_BYTES);
        if (co_await read_body(conn->socket, buffer, parser, options.body_pace) != BodyRead::Complete) break;
      }
      if (!keep_alive) break;
    }
  } catch (const std::exception&) {
    // The connection broke while a handler used it; the server goes on.
  }
  if (linger && !conn->evicted() && !conn->timed_out() && conn->socket.is_open()) {
    try {
      co_await linger_close(*conn);
    } catch (const std::exception&) {
    }
  } else {
    beast::error_code ignored;
    conn->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  conn->close();
}

}  // namespace

asio::awaitable<boost::system::error_code> serve(asio::ip::tcp::acceptor& acceptor,
                                                 std::shared_ptr<const Router> router, ServeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  (void)refusal_text();
  auto table = options.table ? options.table : std::make_shared<ConnectionTable>(options.connections);
  if (options.memory && !options.bodies)
    options.bodies = std::make_shared<BodyLedger>(options.memory, BodyLedgerOptions{});
  // Connections refer to the options for as long as they run.
  auto shared_options = std::make_shared<const ServeOptions>(std::move(options));
  const ServeOptions& opts = *shared_options;
  const auto& spare = opts.spare;
  bool spare_held = false;
  // The accept through the spare takes only a connection already waiting.
  if (spare) {
    beast::error_code ignored;
    acceptor.non_blocking(true, ignored);
  }
  for (;;) {
    // No strand: a connection's coroutine runs one operation at a time, and
    // what other threads do to it goes through Connection.
    const asio::any_io_executor connection_executor = opts.connection_executor ? opts.connection_executor() : executor;
    // Given back for the last connection, the spare is taken again once the
    // connection evicted for it has closed.
    if (spare && !spare_held) spare_held = spare->restore();
    auto [ec, accepted] = co_await acceptor.async_accept(connection_executor, use_tuple);
    auto room = ConnectionTable::Room::WithinLimits;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return ec;
      if (opts.on_accept_error) opts.on_accept_error(ec);
      const bool out_of_descriptors = ec == asio::error::no_descriptors ||
                                      ec == boost::system::errc::too_many_files_open_in_system;
      if (out_of_descriptors && spare_held) {
        // The kernel says EMFILE before it looks for a connection: the spare
        // goes only once one waits, or it would be given away for nothing.
        auto [wait_ec] = co_await acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, use_tuple);
        if (wait_ec == asio::error::operation_aborted || wait_ec == asio::error::bad_descriptor) co_return wait_ec;
        spare->release();
        spare_held = false;
        acceptor.accept(accepted, ec);  // the failed accept left it closed, on its executor
        room = ConnectionTable::Room::InPlaceOfIdle;
      }
      if (ec) {
        // Out of descriptors or memory: give the system a moment instead of
        // spinning (a short one while the spare waits for a close).
        asio::steady_timer pause(executor, spare && !spare_held ? SPARE_PAUSE : ACCEPT_PAUSE);
        co_await pause.async_wait(use_tuple);
        continue;
      }
    }
    asio::ip::tcp::socket socket(std::move(accepted));
    beast::error_code endpoint_ec;
    const auto remote = socket.remote_endpoint(endpoint_ec);
    if (endpoint_ec) continue;  // already gone
    const Peer peer = opts.trusted_proxies && opts.trusted_proxies->contains(remote.address()) ? Peer::TrustedProxy
                                                                                               : Peer::Direct;
    auto admitted = table->admit(remote.address(), room,
                                 peer == Peer::TrustedProxy ? ConnectionTable::AddressLimit::Exempt
                                                            : ConnectionTable::AddressLimit::Applies);
    // A few more places come free with the newcomer's, so that the next
    // newcomers find a descriptor without waiting for each close in turn.
    if (room == ConnectionTable::Room::InPlaceOfIdle) table->evict_idle(DESCRIPTOR_HEADROOM);
    if (auto* refusal = std::get_if<ConnectionTable::Refusal>(&admitted)) {
      if (opts.on_refused) opts.on_refused(remote.address(), *refusal);
      refuse(socket);
      continue;
    }
    auto slot = std::move(std::get<std::unique_ptr<ConnectionTable::Slot>>(admitted));
    auto conn_executor = socket.get_executor();
    auto conn = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(conn_executor,
                   serve_connection(std::move(conn), std::move(slot), proxy::unmapped(remote.address()), peer, router,
                                    shared_options),
                   [shared_options](std::exception_ptr failure) {
                     const auto& report = shared_options->on_connection_failure;
                     if (failure && report) report(failure);
                   });
  }
}

}  // namespace tarnwick::http
