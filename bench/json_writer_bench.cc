// JSON string output: a bundle-sized base64 text and short device ids.
//
//   cmake -S . -B build-bench -DTARNWICK_BENCH=ON -DTARNWICK_UNIT_TESTS_ONLY=ON
//   cmake --build build-bench --target json_writer_bench && build-bench/bench/json_writer_bench
#include "relay/base/json_writer.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>

namespace {

using tarnwick::relay::append_json_string;

std::string random_text(std::size_t size, std::string_view alphabet) {
  std::mt19937_64 rng(7);
  std::string out(size, ' ');
  for (auto& c : out) c = alphabet[rng() % alphabet.size()];
  return out;
}

constexpr std::string_view BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 8 MiB of base64, as a bundle poll answers it.
void BM_AppendJsonStringBundle(benchmark::State& state) {
  static const std::string bundle = random_text(8 << 20, BASE64);
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json_string(out, bundle);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bundle.size()));
}
BENCHMARK(BM_AppendJsonStringBundle);

// 1000 ids of 8 to 40 bytes.
void BM_AppendJsonStringShortIds(benchmark::State& state) {
  std::vector<std::string> ids;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < 1000; ++i) {
    ids.push_back(random_text(8 + i % 33, BASE64));
    bytes += ids.back().size();
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& id : ids) append_json_string(out, id);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AppendJsonStringShortIds);

// Text with a quote or newline every 32 bytes or so.
void BM_AppendJsonStringEscapes(benchmark::State& state) {
  static const std::string text = random_text(1 << 20, std::string(BASE64) + "\"\n");
  std::string out;
  for (auto _ : state) {
    out.clear();
    append_json_string(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendJsonStringEscapes);

}  // namespace

BENCHMARK_MAIN();
