// Enforces the store's single-user contract: every public RelayDb operation
// holds one of these, and a second one while the first lives (a re-entrant
// call, or a thread other than the store service's one that owns the
// connection) is a programming fault
// that ends the process rather than corrupting the connection's state.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace tarnwick::relay {

class StoreUseGuard {
 public:
  explicit StoreUseGuard(std::atomic<bool>& in_use) : in_use_(in_use) {
    if (in_use_.exchange(true, std::memory_order_acquire)) {
      std::fputs("fatal: relay store used re-entrantly\n", stderr);
      std::abort();
    }
  }
  StoreUseGuard(const StoreUseGuard&) = delete;
  StoreUseGuard& operator=(const StoreUseGuard&) = delete;
  ~StoreUseGuard() { in_use_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool>& in_use_;
};

}  // namespace tarnwick::relay
