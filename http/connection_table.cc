#include "http/connection_table.h"

#include <boost/container_hash/hash.hpp>

namespace tarnwick::http {

struct ConnectionTable::Slot::Entry {
  boost::asio::ip::address address;
  std::function<void()> evict;  // set while idle
  bool idle = false;
  bool evicted = false;
  IdleList::iterator in_all;
  IdleList::iterator in_address;
};

namespace {
boost::asio::ip::address normalized(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return a;
}
}  // namespace

std::size_t ConnectionTable::AddressHash::operator()(const boost::asio::ip::address& a) const noexcept {
  if (a.is_v4()) return std::hash<std::uint32_t>{}(a.to_v4().to_uint());
  const auto bytes = a.to_v6().to_bytes();
  return boost::hash_range(bytes.begin(), bytes.end());
}

std::variant<std::unique_ptr<ConnectionTable::Slot>, ConnectionTable::Refusal> ConnectionTable::admit(
    const boost::asio::ip::address& raw_address) {
  const auto address = normalized(raw_address);
  std::function<void()> evict_address, evict_any;
  std::variant<std::unique_ptr<Slot>, Refusal> outcome;
  {
    std::lock_guard lock(mutex_);
    PerAddress& mine = addresses_[address];
    if (limits_.max_per_address != 0 && mine.connections >= limits_.max_per_address) {
      evict_address = evict_oldest(&mine);
      if (!evict_address) {
        if (mine.connections == 0) addresses_.erase(address);
        return Refusal::AddressFull;
      }
    }
    if (total_ >= limits_.max_connections) {
      evict_any = evict_oldest(nullptr);
      if (!evict_any) {
        if (mine.connections == 0) addresses_.erase(address);
        outcome = Refusal::TableFull;
      }
    }
    if (outcome.index() == 0) {
      ++mine.connections;
      ++total_;
      auto entry = std::make_unique<Slot::Entry>();
      entry->address = address;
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
  Slot::Entry* entry = list.front();
  forget_idle(*entry);
  entry->evicted = true;
  auto it = addresses_.find(entry->address);
  --it->second.connections;
  --total_;
  // The evicted address's record stays while its slot lives (leave() erases it).
  return std::exchange(entry->evict, nullptr);
}

void ConnectionTable::forget_idle(Slot::Entry& entry) {
  if (!entry.idle) return;
  idle_.erase(entry.in_all);
  addresses_.find(entry.address)->second.idle.erase(entry.in_address);
  entry.idle = false;
}

void ConnectionTable::leave(Slot::Entry& entry) {
  std::lock_guard lock(mutex_);
  forget_idle(entry);
  auto it = addresses_.find(entry.address);
  if (!entry.evicted) {
    --it->second.connections;
    --total_;
  }
  if (it->second.connections == 0 && it->second.idle.empty()) addresses_.erase(it);
}

ConnectionTable::Slot::Slot(std::shared_ptr<ConnectionTable> table, std::unique_ptr<Entry> entry)
    : table_(std::move(table)), entry_(std::move(entry)) {}

ConnectionTable::Slot::~Slot() { table_->leave(*entry_); }

void ConnectionTable::Slot::set_idle(std::function<void()> evict) {
  std::lock_guard lock(table_->mutex_);
  if (entry_->evicted || entry_->idle) return;
  entry_->evict = std::move(evict);
  entry_->idle = true;
  table_->idle_.push_back(entry_.get());
  entry_->in_all = std::prev(table_->idle_.end());
  auto& mine = table_->addresses_.find(entry_->address)->second.idle;
  mine.push_back(entry_.get());
  entry_->in_address = std::prev(mine.end());
}

void ConnectionTable::Slot::set_busy() {
  std::lock_guard lock(table_->mutex_);
  table_->forget_idle(*entry_);
  entry_->evict = nullptr;
}

std::size_t ConnectionTable::size() const {
  std::lock_guard lock(mutex_);
  return total_;
}

std::size_t ConnectionTable::count(const boost::asio::ip::address& address) const {
  std::lock_guard lock(mutex_);
  auto it = addresses_.find(normalized(address));
  return it == addresses_.end() ? 0 : it->second.connections;
}

}  // namespace tarnwick::http
