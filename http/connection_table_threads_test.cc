// The connection table as the io threads use it: each thread admits, idles
// and closes its own connections while the others' newcomers evict them.
#include "http/connection_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tarnwick::http {
namespace {

// One connection of a thread: its slot and how often a newcomer (on any
// thread) evicted it.
struct Connection {
  std::unique_ptr<ConnectionTable::Slot> slot;
  std::shared_ptr<std::atomic<int>> evictions;
};

// Four threads keep four connections each in a table of eight, idle between
// requests; a closed or evicted one is opened again at once. The table never
// counts more than its limit, calls each evictor at most once, and is empty
// once every slot is gone.
TEST(ConnectionTableThreads, AdmissionsAndEvictionsOnSeveralThreadsKeepTheCounts) {
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 4;
  constexpr int ROUNDS = 300;
  constexpr std::size_t LIMIT = 8;
  // Behind a proxy a connection is admitted as the proxy's (exempt from
  // the per-address limit), then moved to the client its header names.
  enum class Arrival { Direct, ThroughProxy };
  const auto proxy = boost::asio::ip::make_address("10.0.9.9");
  struct Case {
    const char* name;
    std::size_t max_per_address;
    Arrival arrival;
    // The address of thread t's connection k.
    std::function<std::string(int t, int k)> address;
  };
  const Case cases[] = {
      {"every connection from an address of its own", 0, Arrival::Direct,
       [](int t, int k) { return "10.0." + std::to_string(t) + "." + std::to_string(k); }},
      // Many evicted slots of one address at once, on different threads.
      {"every connection from one of two addresses, as behind a balancer", 6, Arrival::Direct,
       [](int, int k) { return "10.0.0." + std::to_string(k % 2); }},
      {"every connection through a proxy, then counted under one of two clients", 3, Arrival::ThroughProxy,
       [](int, int k) { return "10.0.0." + std::to_string(k % 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = std::make_shared<ConnectionTable>(
        ConnectionLimits{.max_connections = LIMIT, .max_per_address = c.max_per_address});
    std::atomic<int> evicted{0}, twice{0};
    std::atomic<std::size_t> most_counted{0};
    std::latch start(THREADS), done(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        std::vector<Connection> mine(PER_THREAD);
        start.arrive_and_wait();
        for (int round = 0; round < ROUNDS; ++round) {
          for (int k = 0; k < PER_THREAD; ++k) {
            Connection& conn = mine[k];
            if (conn.slot && conn.evictions->load() == 0) {
              // A request on an idle connection, then idle again.
              conn.slot->set_busy();
              conn.slot->set_idle();
              continue;
            }
            conn.slot.reset();  // closed after its eviction (or never opened)
            const auto address = boost::asio::ip::make_address(c.address(t, k));
            auto admitted = c.arrival == Arrival::Direct ? table->admit(address)
                                                         : table->admit(proxy, ConnectionTable::Room::WithinLimits,
                                                                        ConnectionTable::AddressLimit::Exempt);
            // Refused only while none of the sixteen is idle: tried again next round.
            if (!std::holds_alternative<std::unique_ptr<ConnectionTable::Slot>>(admitted)) continue;
            conn.slot = std::move(std::get<std::unique_ptr<ConnectionTable::Slot>>(admitted));
            conn.evictions = std::make_shared<std::atomic<int>>(0);
            conn.slot->set_evictor([&, evictions = conn.evictions] {
              if (evictions->fetch_add(1) > 0) ++twice;
              ++evicted;
            });
            if (c.arrival == Arrival::ThroughProxy && conn.slot->rekey(address)) {
              conn.slot.reset();  // its client is at its limit with none idle
              continue;
            }
            const std::size_t counted = table->size();
            for (std::size_t seen = most_counted.load();
                 counted > seen && !most_counted.compare_exchange_weak(seen, counted);) {
            }
            conn.slot->set_idle();
          }
        }
        // The others still hold their connections while one finishes.
        done.arrive_and_wait();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LE(most_counted.load(), LIMIT);
    EXPECT_GT(evicted.load(), 0) << "sixteen connections in a table of eight must evict";
    EXPECT_EQ(twice.load(), 0);
    EXPECT_EQ(table->size(), 0u);
    EXPECT_EQ(table->live(), 0u);
  }
}

}  // namespace
}  // namespace tarnwick::http
