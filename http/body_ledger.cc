/*
 * Accounts for the memory bodies hold, per client address and against a shared budget, and frees
 * some by cutting bodies that are being read. A Claim owns one Entry, which the ledger also lists
 * by raw pointer. Growth goes from Claim::grow to grow_locked, which may have cut_locked pick
 * victims through choose_cuts before the lease grows; the budget enters the same path through
 * reclaim. mutex_ guards entries, holdings and leases, while victims' callbacks are collected
 * under it and run after it is dropped. The ledger must outlive its non-empty Claims.
 */
#include "http/body_ledger.h"

#include <algorithm>
#include <atomic>
#include <numeric>
#include <queue>

namespace tarnwick::http {

using Clock = std::chrono::steady_clock;

// Returns indices into bodies. Each body's address must be an index into holdings, whose totals
// may include bytes that are not cuttable.
std::vector<std::size_t> choose_cuts(std::span<const CuttableBody> bodies, std::span<const std::uint64_t> holdings,
                                     std::uint64_t shortfall) {
  const std::uint64_t cuttable = std::accumulate(bodies.begin(), bodies.end(), std::uint64_t{0},
                                                 [](std::uint64_t sum, const CuttableBody& b) {
                                                   return sum + b.bytes;
                                                 });
  // All or nothing: if cutting every body would still fall short, none is cut.
  if (shortfall == 0 || cuttable < shortfall) return {};
  // Each address's bodies, slowest last (taken from the back).
  std::vector<std::vector<std::size_t>> by_address(holdings.size());
  for (std::size_t i = 0; i < bodies.size(); ++i) by_address[bodies[i].address].push_back(i);
  for (auto& list : by_address) {
    std::sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
      // Descending order puts the earliest deadline at the back, and among equal deadlines the
      // lowest index.
      if (bodies[a].pace_deadline != bodies[b].pace_deadline) return bodies[a].pace_deadline > bodies[b].pace_deadline;
      return a > b;
    });
  }
  // The address holding the most on top; the lower index among equals.
  using Holder = std::pair<std::uint64_t, std::size_t>;
  auto lower = [](const Holder& a, const Holder& b) {
    return a.first != b.first ? a.first < b.first : a.second > b.second;
  };
  std::priority_queue<Holder, std::vector<Holder>, decltype(lower)> heaviest(lower);
  std::vector<std::uint64_t> held(holdings.begin(), holdings.end());
  for (std::size_t a = 0; a < by_address.size(); ++a) {
    if (!by_address[a].empty()) heaviest.emplace(held[a], a);
  }
  std::vector<std::size_t> chosen;
  // An address has at most one heap entry, popped before its total changes, so no key goes stale.
  // With holdings {100, 60}, two 30-byte bodies at address 0 and a shortfall of 50, the first cut
  // leaves 70 and 20; 70 still tops 60, so address 0 loses its second body too.
  while (shortfall > 0 && !heaviest.empty()) {
    const std::size_t a = heaviest.top().second;
    heaviest.pop();
    const std::size_t body = by_address[a].back();
    by_address[a].pop_back();
    chosen.push_back(body);
    shortfall -= std::min(shortfall, bodies[body].bytes);
    held[a] -= std::min(held[a], bodies[body].bytes);
    if (!by_address[a].empty()) heaviest.emplace(held[a], a);
  }
  return chosen;
}

struct BodyLedger::Entry {
  boost::asio::ip::address client;
  MemoryBudget::Lease lease;  // mutex_ held
  bool reading = false;
  // Stays set once set: later growth is refused and begin_read no longer makes the entry a
  // candidate.
  bool cut = false;
  std::function<void()> on_cut;
  // Atomic because set_pace_deadline writes it without mutex_. Starting at the maximum makes a
  // body with no deadline yet the last choice within its address.
  std::atomic<Clock::rep> pace_deadline{Clock::time_point::max().time_since_epoch().count()};
};

BodyLedger::BodyLedger(std::shared_ptr<MemoryBudget> budget, BodyLedgerOptions options)
    : budget_(std::move(budget)), options_(options) {
  budget_->set_reclaimer(this);
}

BodyLedger::~BodyLedger() { budget_->set_reclaimer(nullptr); }

BodyLedger::Claim BodyLedger::claim(const boost::asio::ip::address& client) {
  auto entry = std::make_unique<Entry>();
  entry->client = client;
  entry->lease = budget_->empty_lease();
  std::lock_guard lock(mutex_);
  entries_.insert(entry.get());
  return Claim(this, std::move(entry));
}

std::uint64_t BodyLedger::largest_claim() const { return std::min(budget_->limit(), options_.per_address); }

std::uint64_t BodyLedger::held_by(const boost::asio::ip::address& client) const {
  std::lock_guard lock(mutex_);
  auto it = holdings_.find(client);
  return it == holdings_.end() ? 0 : it->second;
}

std::uint64_t BodyLedger::cuts() const {
  std::lock_guard lock(mutex_);
  return cuts_;
}

