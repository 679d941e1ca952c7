#include "relay/sync/poll_cutoff.h"

namespace tarnwick::relay {

PollCutoff::Watch::~Watch() {
  if (!cutoff_) return;
  std::lock_guard lock(cutoff_->mutex_);
  // Once cut, the list was handed to cut() and the entry is no longer ours.
  if (!cutoff_->cut_) cutoff_->watchers_.erase(it_);
}

std::optional<PollCutoff::Watch> PollCutoff::watch(std::function<void()> on_cut) {
  std::lock_guard lock(mutex_);
  if (cut_) return std::nullopt;
  watchers_.push_back(std::move(on_cut));
  return Watch(this, std::prev(watchers_.end()));
}

void PollCutoff::cut() {
  std::list<std::function<void()>> watchers;
  {
    std::lock_guard lock(mutex_);
    if (cut_) return;
    cut_ = true;
    watchers.swap(watchers_);
  }
  for (auto& on_cut : watchers) on_cut();
}

bool PollCutoff::is_cut() const {
  std::lock_guard lock(mutex_);
  return cut_;
}

}  // namespace tarnwick::relay
