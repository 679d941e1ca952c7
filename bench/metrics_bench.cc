// What counting costs on the request path: one RequestObserver::observe (a
// counter and a histogram of an existing series), and the sync calls a push
// makes, alone and from 2 threads at once (the prometheus-cpp histogram
// takes a mutex per observation). Compare with the tens of microseconds a
// request costs the server (bench/http/metrics.sh).
#include "relay/metrics/metrics.h"

#include <benchmark/benchmark.h>

namespace tarnwick::relay {
namespace {

Metrics& metrics() {
  static Metrics m;
  return m;
}

http::RequestObserver& observer() {
  static auto o = metrics().request_observer({"/health", "/vault/{vault_id}/ops"});
  return *o;
}

void BM_ObserveRequest(benchmark::State& state) {
  const http::RequestOutcome outcome{
      .route = 1, .method = boost::beast::http::verb::post, .status = 200, .elapsed = std::chrono::microseconds(180)};
  for (auto _ : state) observer().observe(outcome);
}
BENCHMARK(BM_ObserveRequest)->Threads(1)->Threads(2);

void BM_PushCounted(benchmark::State& state) {
  for (auto _ : state) metrics().push_accepted(1);
}
BENCHMARK(BM_PushCounted)->Threads(1)->Threads(2);

}  // namespace
}  // namespace tarnwick::relay

BENCHMARK_MAIN();
