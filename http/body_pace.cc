#include "http/body_pace.h"

#include <algorithm>
#include <optional>

namespace tarnwick::http {

PaceWindow::PaceWindow(BodyPace pace, Clock::time_point start)
    : pace_(pace),
      origin_(start + pace.grace),
      bucket_width_(std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(pace.window) / 16,
                                              Clock::duration(1))) {
  pace_.min_bytes_per_second = std::max<std::uint64_t>(pace_.min_bytes_per_second, 1);
}

void PaceWindow::received(std::uint64_t total, Clock::time_point now) {
  const std::uint64_t newest = count_ != 0 ? buckets_[count_ - 1].total : base_;
  if (total <= newest) return;
  // A bucket a window old no longer bounds any window still to come; its
  // total becomes the floor that the oldest window kept counts from.
  std::size_t dropped = 0;
  while (dropped < count_ && buckets_[dropped].last + pace_.window <= now) base_ = buckets_[dropped++].total;
  std::copy(buckets_.begin() + dropped, buckets_.begin() + count_, buckets_.begin());
  count_ -= dropped;
  if (count_ != 0 && (now - buckets_[count_ - 1].first < bucket_width_ || count_ == BUCKETS)) {
    buckets_[count_ - 1].last = now;
    buckets_[count_ - 1].total = total;
  } else {
    buckets_[count_++] = Bucket{.first = now, .last = now, .total = total};
  }
}

PaceWindow::Clock::time_point PaceWindow::deadline() const {
  // With nothing more arriving, the bytes in the window ending at t drop
  // step by step as t passes each bucket's time plus a window, while what
  // the window must hold grows from 0 at the origin to a full window's
  // worth. The first t where they meet is the deadline; past the newest
  // bucket the window holds nothing, so there always is one.
  const double rate = static_cast<double>(pace_.min_bytes_per_second);
  const double full_window = rate * std::chrono::duration<double>(pace_.window).count();
  const std::uint64_t total = count_ != 0 ? buckets_[count_ - 1].total : base_;
  auto meet = [&](std::uint64_t floor, std::optional<Clock::time_point> from,
                  std::optional<Clock::time_point> until) -> std::optional<Clock::time_point> {
    const double in_window = static_cast<double>(total - floor);
    if (in_window > full_window) return std::nullopt;
    Clock::time_point at = origin_ +
                           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(in_window / rate));
    if (from) at = std::max(at, *from);
    if (until && at >= *until) return std::nullopt;
    return at;
  };
  auto window_past = [&](std::size_t i) { return buckets_[i].last + pace_.window; };
  if (auto at = meet(base_, std::nullopt, count_ != 0 ? std::optional(window_past(0)) : std::nullopt)) return *at;
  for (std::size_t i = 0; i < count_; ++i) {
    const auto until = i + 1 < count_ ? std::optional(window_past(i + 1)) : std::nullopt;
    if (auto at = meet(buckets_[i].total, window_past(i), until)) return *at;
  }
  return window_past(count_ - 1);  // not reached: the newest bucket's window always meets
}

}  // namespace tarnwick::http
