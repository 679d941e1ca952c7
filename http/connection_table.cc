/*
 * Counts connections by client address and in total, and makes room for a new one by evicting the
 * one idle the longest. admit() hands out a Slot, which marks itself idle or busy and leaves the
 * books when destroyed. One mutex guards the counts and lists; eviction callbacks are gathered
 * under it and run after its release, so they may call the table again. A Slot's evictor must be
 * set before set_idle(), since an empty callback reads as nothing evicted.
 */
#include "http/connection_table.h"

#include <boost/container_hash/hash.hpp>

#include <limits>
#include <vector>

namespace tarnwick::http {

struct ConnectionTable::Slot::Entry {
  boost::asio::ip::address address;
  // The address's record; map nodes stay put, and the record outlives the slot.
  PerAddress* owner = nullptr;
  std::function<void()> evict;
  bool idle = false;
  // Already taken off `connections` and total_, so leave() must not subtract it again.
  bool evicted = false;
  // Links in the idle list of every address (0) and of this address (1).
  Entry* prev[2] = {nullptr, nullptr};
  Entry* next[2] = {nullptr, nullptr};
};

namespace {

template <class List, class Entry>
void push_back(List& list, Entry* e, int link) {
  e->prev[link] = list.tail;
  e->next[link] = nullptr;
  (list.tail ? list.tail->next[link] : list.head) = e;
  list.tail = e;
}

// `e` must be in the list: with null links on both sides it would pass for the sole entry and the
// list would be emptied.
template <class List, class Entry>
void unlink(List& list, Entry* e, int link) {
  (e->prev[link] ? e->prev[link]->next[link] : list.head) = e->next[link];
  (e->next[link] ? e->next[link]->prev[link] : list.tail) = e->prev[link];
  e->prev[link] = e->next[link] = nullptr;
}

// A dual-stack socket reports an IPv4 client as a mapped IPv6 address; both forms must share one
// record and one limit.
boost::asio::ip::address normalized(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}
}  // namespace

std::size_t ConnectionTable::AddressHash::operator()(const boost::asio::ip::address& a) const noexcept {
  if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
  const auto bytes = a.to_v6().to_bytes();
  return boost::hash_range(bytes.begin(), bytes.end());
}

// mutex_ held. An empty function means there was room already, a callback that an idle connection
// of this address was evicted for it. A limit of 0 is no limit.
std::variant<std::function<void()>, ConnectionTable::Refusal> ConnectionTable::room_at(PerAddress& record) {
  if (limits_.max_per_address == 0 || record.connections < limits_.max_per_address) return std::function<void()>();
  if (auto evict = evict_oldest(&record)) return evict;
  return Refusal::AddressFull;
}

std::variant<std::unique_ptr<ConnectionTable::Slot>, ConnectionTable::Refusal> ConnectionTable::admit(
    const boost::asio::ip::address& raw_address, Room room, AddressLimit limit) {
  const auto address = normalized(raw_address);
  std::function<void()> evict_address, evict_any;
  std::variant<std::unique_ptr<Slot>, Refusal> outcome;
  {
    std::lock_guard lock(mutex_);
    // Creates the record when the address is new, so a refusal must take it out again.
    PerAddress& mine = addresses_[address];
    if (limit == AddressLimit::Applies) {
      // Tried before the table's limit, as an eviction here lowers total_ too: at a limit of 2
      // with one of the two idle, `connections` goes 2, 1, 2 and total_ ends where it began.
      auto made = room_at(mine);
      if (std::holds_alternative<Refusal>(made)) return Refusal::AddressFull;  // its own slots keep the record
      evict_address = std::move(std::get<0>(made));
    }
    // Out of descriptors, one eviction is needed whatever the limits say.
    const bool needs_eviction = room == Room::InPlaceOfIdle && !evict_address;
    if (total_ >= limits_.max_connections || needs_eviction) {
      evict_any = evict_oldest(nullptr);
      if (!evict_any) {
        // The record may be new, or kept only by evicted slots still closing.
        forget_if_unused(address, mine);
        outcome = total_ >= limits_.max_connections ? Refusal::TableFull : Refusal::OutOfDescriptors;
      }
    }
    if (outcome.index() == 0) {
      // `connections` and total_ leave out evicted connections; `slots` and live_ count them until
      // their Slot is destroyed.
      ++mine.connections;
      ++mine.slots;
      ++total_;
      ++live_;
      auto entry = std::make_unique<Slot::Entry>();
      entry->address = address;
      entry->owner = &mine;
      // The Slot shares ownership of the table, so the table must itself be held by a shared_ptr.
      outcome = std::unique_ptr<Slot>(new Slot(shared_from_this(), std::move(entry)));
    }
  }
  // `mine` may be gone once the lock is released: only callbacks from here.
  if (evict_address) evict_address();
  if (evict_any) evict_any();
  return outcome;
}

std::function<void()> ConnectionTable::evict_oldest(PerAddress* from) {
  IdleList& list = from ? from->idle : idle_;
  if (list.empty()) return {};
  Slot::Entry* entry = list.head;
  forget_idle(*entry);
  entry->evicted = true;
  --entry->owner->connections;
  --total_;
  // The record stays, counting nothing perhaps, until the slot leaves.
  return std::exchange(entry->evict, nullptr);
}

void ConnectionTable::forget_idle(Slot::Entry& entry) {
  if (!entry.idle) return;
  unlink(idle_, &entry, 0);
  unlink(entry.owner->idle, &entry, 1);
  entry.idle = false;
}

void ConnectionTable::leave(Slot::Entry& entry) {
  std::lock_guard lock(mutex_);
  --live_;
  forget_idle(entry);
  PerAddress& record = *entry.owner;
  if (!entry.evicted) {
    --record.connections;
    --total_;
  }
  --record.slots;
  forget_if_unused(entry.address, record);
}

// Goes by `slots`, not `connections`, as an evicted slot still points to the record. Callers must
// not use `record` afterwards: it may be erased.
void ConnectionTable::forget_if_unused(const boost::asio::ip::address& address, const PerAddress& record) {
  if (record.slots == 0) addresses_.erase(address);
}

ConnectionTable::Slot::Slot(std::shared_ptr<ConnectionTable> table, std::unique_ptr<Entry> entry)
    : table_(std::move(table)), entry_(std::move(entry)) {}

// Takes mutex_, so a Slot must never be destroyed with it held.
ConnectionTable::Slot::~Slot() { table_->leave(*entry_); }

void ConnectionTable::Slot::set_evictor(std::function<void()> evict) {
  std::lock_guard lock(table_->mutex_);
  if (!entry_->evicted) entry_->evict = std::move(evict);
}

bool ConnectionTable::Slot::set_idle() {
  std::lock_guard lock(table_->mutex_);
  if (table_->draining_) return false;
  // An evicted entry must not be listed again, or its counts would be subtracted twice; one
  // already idle keeps its place in the queue.
  if (entry_->evicted || entry_->idle) return true;
  entry_->idle = true;
  push_back(table_->idle_, entry_.get(), 0);
  push_back(entry_->owner->idle, entry_.get(), 1);
  return true;
}

bool ConnectionTable::Slot::draining() const {
  std::lock_guard lock(table_->mutex_);
  return table_->draining_;
}

void ConnectionTable::Slot::set_busy() {
  std::lock_guard lock(table_->mutex_);
  table_->forget_idle(*entry_);
}

// Moves the slot between address records without changing live_. When refused, it still counts
// under its old address.
std::optional<ConnectionTable::Refusal> ConnectionTable::Slot::rekey(const boost::asio::ip::address& raw_address) {
  const auto address = normalized(raw_address);
  std::function<void()> evict;
  {
    std::lock_guard lock(table_->mutex_);
    Entry& entry = *entry_;
    if (entry.evicted || entry.address == address) return std::nullopt;
    // Done before `owner` changes, as the entry is linked in the old address's idle list. It is no
    // longer idle even when refused.
    table_->forget_idle(entry);
    PerAddress& mine = table_->addresses_[address];
    auto made = table_->room_at(mine);
    if (std::holds_alternative<Refusal>(made)) {
      table_->forget_if_unused(address, mine);
      return Refusal::AddressFull;
    }
    evict = std::move(std::get<0>(made));
    PerAddress& before = *entry.owner;
    --before.connections;
    --before.slots;
    // Needs the old `entry.address`, so it comes before the reassignment; erasing another node
    // leaves `mine` valid.
    table_->forget_if_unused(entry.address, before);
    ++mine.connections;
    ++mine.slots;
    entry.owner = &mine;
    entry.address = address;
  }
  // The evicted connection no longer counted; this one now does instead.
  if (evict) evict();
  return std::nullopt;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t ConnectionTable::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

// Evicts fewer than `n` when the idle connections run out; busy ones are not touched.
std::size_t ConnectionTable::evict_idle(std::size_t n) {
  std::vector<std::function<void()>> evictions;
  {
    std::lock_guard lock(mutex_);
    while (evictions.size() < n && !idle_.empty()) {
      if (auto evict = evict_oldest(nullptr)) evictions.push_back(std::move(evict));
    }
  }
  for (auto& evict : evictions) evict();
  return evictions.size();
}

void ConnectionTable::drain() {
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
  }
  // From now on no connection becomes idle (set_idle() refuses): these are all.
  evict_idle(std::numeric_limits<std::size_t>::max());
}

std::size_t ConnectionTable::count(const boost::asio::ip::address& address) const {
  std::lock_guard lock(mutex_);
  // Looked up with find(), as operator[] would leave an empty record behind.
  auto it = addresses_.find(normalized(address));
  return it == addresses_.end() ? 0 : it->second.connections;
}

}  // namespace tarnwick::http
