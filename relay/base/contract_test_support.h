// What the contract suites of the seams share (tests only): a pool of 4
// threads on which a test awaits each call of the engine under test, and
// ids of vaults and client addresses that no other test (nor an earlier
// run on the same server) uses, so that engines on a shared server need no
// cleaning between tests.
#pragma once

#include "http/uuid.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <random>

namespace tarnwick::relay::testing {

class ContractPool {
 public:
  boost::asio::any_io_executor executor() { return pool_.get_executor(); }

  // Starts `call` on the pool; its result once it is done.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> call) {
    return boost::asio::co_spawn(pool_, std::move(call), boost::asio::use_future);
  }
  template <class T>
  T run(boost::asio::awaitable<T> call) {
    return start(std::move(call)).get();
  }

  // Waits for what is still running; the engine must be gone by then.
  void join() { pool_.join(); }

 private:
  boost::asio::thread_pool pool_{4};
};

inline http::Uuid random_vault() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  http::Uuid id;
  for (auto& b : id.bytes) b = static_cast<std::uint8_t>(random());
  return id;
}

// In fd00::/8, which no client of a test has.
inline boost::asio::ip::address random_address() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  boost::asio::ip::address_v6::bytes_type bytes{};
  bytes[0] = 0xfd;
  for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(random());
  return boost::asio::ip::address_v6(bytes);
}

}  // namespace tarnwick::relay::testing
