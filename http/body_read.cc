#include "http/body_read.h"

#include "http/use_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace tarnwick::http {
namespace {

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

// Runs on a strand: the deadline's handler, a cut's and the reads never overlap.
asio::awaitable<BodyRead> paced_read(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                     BodyPace pace, BodyLedger::Claim* claim) {
  PaceWindow window(pace, std::chrono::steady_clock::now());
  // The stream's own timeout would close the socket; this one only cancels
  // the read, so that an answer can still go out. A wait that completed
  // just as its read did is recognised by its round and ignored; a cut that
  // arrives once the read is over finds no socket.
  struct Watch {
    std::uint64_t round = 0;
    bool late = false;
    bool cut = false;
    asio::ip::tcp::socket* socket;
  };
  auto watch = std::make_shared<Watch>(Watch{.socket = &socket});
  const auto strand = co_await asio::this_coro::executor;
  if (claim) {
    claim->begin_read([watch, strand] {
      asio::post(strand, [watch] {
        if (!watch->socket) return;
        watch->cut = true;
        boost::system::error_code ignored;
        watch->socket->cancel(ignored);
      });
    });
  }
  asio::steady_timer deadline(strand);
  BodyRead outcome = BodyRead::Complete;
  while (!parser.is_done()) {
    const auto now = std::chrono::steady_clock::now();
    window.received(parser.get().body().received(), now);
    const auto due = window.deadline();
    if (due <= now) {
      outcome = BodyRead::TooSlow;
      break;
    }
    if (claim) claim->set_pace_deadline(due);
    deadline.expires_at(due);
    deadline.async_wait([watch, round = ++watch->round](boost::system::error_code ec) {
      if (ec || round != watch->round || !watch->socket) return;
      watch->late = true;
      boost::system::error_code ignored;
      watch->socket->cancel(ignored);
    });
    if (buffer.capacity() - buffer.size() < BODY_READ_CHUNK) buffer.reserve(buffer.size() + BODY_READ_CHUNK);
    auto [ec, n] = co_await bhttp::async_read_some(socket, buffer, parser, use_tuple);
    ++watch->round;
    if (watch->cut) {
      outcome = BodyRead::Cut;
      break;
    }
    if (watch->late) {
      outcome = BodyRead::TooSlow;
      break;
    }
    if (ec) {
      outcome = classify(ec);
      break;
    }
  }
  watch->socket = nullptr;  // the socket may be gone when a stale wait or cut completes
  if (claim && !claim->end_read()) outcome = BodyRead::Cut;
  co_return outcome;
}

}  // namespace

asio::awaitable<BodyRead> read_body(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, RequestParser& parser,
                                    BodyPace pace, BodyLedger::Claim* claim) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, paced_read(socket, buffer, parser, pace, claim), asio::use_awaitable);
}

}  // namespace tarnwick::http
