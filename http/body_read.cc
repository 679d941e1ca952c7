#include "http/body_read.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarnwick::http {
namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Reads of a large body ask for this much at a time rather than Beast's
// small default.
constexpr std::size_t BODY_READ_CHUNK = 64 * 1024;

BodyRead classify(const boost::system::error_code& ec) {
  if (ec == bhttp::error::body_limit) return BodyRead::TooLarge;
  if (ec == BODY_OVER_BUDGET) return BodyRead::OverBudget;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return BodyRead::Broken;
  if (ec.category() == make_error_code(bhttp::error::bad_chunk).category()) return BodyRead::Malformed;
  return BodyRead::Broken;
}

// Runs on a strand: the deadline's handler and the reads never overlap.
asio::awaitable<BodyRead> paced_read(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                     BodyPace pace) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t rate = std::max<std::uint64_t>(pace.min_bytes_per_second, 1);
  // The stream's own timeout would close the socket; this one only cancels
  // the read, so that an answer can still go out. A wait that completed
  // just as its read did is recognised by its round and ignored.
  struct Watch {
    std::uint64_t round = 0;
    bool late = false;
    asio::ip::tcp::socket* socket;
  };
  auto watch = std::make_shared<Watch>(Watch{.socket = &socket});
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  BodyRead outcome = BodyRead::Complete;
  while (!parser.is_done()) {
    const std::uint64_t received = parser.get().body().received();
    deadline.expires_at(start + pace.grace + std::chrono::seconds(received / rate));
    deadline.async_wait([watch, round = ++watch->round](boost::system::error_code ec) {
      if (ec || round != watch->round || !watch->socket) return;
      watch->late = true;
      boost::system::error_code ignored;
      watch->socket->cancel(ignored);
    });
    if (buffer.capacity() - buffer.size() < BODY_READ_CHUNK) buffer.reserve(buffer.size() + BODY_READ_CHUNK);
    auto [ec, n] = co_await bhttp::async_read_some(socket, buffer, parser, use_tuple);
    ++watch->round;
    if (watch->late) {
      outcome = BodyRead::TooSlow;
      break;
    }
    if (ec) {
      outcome = classify(ec);
      break;
    }
  }
  watch->socket = nullptr;  // the socket may be gone when a stale wait completes
  co_return outcome;
}

}  // namespace

asio::awaitable<BodyRead> read_body(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                    BodyPace pace) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, paced_read(socket, buffer, parser, pace), asio::use_awaitable);
}

}  // namespace tarnwick::http
