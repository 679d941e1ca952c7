/*
 * Passes TCP bytes between clients and one upstream address, and can hold the traffic or answer
 * one client message with scripted bytes. The accept loop hands each client to serve, which
 * connects upstream and starts two pumps, one per direction, sharing a Session. The pumps and the
 * accept loop stop at gate while a stall or a silenced session holds them. The control calls post
 * their changes to the single thread that runs these coroutines, so the shared state needs no
 * lock.
 */
#include "tests/integration/fault_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t CHUNK = 64 * 1024;

struct Session {
  explicit Session(asio::io_context& io) : client(io), server(io), never(io) {
    never.expires_at(asio::steady_timer::time_point::max());
  }
  tcp::socket client;
  tcp::socket server;
  asio::steady_timer never;  // what a silenced session waits on
  bool silent = false;
  // Closing both sockets makes the other pump's pending read or write fail, which ends that pump
  // too.
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
};

}  // namespace

// Everything below runs on the proxy's thread.
struct FaultProxy::State {
  State(std::string host, unsigned short port) : upstream_host(std::move(host)), upstream_port(port) {}

  // Declared first so that it outlives the acceptor and the timer, which are bound to it.
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::string upstream_host;
  unsigned short upstream_port;
  bool stalled = false;
  // Set to never expire while stalled; cancelled to let the waiters go.
  asio::steady_timer flowing{io};
  struct Fault {
    std::string containing;
    std::string answer;
  };
  std::optional<Fault> fault;
  std::thread thread;

  // Returns once bytes may flow on `session` (or, without one, connections
  // may be accepted).
  asio::awaitable<void> gate(Session* session) {
    // A finished wait proves nothing by itself, since setting a timer's expiry also ends its
    // waits; the conditions are therefore checked again each time round.
    for (;;) {
      if (session && session->silent) {
        (void)co_await session->never.async_wait(use_tuple);
      } else if (stalled) {
        (void)co_await flowing.async_wait(use_tuple);
      } else {
        co_return;
      }
    }
  }

  // Runs `work` on the proxy's thread and returns once it has run.
  template <class F>
  void on_thread(F work) {
    // The lambda may capture by reference because the caller blocks until it has run. Calling this
    // from the proxy's own thread would deadlock.
    std::promise<void> done;
    asio::post(io, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
};

namespace {

using State = FaultProxy::State;

asio::awaitable<void> pump(State* state, std::shared_ptr<Session> session, bool from_client) {
  std::vector<char> buffer(CHUNK);
  tcp::socket& in = from_client ? session->client : session->server;
  tcp::socket& out = from_client ? session->server : session->client;
  for (;;) {
    co_await state->gate(session.get());
    auto [read_error, n] = co_await in.async_read_some(asio::buffer(buffer), use_tuple);
    if (read_error) break;
    // The read may already have been pending when the stall began or the session fell silent, so
    // its bytes are held here before being passed on.
    co_await state->gate(session.get());
    const std::string_view bytes(buffer.data(), n);
    // The text is looked for within the bytes of one read, at most CHUNK of them.
    if (from_client && state->fault && bytes.find(state->fault->containing) != std::string_view::npos) {
      // Moved into the coroutine's frame so that it outlives the write, and the fault is cleared
      // so that it fires once. Setting silent before writing holds the other pump at its gate,
      // away from the scripted bytes.
      const std::string answer = std::move(state->fault->answer);
      state->fault.reset();
      session->silent = true;
      (void)co_await asio::async_write(session->client, asio::buffer(answer), use_tuple);
      co_await state->gate(session.get());  // for as long as the proxy lives
    }
    auto [write_error, written] = co_await asio::async_write(out, asio::buffer(bytes), use_tuple);
    if (write_error) break;
  }
  session->close();  // one side ended: so does the other
}

// When resolving or connecting fails, returning drops the last reference to the session, which
// closes the client's socket. Otherwise the two pumps keep it alive.
asio::awaitable<void> serve(State* state, tcp::socket client) {
  auto session = std::make_shared<Session>(state->io);
  session->client = std::move(client);
  tcp::resolver resolver(state->io);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(state->upstream_host,
                                                                    std::to_string(state->upstream_port), use_tuple);
  if (resolve_error) co_return;
  auto [connect_error, endpoint] = co_await asio::async_connect(session->server, endpoints, use_tuple);
  if (connect_error) co_return;
  asio::co_spawn(state->io, pump(state, session, true), asio::detached);
  asio::co_spawn(state->io, pump(state, session, false), asio::detached);
}

asio::awaitable<void> accept_loop(State* state) {
  for (;;) {
    co_await state->gate(nullptr);
    auto [ec, client] = co_await state->acceptor.async_accept(use_tuple);
    if (ec) co_return;
    asio::co_spawn(state->io, serve(state, std::move(client)), asio::detached);
  }
}

}  // namespace

FaultProxy::FaultProxy(std::string host, unsigned short port) : state_(std::make_unique<State>(std::move(host), port)) {
  // Spawned before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FaultProxy::~FaultProxy() {
  // Leaves suspended coroutines unfinished; the join then ensures that nothing runs on State while
  // it is destroyed.
  state_->io.stop();
  state_->thread.join();
}

unsigned short FaultProxy::port() const { return state_->acceptor.local_endpoint().port(); }

void FaultProxy::stall() {
  state_->on_thread([state = state_.get()] {
    state->stalled = true;
    // A fresh timer's expiry lies in the past, so without this the waits would complete at once
    // and gate would spin.
    state->flowing.expires_at(asio::steady_timer::time_point::max());
  });
}

void FaultProxy::resume() {
  state_->on_thread([state = state_.get()] {
    state->stalled = false;
    state->flowing.cancel();
  });
}

void FaultProxy::answer_next(std::string containing, std::string answer) {
  state_->on_thread([state = state_.get(), &containing, &answer] {
    state->fault = State::Fault{std::move(containing), std::move(answer)};
  });
}

std::string with_port(const std::string& uri, unsigned short port) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string::npos) throw std::runtime_error("not a URI: " + uri);
  const std::size_t authority = scheme + 3;
  const std::size_t authority_end = std::min(uri.find('/', authority), uri.find('?', authority));
  const std::size_t at = uri.rfind('@', authority_end);
  const std::size_t host = at == std::string::npos || at < authority ? authority : at + 1;
  const std::size_t colon = uri.find(':', host);
  const std::size_t host_end = colon < authority_end ? colon : std::min(authority_end, uri.size());
  std::string out = uri.substr(0, host_end) + ":" + std::to_string(port);
  if (authority_end != std::string::npos) out += uri.substr(authority_end);
  return out;
}

}  // namespace tarnwick::testing
