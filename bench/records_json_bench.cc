// Sync record codec: decoding a push body and encoding a pull reply, beside
// simdjson merely parsing the same bytes.
//
//   cmake -S . -B build-bench -DTARNWICK_BENCH=ON -DTARNWICK_UNIT_TESTS_ONLY=ON
//   cmake --build build-bench --target records_json_bench && build-bench/bench/records_json_bench
#include "relay/sync/records_json.h"
#include "relay/sync/records_writer.h"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <random>

namespace {

using namespace tarnwick::relay;

// 1000 ops of 1 KiB random payload from 8 devices: about 3.6 MB of JSON.
PushOpsRequest sample_push(std::size_t ops = 1000, std::size_t payload_bytes = 1024) {
  std::mt19937_64 rng(42);
  PushOpsRequest request;
  for (std::size_t i = 0; i < ops; ++i) {
    Bytes payload(payload_bytes);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    request.ops.push_back({"device-" + std::to_string(i % 8), i + 1, std::move(payload)});
  }
  return request;
}

const simdjson::padded_string& push_body() {
  static const simdjson::padded_string body(to_json(sample_push()));
  return body;
}

void BM_SimdjsonDomParse(benchmark::State& state) {
  const auto& body = push_body();
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(body).get(doc)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonDomParse);

// The on-demand front end reading every byte value with its own number parser.
void BM_SimdjsonOnDemandWalk(benchmark::State& state) {
  const auto& body = push_body();
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    auto doc = parser.iterate(body);
    for (auto op : doc["ops"].get_array()) {
      for (auto byte : op["payload"].get_array()) sum += byte.get_uint64().value_unsafe();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SimdjsonOnDemandWalk);

void BM_DecodePushBody(benchmark::State& state) {
  const auto& body = push_body();
  for (auto _ : state) {
    auto request = PushOpsRequest::from_json(body);
    if (!request) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodePushBody);

void BM_EncodePullReply(benchmark::State& state) {
  PullOpsResponse reply;
  reply.ops = sample_push().ops;
  for (const auto& op : reply.ops) reply.version_vector[op.device_id] = op.seq;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = to_json(reply);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodePullReply);

// A refused body pays for locating the fault: one late grammar fault.
void BM_DecodeRefusedAtTheEnd(benchmark::State& state) {
  std::string text = to_json(sample_push());
  text.back() = ']';
  const simdjson::padded_string body(text);
  for (auto _ : state) {
    auto request = PushOpsRequest::from_json(body);
    if (request) state.SkipWithError("decode should fail");
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRefusedAtTheEnd);

}  // namespace

BENCHMARK_MAIN();
