// The tests of the connection loop serve a router of their own on a free
// loopback port, on a thread of their own, and talk to it over client
// sockets whose blocking reads give up after 10 s (so that a server that
// never answers fails the test rather than hanging it).
#pragma once

#include "http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <thread>

namespace tarnwick::http {

class ServingTest : public ::testing::Test {
 protected:
  void serve_router(std::shared_ptr<const Router> router, ServeOptions options) {
    using boost::asio::ip::tcp;
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(acceptor_, std::move(router), std::move(options)), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // A connection from `from` (an address of 127.0.0.0/8); `receive_buffer`:
  // the socket's receive buffer size, when not the default.
  boost::asio::ip::tcp::socket connect(const char* from = "127.0.0.1", int receive_buffer = 0) {
    boost::asio::ip::tcp::socket s(client_io_);
    s.open(boost::asio::ip::tcp::v4());
    s.bind({boost::asio::ip::make_address(from), 0});
    timeval limit{10, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (receive_buffer) ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    return s;
  }

  asio::io_context io_;
  asio::io_context client_io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  unsigned short port_ = 0;
};

}  // namespace tarnwick::http
