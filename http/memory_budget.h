// A server-wide budget of bytes held for requests and responses: request
// bodies being read and parsed, and response bodies that slow readers have
// not taken yet. Whoever is about to hold such memory takes a lease first;
// when the budget is spent the lease is refused (the caller answers 503)
// rather than queued, so a flood of large requests can never take the
// process's memory, only its budget.
//
// Thread-safe; leases are lock-free and released when destroyed. A budget
// of 0 bytes refuses every non-empty lease; `unlimited()` never refuses.
//
// It also keeps a few idle text buffers of large bodies (http/text_buffer.h)
// for the next body of the same size class: charged to the budget while
// idle (at most IDLE_TEXT_MAX_BYTES, and a sixteenth of the limit), wiped
// when given back, dropped before any lease or growth is refused, and
// freed when unused for a while (drop_idle_text_untaken). A buffer taken
// is covered by its taker's lease from then on.
//
// A Reclaimer, when set, is asked to give bytes back before a lease or a
// growth is refused (http/body_ledger.h cuts the slowest request bodies for
// it), and the request is then tried once more.
#pragma once

#include "http/text_buffer.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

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

  // Idle text buffers are kept of POOLED_TEXT_MIN_BYTES or more: smaller
  // blocks come from the allocator's arenas, which reuse them anyway.
  static constexpr std::size_t POOLED_TEXT_MIN_BYTES = 256 << 10;
  static constexpr std::uint64_t IDLE_TEXT_MAX_BYTES = 16 << 20;
  // The capacity a body of `bytes` is built in: its size class (at most an
  // eighth more), so that bodies of about one size share buffers. Lease it
  // before take_text().
  static std::size_t text_capacity_for(std::size_t bytes);
  // A buffer of `capacity` (from text_capacity_for): an idle one of that
  // class when there is one, else a fresh one; given back here when dropped.
  TextBuffer take_text(std::size_t capacity);
  std::uint64_t idle_text_bytes() const;
  // Frees the idle buffers when none of them was taken since the last call:
  // called now and then (twice a second), it gives a finished load's buffers
  // back to the system. True when it freed any.
  bool drop_idle_text_untaken();

 private:
  friend class TextBuffer;
  // A dropped buffer: wiped, then kept idle (charged here) while there is
  // room, else freed.
  void keep_idle(std::unique_ptr<char[]> bytes, std::size_t capacity, std::size_t used);
  // Frees every idle buffer; true when there was one.
  bool drop_idle_text();

  bool take(std::uint64_t bytes, OnShortfall on_shortfall);
  bool try_take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::uint64_t> refusals_{0};
  std::atomic<Reclaimer*> reclaimer_{nullptr};

  struct IdleText {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity;
  };
  mutable std::mutex idle_mutex_;
  std::vector<IdleText> idle_;    // guarded by idle_mutex_
  std::uint64_t idle_bytes_ = 0;  // guarded by idle_mutex_; counted in used_
  bool idle_taken_ = false;       // guarded by idle_mutex_: since drop_idle_text_untaken()
};

}  // namespace tarnwick::http
