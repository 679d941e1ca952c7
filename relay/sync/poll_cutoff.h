// PollCutoff: at shutdown, ends every waiting long poll at once, as its
// deadline would (the same answer), and every poll that starts afterwards
// before it waits.
//
// A waiting poll watches the cutoff for as long as its wait lasts; the
// callback it gives runs at most once, on the thread that calls cut() (so it
// should only post to the poll's own executor), and never after the watch
// has been dropped and cut() has not yet begun. Thread-safe: one mutex, held
// for bookkeeping only (callbacks run outside it).
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

namespace tarnwick::relay {

class PollCutoff {
 public:
  class Watch {
   public:
    Watch(Watch&& other) noexcept : cutoff_(std::exchange(other.cutoff_, nullptr)), it_(other.it_) {}
    Watch& operator=(Watch&&) = delete;
    Watch(const Watch&) = delete;
    ~Watch();

   private:
    friend class PollCutoff;
    Watch(PollCutoff* cutoff, std::list<std::function<void()>>::iterator it) : cutoff_(cutoff), it_(it) {}
    PollCutoff* cutoff_;
    std::list<std::function<void()>>::iterator it_;
  };

  // Nothing when the cutoff has already come: the poll ends at once.
  std::optional<Watch> watch(std::function<void()> on_cut);
  // Calls every watcher's callback; later watch() calls get nothing.
  void cut();
  bool is_cut() const;

 private:
  mutable std::mutex mutex_;
  bool cut_ = false;
  std::list<std::function<void()>> watchers_;
};

}  // namespace tarnwick::relay
