/*
 * Opens connections that have each had one request answered and then sit idle, and counts how many
 * of them the peer has closed. Both methods work on the same list of sockets, which open only
 * appends to, so several calls add up and the count covers them all.
 */
#include "tests/integration/idle_connections.h"

#include "tests/integration/relay_process.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// Connects all n sockets before sending on the first, then takes them one at a time through a
// request and its full answer. An answer other than 200, or one that ends the connection, throws,
// since such a socket would not be idle afterwards.
void IdleConnections::open(unsigned short port, std::size_t n, const char* from) {
  const std::size_t first = sockets_.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto& s = sockets_.emplace_back(io_);
    s.open(tcp::v4());
    s.bind({asio::ip::make_address(from), 0});
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    // Bounds the blocking read of the answer below.
    const timeval limit{5, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  const std::string request = request_text("GET", "/health", {}, {}, true);
  // Starts at first so that sockets from earlier calls are not sent another request.
  for (std::size_t i = first; i < sockets_.size(); ++i) {
    asio::write(sockets_[i], asio::buffer(request));
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> answer;
    boost::system::error_code ec;
    bhttp::read(sockets_[i], buffer, answer, ec);
    if (ec) throw std::runtime_error("idle connection " + std::to_string(i) + " got no answer: " + ec.message());
    if (answer.result_int() != 200 || !answer.keep_alive()) {
      throw std::runtime_error("idle connection " + std::to_string(i) + " was answered " +
                               std::to_string(answer.result_int()) + (answer.keep_alive() ? "" : ", to close"));
    }
  }
}

// Returns as soon as every socket is closed, otherwise with the count reached at the deadline.
// Each call counts afresh, and with no sockets it returns 0 at once.
std::size_t IdleConnections::closed_by_relay(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<bool> closed(sockets_.size(), false);
  std::size_t count = 0;
  while (count < sockets_.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::vector<pollfd> waiting;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      // An ended socket stays readable, so polling it again would make every later poll return at
      // once.
      if (closed[i]) continue;
      waiting.push_back({sockets_[i].native_handle(), POLLIN, 0});
      index.push_back(i);
    }
    // A timeout or an interrupted poll goes back to the deadline check, which works out the time
    // left anew.
    if (::poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) <= 0) continue;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) continue;
      // Nothing was asked, so anything readable is the end (or a stray byte,
      // which does not count).
      char byte;
      const ssize_t got = ::recv(waiting[k].fd, &byte, 1, MSG_DONTWAIT);
      // Zero is an orderly end, and errors such as a reset count as closed too; the excluded ones
      // only mean that nothing could be read just now.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        closed[index[k]] = true;
        ++count;
      }
    }
  }
  return count;
}

}  // namespace tarnwick::testing
