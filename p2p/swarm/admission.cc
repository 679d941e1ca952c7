/*
 * Decides whether a newcomer gets a slot and whose place it takes. admit() first collects victims
 * in a local list while the tables keep their sizes; once no refusal is possible, it takes them
 * out and enters the newcomer. The set-up and connection maps are the main record; the silent and
 * idle indexes and the per-address entries mirror them, so a change to one must reach the others.
 * Displaced entries leave through the same setup_ended() and connection_ended() that callers use.
 */
#include "p2p/swarm/admission.h"

#include <algorithm>

namespace tarnwick::p2p {
namespace {

// Set-up and connection ids are numbered apart, so a set-up 7 and a connection 7 can both exist:
// the kind must match too.
bool already(const std::vector<AdmissionTable::Displaced>& chosen, AdmissionTable::Displaced::Kind kind,
             std::uint64_t id) {
  return std::any_of(chosen.begin(), chosen.end(), [&](const auto& d) { return d.kind == kind && d.id == id; });
}

}  // namespace

std::optional<AdmissionTable::SetupId> AdmissionTable::oldest_silent(const std::set<SetupId>& among,
                                                                     const std::vector<Displaced>& chosen,
                                                                     const SpokeCheck& has_spoken) {
  while (true) {
    const auto it = std::find_if(among.begin(), among.end(),
                                 [&](SetupId id) { return !already(chosen, Displaced::Kind::SilentSetup, id); });
    if (it == among.end()) return std::nullopt;
    if (!has_spoken || !has_spoken(*it)) return *it;
    // The erase kills the iterator, so the search restarts; each pass shrinks the set, so the loop
    // ends. The mark stays even if the newcomer is then refused.
    setup_spoke(*it);  // leaves `among`: look again
  }
}

std::optional<AdmissionTable::ConnectionId> AdmissionTable::longest_idle(const std::vector<Displaced>& chosen) const {
  for (const auto& [since, id] : idle_)
    if (!already(chosen, Displaced::Kind::IdleConnection, id)) return id;
  return std::nullopt;
}

std::variant<AdmissionTable::Admitted, Refusal> AdmissionTable::admit(const Address& address,
                                                                      const SpokeCheck& has_spoken, Room room) {
  using Kind = Displaced::Kind;
  std::vector<Displaced> chosen;  // taken out only once the newcomer is sure to get in
  if (const auto mine = addresses_.find(address); mine != addresses_.end()) {
    const PerAddress& a = mine->second;
    std::size_t setups = a.setups;
    if (setups >= limits_.max_pending_setups_per_ip) {
      const auto victim = oldest_silent(a.silent, chosen, has_spoken);
      if (!victim) return Refusal::PendingSetupsPerIp;
      chosen.push_back({Kind::SilentSetup, *victim, address});
      --setups;
    }
    // Counts after the displacement above: with a limit of 4, 3 connections and 1 set-up just
    // chosen give 3 + 0 and pass; without a victim, 3 + 1 is refused.
    if (a.connections + setups >= limits_.max_connections_per_ip) return Refusal::ConnectionsPerIp;
  }
  // The tables still hold the victims, so both counts subtract them; already() keeps duplicates
  // out of the list, which makes that exact.
  const auto setups_left = [&] {
    return setups_.size() - static_cast<std::size_t>(std::count_if(chosen.begin(), chosen.end(), [](const auto& d) {
             return d.kind == Kind::SilentSetup;
           }));
  };
  const auto slots_left = [&] { return setups_.size() + connections_.size() - chosen.size(); };
  while (setups_left() >= limits_.max_pending_setups) {
    const auto victim = oldest_silent(silent_, chosen, has_spoken);
    if (!victim) return Refusal::TablesFull;
    chosen.push_back({Kind::SilentSetup, *victim, setups_.at(*victim).address});
  }
  // With 10 held and a limit of 100, InPlaceOfOther caps at 10: one victim, even one chosen
  // earlier, brings slots_left() to 9 and is enough. With nothing held the cap is 0 and the answer
  // is TablesFull.
  const std::size_t max_connections = room == Room::InPlaceOfOther
                                          ? std::min(limits_.max_connections, setups_.size() + connections_.size())
                                          : limits_.max_connections;
  while (slots_left() >= max_connections) {
    // The idle connection first: a set-up that is silent now may be a
    // newcomer whose first bytes are on their way, and silent sockets are
    // held in check by the set-up table above.
    if (const auto idle = longest_idle(chosen)) {
      chosen.push_back({Kind::IdleConnection, *idle, connections_.at(*idle).address});
    } else if (const auto victim = oldest_silent(silent_, chosen, has_spoken)) {
      chosen.push_back({Kind::SilentSetup, *victim, setups_.at(*victim).address});
    } else {
      return Refusal::TablesFull;
    }
  }
  for (const Displaced& d : chosen) take_out(d);
  const SetupId id = next_setup_++;
  setups_.emplace(id, Setup{address});
  silent_.insert(id);
  // Looked up afresh: take_out() may have erased this address's entry along with its last set-up.
  PerAddress& a = addresses_[address];
  ++a.setups;
  a.silent.insert(id);
  return Admitted{id, std::move(chosen)};
}

void AdmissionTable::take_out(const Displaced& d) {
  if (d.kind == Displaced::Kind::SilentSetup) {
    setup_ended(d.id);
  } else {
    connection_ended(d.id);
  }
}

void AdmissionTable::setup_spoke(SetupId id) {
  const auto it = setups_.find(id);
  if (it == setups_.end() || !it->second.silent) return;
  it->second.silent = false;
  silent_.erase(id);
  addresses_.at(it->second.address).silent.erase(id);
}

void AdmissionTable::setup_ended(SetupId id) {
  const auto it = setups_.find(id);
  if (it == setups_.end()) return;
  // Copied, because the entry it lives in is erased before its last use.
  const Address address = it->second.address;
  PerAddress& a = addresses_.at(address);
  --a.setups;
  a.silent.erase(id);
  silent_.erase(id);
  setups_.erase(it);
  forget_address_if_unused(address);
}

// Checks no limit. For a finished set-up, setup_ended() comes first, or the peer counts twice; the
// id must be new, as the address's count rises regardless.
void AdmissionTable::add_connection(ConnectionId id, std::optional<Address> address) {
  if (address) ++addresses_[*address].connections;
  connections_.emplace(id, Held{std::move(address), std::nullopt});
}

void AdmissionTable::set_idle(ConnectionId id, bool idle) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Held& held = it->second;
  // Only a change of state takes a new key, so repeating true keeps the place in line. A
  // connection with key 1 that turns busy, then idle again after another took key 2, gets 3 and
  // goes behind it.
  if (idle && !held.idle_since) {
    held.idle_since = next_idle_++;
    idle_.emplace(*held.idle_since, id);
  } else if (!idle && held.idle_since) {
    idle_.erase(*held.idle_since);
    held.idle_since.reset();
  }
}

void AdmissionTable::connection_ended(ConnectionId id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (it->second.idle_since) idle_.erase(*it->second.idle_since);
  const std::optional<Address> address = it->second.address;
  connections_.erase(it);
  if (address) {
    --addresses_.at(*address).connections;
    forget_address_if_unused(*address);
  }
}

std::size_t AdmissionTable::held_by(const Address& address) const {
  const auto it = addresses_.find(address);
  return it == addresses_.end() ? 0 : it->second.connections + it->second.setups;
}

void AdmissionTable::forget_address_if_unused(const Address& address) {
  const auto it = addresses_.find(address);
  if (it != addresses_.end() && it->second.connections == 0 && it->second.setups == 0) addresses_.erase(it);
}

}  // namespace tarnwick::p2p
