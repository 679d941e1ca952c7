// Who holds the swarm's slots: set-ups (accepted sockets whose Noise and
// Yamux are not done yet) and connections, counted per remote address and in
// total, and which of them a newcomer may take the place of. Bookkeeping
// only: the swarm closes what admit() names, and nothing here does I/O or
// reads a clock.
//
// A newcomer from address A (canonical: IPv4-mapped IPv6 as IPv4):
//   1. A at max_pending_setups_per_ip set-ups: it takes the place of A's
//      oldest silent set-up; with none, PendingSetupsPerIp. So one device
//      behind a NAT cannot keep the others behind it out with silent sockets.
//   2. A at max_connections_per_ip, set-ups included: ConnectionsPerIp.
//   3. The set-up table full (max_pending_setups): it takes the place of the
//      oldest silent set-up of any address; with none, TablesFull.
//   4. The connection table full (max_connections, set-ups included): it
//      takes the place of the connection idle longest (no reservation,
//      circuit or application stream: see Connection::idle()), or else of
//      the oldest silent set-up; with neither, TablesFull. Idle connections
//      cost newcomers nothing, however many hosts hold them, and newcomers
//      arriving together do not take each other's places.
// Out of descriptors (the swarm could accept it only with its spare
// descriptor), a newcomer admitted with Room::InPlaceOfOther counts the
// table as full at its current size, so that it gets in by step 4 (or 1)
// in place of something that closes, however much room the limits leave.
// Nothing is displaced for a newcomer that is refused. A set-up is silent
// until setup_spoke(), or until the check given to admit() finds that its
// peer's first bytes have arrived unseen (a busy node sees them late, and a
// peer that has spoken must not lose its place to the next one to connect);
// a connection is idle from set_idle(true) until
// set_idle(false), and "longest" counts from that call. What admit()
// displaces leaves the table at once (its socket closes a moment later);
// later calls about it are ignored. Outbound connections (no address) count
// in the total only.
//
// Bounds: one entry per slot held; an admission looks at most at a few
// entries (ordered indexes, no scans).
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tarnwick::p2p {

// Why a socket was refused or closed, or a stream refused.
enum class Refusal {
  PendingSetupsPerIp,  // the address already has max_pending_setups_per_ip set-ups running, none silent
  ConnectionsPerIp,    // the address already holds max_connections_per_ip connections
  TablesFull,          // no slot free and nothing idle or silent to displace
  SilentDisplaced,     // a set-up that had sent nothing was closed to make room
  IdleEvicted,         // a connection idle longest was closed to make room
  StreamBudget,        // a stream was refused or reset: the stream buffer budget is spent
  ProxyHeader,         // a trusted proxy's socket without a valid PROXY header in time (see swarm.h)
};

struct AdmissionLimits {
  std::size_t max_connections = 0;  // set-ups included
  std::size_t max_connections_per_ip = 0;
  std::size_t max_pending_setups = 0;
  std::size_t max_pending_setups_per_ip = 0;
};

class AdmissionTable {
 public:
  using SetupId = std::uint64_t;
  using ConnectionId = std::uint64_t;
  using Address = boost::asio::ip::address;

  explicit AdmissionTable(AdmissionLimits limits) : limits_(limits) {}

  // New limits for later newcomers; what is held beyond them stays.
  void set_limits(AdmissionLimits limits) { limits_ = limits; }
  const AdmissionLimits& limits() const { return limits_; }

  // What a newcomer needs: a slot within the limits, or (out of
  // descriptors) the place of a silent set-up or an idle connection.
  enum class Room { WithinLimits, InPlaceOfOther };

  // Something admit() took the slot of; the caller closes it.
  struct Displaced {
    enum class Kind { SilentSetup, IdleConnection } kind;
    std::uint64_t id;  // a SetupId or a ConnectionId
    std::optional<Address> address;
  };
  struct Admitted {
    SetupId setup;  // the newcomer's set-up, silent
    std::vector<Displaced> displaced;
  };
  // Asked of a silent set-up before it is displaced: whether bytes from its
  // peer are waiting unread. Null: the table's word is taken as it is.
  using SpokeCheck = std::function<bool(SetupId)>;
  std::variant<Admitted, Refusal> admit(const Address& address, const SpokeCheck& has_spoken = {},
                                        Room room = Room::WithinLimits);

  bool holds_setup(SetupId id) const { return setups_.contains(id); }
  // The set-up's peer has sent its first bytes: it is no longer displaced.
  void setup_spoke(SetupId id);
  // The set-up ended (failed, or became a connection: add it next).
  void setup_ended(SetupId id);

  // A connection takes a slot, not idle yet; address: inbound only.
  void add_connection(ConnectionId id, std::optional<Address> address);
  void set_idle(ConnectionId id, bool idle);
  void connection_ended(ConnectionId id);

  std::size_t setups() const { return setups_.size(); }
  std::size_t connections() const { return connections_.size(); }
  // Set-ups and connections from the address.
  std::size_t held_by(const Address& address) const;

 private:
  struct Setup {
    Address address;
    bool silent = true;
  };
  struct Held {
    std::optional<Address> address;
    std::optional<std::uint64_t> idle_since;  // its key in idle_
  };
  struct PerAddress {
    std::size_t connections = 0;
    std::size_t setups = 0;
    std::set<SetupId> silent;  // oldest first
  };

  // The oldest silent set-up in `among` (silent_ or an address's) that is
  // not already chosen and has not in fact spoken.
  std::optional<SetupId> oldest_silent(const std::set<SetupId>& among, const std::vector<Displaced>& chosen,
                                       const SpokeCheck& has_spoken);
  std::optional<ConnectionId> longest_idle(const std::vector<Displaced>& chosen) const;
  void take_out(const Displaced& d);
  void forget_address_if_unused(const Address& address);

  AdmissionLimits limits_;
  std::map<SetupId, Setup> setups_;
  std::set<SetupId> silent_;  // every address, oldest first
  std::unordered_map<ConnectionId, Held> connections_;
  std::map<std::uint64_t, ConnectionId> idle_;  // longest idle first
  std::map<Address, PerAddress> addresses_;     // inbound only; gone when nothing is held
  SetupId next_setup_ = 1;
  std::uint64_t next_idle_ = 1;
};

}  // namespace tarnwick::p2p
