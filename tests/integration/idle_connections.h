// Keep-alive connections that were each answered one GET /health and then sit
// idle, as a balancer's pool or a browser holds them, and whether the relay
// has closed them since.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <deque>

namespace tarnwick::testing {

class IdleConnections {
 public:
  // Connects `n` more from the local address `from` (all of them before the
  // first request, so the relay accepts them in one burst), then asks each
  // for GET /health with keep-alive. Throws std::runtime_error when one is
  // not answered 200 within 5 s.
  void open(unsigned short port, std::size_t n, const char* from = "127.0.0.1");
  // How many of them the relay has closed (their next read sees the end or
  // a reset), waiting up to `limit` for all of them.
  std::size_t closed_by_relay(std::chrono::milliseconds limit);
  std::size_t size() const { return sockets_.size(); }
  void close_all() { sockets_.clear(); }

 private:
  boost::asio::io_context io_;
  std::deque<boost::asio::ip::tcp::socket> sockets_;
};

}  // namespace tarnwick::testing
