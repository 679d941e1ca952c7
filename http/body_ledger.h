// The request bodies the server holds, by client address, charged to the
// memory budget: each body's buffer and what parsing it takes. Two rules keep
// one host from taking what others need:
// - an address's bodies together hold at most `per_address` bytes (a share
//   of the budget: generous for a NAT with many devices, tight for one host);
// - when the budget is short, bodies still being read are cut to make room,
//   the slowest (nearest its pace deadline, http/body_pace.h) of the address
//   that holds the most first, again and again until the room is there; when
//   an address's share is short, its own slowest bodies, the same way.
//   Nothing is cut when cutting every candidate would not make the room.
// So a newcomer from another address gets its lease while bodies that trickle
// or stall hold the budget, and a NAT-mate gets its own while one device
// behind the NAT holds the share. Bodies being parsed or handled are never
// cut, only counted.
//
// A cut body's bytes go back to the budget at once; its reader is told
// through the callback it gave with Claim::begin_read() and frees the buffer
// a moment later (the budget may be exceeded by that much meanwhile).
//
// The ledger is the budget's reclaimer (MemoryBudget::Reclaimer), so a lease
// refused elsewhere (an answer's) cuts bodies the same way; one ledger per
// budget. Thread-safe: one mutex, held for bookkeeping only; cut callbacks
// run outside it, on the thread whose lease or growth needed the room.
#pragma once

#include "http/memory_budget.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarnwick::http {

struct BodyLedgerOptions {
  // Bytes the bodies of one client address may hold at once.
  std::uint64_t per_address = std::numeric_limits<std::uint64_t>::max();
};

// A body that may be cut, as choose_cuts() sees it.
struct CuttableBody {
  std::size_t address;                                  // index into the holdings
  std::uint64_t bytes;                                  // what cutting it gives back
  std::chrono::steady_clock::time_point pace_deadline;  // earlier: slower
};

// Which of `bodies` to cut to give back `shortfall` bytes, in the order they
// are cut: the slowest body of the address holding the most (`holdings`,
// counting what cannot be cut too), that address's holding then counted
// without it, and so on. Ties go to the lower address index, then to the
// earlier body. Empty when all of them would not give back enough.
std::vector<std::size_t> choose_cuts(std::span<const CuttableBody> bodies, std::span<const std::uint64_t> holdings,
                                     std::uint64_t shortfall);

class BodyLedger : private MemoryBudget::Reclaimer {
 public:
  BodyLedger(std::shared_ptr<MemoryBudget> budget, BodyLedgerOptions options);
  ~BodyLedger();
  BodyLedger(const BodyLedger&) = delete;
  BodyLedger& operator=(const BodyLedger&) = delete;

  struct Entry;

  // One request's body and its parsing. A default Claim charges nothing and
  // never refuses. Released when destroyed; used by one thread at a time.
  class Claim {
   public:
    Claim();
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    ~Claim();

    // Holds `more` bytes in addition, cutting slower bodies when the share or
    // the budget is short; false (nothing changed) when the room cannot be
    // made or this body was cut.
    bool grow(std::uint64_t more);
    void release();
    std::uint64_t bytes() const;

    // While the body is read it may be cut: `on_cut` is then called once,
    // from any thread. end_read() ends that; false when it was cut.
    void begin_read(std::function<void()> on_cut);
    void set_pace_deadline(std::chrono::steady_clock::time_point deadline);
    bool end_read();
    bool was_cut() const;

   private:
    friend class BodyLedger;
    Claim(BodyLedger* ledger, std::unique_ptr<Entry> entry);
    BodyLedger* ledger_ = nullptr;
    std::unique_ptr<Entry> entry_;
  };

  Claim claim(const boost::asio::ip::address& client);

  // The most one body may ever hold here: the budget, or the share when less.
  std::uint64_t largest_claim() const;
  std::uint64_t held_by(const boost::asio::ip::address& client) const;
  // Bodies cut to make room since start.
  std::uint64_t cuts() const;

 private:
  using Cuts = std::vector<std::function<void()>>;
  void reclaim(std::uint64_t shortfall) override;
  // mutex_ held. Cuts the bodies choose_cuts() picks among `client`'s (or,
  // unset, everyone's) readable bodies but `keep`; false when they cannot
  // give back `shortfall`. Their callbacks go to `cuts`.
  bool cut_locked(std::uint64_t shortfall, const boost::asio::ip::address* client, const Entry* keep, Cuts& cuts);
  bool grow_locked(Entry& entry, std::uint64_t more, Cuts& cuts);
  void release_locked(Entry& entry);
  void forget(std::unique_ptr<Entry> entry);

  const std::shared_ptr<MemoryBudget> budget_;
  const BodyLedgerOptions options_;
  mutable std::mutex mutex_;
  std::unordered_map<boost::asio::ip::address, std::uint64_t> holdings_;  // addresses holding anything
  std::unordered_set<Entry*> entries_;
  std::uint64_t cuts_ = 0;
};

}  // namespace tarnwick::http
