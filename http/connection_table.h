// Who is connected: connections counted per client address and in total,
// and the ones that sit idle between requests, oldest first. A new client
// that finds its address or the whole table at the limit takes the place of
// the longest-idle connection (of its own address, or of any address); only
// when none is idle is it refused. So neither one host nor a crowd of silent
// sockets can lock others out for longer than it takes to connect.
//
// Thread-safe (one mutex, held for bookkeeping only; marking a connection
// idle or busy allocates nothing). An evicted connection is told through the
// callback it gave with set_evictor(); the callback runs outside the lock on
// the thread that admitted the newcomer, so it must be safe to call from any
// thread. An evicted connection no longer counts (size(), count()), although
// its socket closes a moment later.
//
// An address's record (its count and idle list) lives as long as any slot of
// that address does, evicted ones included, and goes with the last of them,
// whatever the order in which its slots are evicted (by a newcomer or by
// drain()) and destroyed, and whether newcomers of that address are refused
// meanwhile.
//
// A proxy's connection carries many clients: admitted with
// AddressLimit::Exempt it counts in the total and under its address, but
// no limit per address applies to it. rekey() moves a connection to the
// address of the client it turned out to carry (a PROXY protocol header),
// under that address's limit as if it were a newcomer from there.
//
// Out of descriptors: a listener that could accept the newcomer only with
// its spare descriptor (see ServeOptions::spare) admits it with
// Room::InPlaceOfIdle: it gets in only by taking the place of an idle
// connection (of its own address when that one is at its limit, else the
// longest-idle of all), so that a descriptor comes free, whatever room the
// limits still leave; with none idle it is refused (OutOfDescriptors).
//
// Shutdown: drain() evicts every idle connection at once and marks the
// table draining; from then on a connection that finishes its request is
// told (set_idle() returns false) to close instead of waiting for another,
// and its answer should say "Connection: close" (draining()). live() counts
// the slots not yet destroyed, evicted ones included, so that the caller can
// wait for every connection's coroutine to have ended.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

namespace tarnwick::http {

struct ConnectionLimits {
  std::size_t max_connections = 4096;
  std::size_t max_per_address = 256;  // 0: no limit per address
};

class ConnectionTable : public std::enable_shared_from_this<ConnectionTable> {
 public:
  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

  enum class Refusal { AddressFull, TableFull, OutOfDescriptors };
  // What a newcomer needs: a place within the limits, or (out of
  // descriptors) the place of an idle connection.
  enum class Room { WithinLimits, InPlaceOfIdle };
  enum class AddressLimit { Applies, Exempt };

  // One admitted connection; leaving the table when destroyed.
  class Slot {
   public:
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // What ends this connection when a newcomer takes its place: called at
    // most once, and only while the connection is idle. Set before set_idle().
    void set_evictor(std::function<void()> evict);
    // Marks the connection evictable until set_busy(). False while the table
    // drains: the connection should close rather than wait.
    bool set_idle();
    bool draining() const;
    void set_busy();
    // Counts the connection under `address` from now on, with that
    // address's limit: at it, the connection takes the place of the
    // address's longest-idle one, or stays where it was and AddressFull is
    // returned (the caller closes it). Call while busy. An evicted
    // connection stays as it is.
    std::optional<Refusal> rekey(const boost::asio::ip::address& address);

   private:
    friend class ConnectionTable;
    struct Entry;
    Slot(std::shared_ptr<ConnectionTable> table, std::unique_ptr<Entry> entry);
    std::shared_ptr<ConnectionTable> table_;
    std::unique_ptr<Entry> entry_;
  };

  std::variant<std::unique_ptr<Slot>, Refusal> admit(const boost::asio::ip::address& address,
                                                     Room room = Room::WithinLimits,
                                                     AddressLimit limit = AddressLimit::Applies);

  // Evicts up to `n` of the longest-idle connections, of any address; how
  // many. Out of descriptors, what they free lets the next newcomers in.
  std::size_t evict_idle(std::size_t n);

  std::size_t size() const;
  std::size_t live() const;
  void drain();
  std::size_t count(const boost::asio::ip::address& address) const;

 private:
  // Idle entries, oldest first, linked through the entries themselves.
  struct IdleList {
    Slot::Entry* head = nullptr;
    Slot::Entry* tail = nullptr;
    bool empty() const { return head == nullptr; }
  };
  struct AddressHash {
    std::size_t operator()(const boost::asio::ip::address& a) const noexcept;
  };
  struct PerAddress {
    std::size_t connections = 0;  // counted: admitted and not evicted
    std::size_t slots = 0;        // not yet destroyed, evicted ones included
    IdleList idle;                // oldest first
  };

  // Whether `record` has room for one more under the per-address limit;
  // else the callback of its oldest idle entry, taken out to make room, or
  // AddressFull. mutex_ held.
  std::variant<std::function<void()>, Refusal> room_at(PerAddress& record);
  // Takes the oldest idle entry of `from` (or of everyone) out of the table; its callback.
  std::function<void()> evict_oldest(PerAddress* from);
  void forget_idle(Slot::Entry& entry);
  void leave(Slot::Entry& entry);
  // Drops the record of `address` unless a slot still refers to it.
  void forget_if_unused(const boost::asio::ip::address& address, const PerAddress& record);

  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::size_t live_ = 0;
  bool draining_ = false;
  std::unordered_map<boost::asio::ip::address, PerAddress, AddressHash> addresses_;
  IdleList idle_;  // oldest first, every address
};

}  // namespace tarnwick::http
