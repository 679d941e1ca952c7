// A server-wide budget of bytes held for requests and responses: request
// bodies being read and parsed, and response bodies that slow readers have
// not taken yet. Whoever is about to hold such memory takes a lease first;
// when the budget is spent the lease is refused (the caller answers 503)
// rather than queued, so a flood of large requests can never take the
// process's memory, only its budget.
//
// Thread-safe and lock-free; a Lease is released when destroyed. A budget of
// 0 bytes refuses every non-empty lease; `unlimited()` never refuses.
//
// A Reclaimer, when set, is asked to give bytes back before a lease or a
// growth is refused (http/body_ledger.h cuts the slowest request bodies for
// it), and the request is then tried once more.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace tarnwick::http {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit_bytes) : limit_(limit_bytes) {}
  static MemoryBudget unlimited() { return MemoryBudget(std::numeric_limits<std::uint64_t>::max()); }
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // What a lease or a growth does when its bytes are not free.
  enum class OnShortfall {
    Reclaim,  // ask the reclaimer for the missing bytes, then try once more
    Refuse,   // refuse at once (what the reclaimer's own growths use)
  };
  // Gives back up to `shortfall` bytes at once, or nothing. Called on the
  // asking thread, with nothing of the budget locked; it must not take from
  // this budget with OnShortfall::Reclaim.
  class Reclaimer {
   public:
    virtual void reclaim(std::uint64_t shortfall) = 0;

   protected:
    ~Reclaimer() = default;
  };
  // At most one; null removes it. It must stay valid while it is set.
  void set_reclaimer(Reclaimer* reclaimer) { reclaimer_.store(reclaimer, std::memory_order_release); }

  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.bytes_ = 0; }
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    std::uint64_t bytes() const { return bytes_; }
    // Holds `more` bytes in addition; false (and nothing changed) when the
    // budget cannot give them.
    bool grow(std::uint64_t more, OnShortfall on_shortfall = OnShortfall::Reclaim);
    // Gives back all but `keep` bytes (no-op when it holds less).
    void shrink_to(std::uint64_t keep);
    void release() { shrink_to(0); }

   private:
    friend class MemoryBudget;
    Lease(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // A lease of `bytes`, or nothing when they are not free.
  std::optional<Lease> try_acquire(std::uint64_t bytes);
  // An empty lease on this budget, to grow later.
  Lease empty_lease() { return Lease(this, 0); }

  std::uint64_t limit() const { return limit_; }
  std::uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }
  // Times a lease or a growth was refused since start.
  std::uint64_t refusals() const { return refusals_.load(std::memory_order_relaxed); }

 private:
  bool take(std::uint64_t bytes, OnShortfall on_shortfall);
  bool try_take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<Reclaimer*> reclaimer_{nullptr};
};

}  // namespace tarnwick::http
