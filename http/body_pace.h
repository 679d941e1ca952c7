// How fast a request body must arrive, and the bookkeeping that tells when
// one has fallen behind. Pure: the time is an argument.
//
// The rule, with o = the body's start + `grace`:
// - the first bytes by o (a body with nothing by then is cut at o);
// - from o on, the bytes received in the last `window` must reach
//   `min_bytes_per_second` times the time since o, up to the whole window
//   (rate × window once o is a window behind). So bytes sent early buy at
//   most one window of silence: a body that stops making progress falls
//   behind one window after its last byte, or at o when that is later,
//   however much came before.
// The window is 30 s so that slow mobile uploads pass: at 4 KiB/s a body may
// stall 22 s at a time (TCP's retransmission back-off after a few lost
// segments, a hand-over), at 2 KiB/s 15 s; a body kept above the minimum
// rate never falls behind.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnwick::http {

struct BodyPace {
  std::chrono::seconds grace{20};
  std::uint64_t min_bytes_per_second = 1024;
  std::chrono::seconds window{30};
};

// One body's arrivals over the last window. Bounded: arrivals are kept in
// buckets of a sixteenth of the window (a bucket counts as arrived at its
// last byte, so it errs by at most that much towards the body).
class PaceWindow {
 public:
  using Clock = std::chrono::steady_clock;

  PaceWindow(BodyPace pace, Clock::time_point start);

  // `total` bytes of the body have arrived by `now`; neither ever decreases.
  void received(std::uint64_t total, Clock::time_point now);
  // When the body falls behind unless more arrives; the body is behind
  // when this is not after the time of the last received().
  Clock::time_point deadline() const;

 private:
  struct Bucket {
    Clock::time_point first;  // its first arrival
    Clock::time_point last;   // its last arrival: the time it counts at
    std::uint64_t total;      // bytes received by then
  };
  static constexpr std::size_t BUCKETS = 18;  // a window's 16, the one it reaches into, the newest

  BodyPace pace_;
  Clock::time_point origin_;  // start + grace
  Clock::duration bucket_width_;
  std::uint64_t base_ = 0;  // total of the newest bucket dropped
  std::array<Bucket, BUCKETS> buckets_{};
  std::size_t count_ = 0;
};

}  // namespace tarnwick::http