// A null client means bodies of any address; keep shields the entry that is growing. Returns
// false, with nothing changed, when the candidates cannot cover the shortfall.
bool BodyLedger::cut_locked(std::uint64_t shortfall, const boost::asio::ip::address* client, const Entry* keep,
                            Cuts& cuts) {
  std::vector<Entry*> candidates;
  std::vector<CuttableBody> bodies;
  std::unordered_map<boost::asio::ip::address, std::size_t> index;
  std::vector<std::uint64_t> holdings;
  for (Entry* e : entries_) {
    if (e == keep || !e->reading || e->cut || e->lease.bytes() == 0 || (client && e->client != *client)) continue;
    auto [it, added] = index.try_emplace(e->client, holdings.size());
    // The record exists because a non-empty lease has its bytes counted in holdings_.
    if (added) holdings.push_back(holdings_.find(e->client)->second);
    candidates.push_back(e);
    bodies.push_back(CuttableBody{.address = it->second,
                                  .bytes = e->lease.bytes(),
                                  .pace_deadline = Clock::time_point(Clock::duration(e->pace_deadline.load()))});
  }
  const auto chosen = choose_cuts(bodies, holdings, shortfall);
  if (chosen.empty()) return false;
  for (std::size_t i : chosen) {
    Entry& victim = *candidates[i];
    release_locked(victim);
    victim.cut = true;
    ++cuts_;
    if (victim.on_cut) cuts.push_back(std::move(victim.on_cut));
    victim.on_cut = nullptr;
  }
  return true;
}

bool BodyLedger::grow_locked(Entry& entry, std::uint64_t more, Cuts& cuts) {
  if (entry.cut) return false;
  if (more == 0) return true;
  const auto held = holdings_.find(entry.client);
  const std::uint64_t mine = held == holdings_.end() ? 0 : held->second;
  // Checked first so that the subtraction below cannot wrap. With 100 allowed per address, 80 held
  // and 30 more wanted, 80 exceeds 70 and 10 bytes must be cut from this client's other bodies.
  if (more > options_.per_address) return false;
  if (mine > options_.per_address - more &&
      !cut_locked(mine + more - options_.per_address, &entry.client, &entry, cuts)) {
    return false;
  }
  const std::uint64_t limit = budget_->limit();
  const std::uint64_t used = budget_->in_use();
  // The result is ignored because the lease's own grow decides. With a limit of 1000, 990 used and
  // 30 wanted, the shortfall is 20.
  if (more <= limit && used > limit - more) cut_locked(used - (limit - more), nullptr, &entry, cuts);
  // The reclaimer is this ledger, whose lock is held: no reclaiming here.
  if (!entry.lease.grow(more, MemoryBudget::OnShortfall::Refuse)) return false;
  holdings_[entry.client] += more;
  return true;
}

void BodyLedger::release_locked(Entry& entry) {
  const std::uint64_t bytes = entry.lease.bytes();
  // A cut entry has already given its bytes back, so releasing or forgetting it later subtracts
  // nothing twice.
  if (bytes == 0) return;
  entry.lease.release();
  auto it = holdings_.find(entry.client);
  it->second -= bytes;
  if (it->second == 0) holdings_.erase(it);
}

void BodyLedger::reclaim(std::uint64_t shortfall) {
  Cuts cuts;
  {
    std::lock_guard lock(mutex_);
    cut_locked(shortfall, nullptr, nullptr, cuts);
  }
  // Run outside the lock, so a callback may call into a Claim without meeting a mutex_ its own
  // thread holds.
  for (auto& tell : cuts) tell();
}

void BodyLedger::forget(std::unique_ptr<Entry> entry) {
  std::lock_guard lock(mutex_);
  release_locked(*entry);
  // The entry itself is destroyed after the lock is dropped, when no list points to it any more.
  entries_.erase(entry.get());
}

BodyLedger::Claim::Claim(BodyLedger* ledger, std::unique_ptr<Entry> entry)
    : ledger_(ledger), entry_(std::move(entry)) {}

BodyLedger::Claim::Claim() = default;

BodyLedger::Claim::Claim(Claim&& other) noexcept : ledger_(other.ledger_), entry_(std::move(other.entry_)) {}

BodyLedger::Claim& BodyLedger::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // Must come before ledger_ is overwritten, since the old entry belongs to the old ledger.
    if (entry_) ledger_->forget(std::move(entry_));
    ledger_ = other.ledger_;
    entry_ = std::move(other.entry_);
  }
  return *this;
}

BodyLedger::Claim::~Claim() {
  if (entry_) ledger_->forget(std::move(entry_));
}

bool BodyLedger::Claim::grow(std::uint64_t more) {
  if (!entry_) return true;
  Cuts cuts;
  bool grown;
  {
    std::lock_guard lock(ledger_->mutex_);
    grown = ledger_->grow_locked(*entry_, more, cuts);
  }
  // Runs even when growth was refused, as bodies may have been cut before the refusal.
  for (auto& tell : cuts) tell();
  return grown;
}

void BodyLedger::Claim::release() {
  if (!entry_) return;
  std::lock_guard lock(ledger_->mutex_);
  ledger_->release_locked(*entry_);
}

std::uint64_t BodyLedger::Claim::bytes() const {
  if (!entry_) return 0;
  std::lock_guard lock(ledger_->mutex_);
  return entry_->lease.bytes();
}

void BodyLedger::Claim::begin_read(std::function<void()> on_cut) {
  if (!entry_) return;
  std::lock_guard lock(ledger_->mutex_);
  // For a body cut between reads the callback will not fire; end_read reports the cut by returning
  // false.
  entry_->reading = !entry_->cut;
  entry_->on_cut = std::move(on_cut);
}

void BodyLedger::Claim::set_pace_deadline(Clock::time_point deadline) {
  if (entry_) entry_->pace_deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
}

bool BodyLedger::Claim::end_read() {
  if (!entry_) return true;
  std::lock_guard lock(ledger_->mutex_);
  entry_->reading = false;
  entry_->on_cut = nullptr;
  return !entry_->cut;
}

bool BodyLedger::Claim::was_cut() const {
  if (!entry_) return false;
  std::lock_guard lock(ledger_->mutex_);
  return entry_->cut;
}

}  // namespace tarnwick::http
