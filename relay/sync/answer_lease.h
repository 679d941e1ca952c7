// The memory-budget lease of one pull's answer, taken before each step that
// makes its memory, so that a pull the budget cannot hold is refused (the
// budget's 503) before anything is built:
// 1. before a store pull opens its records: what they take, sized from
//    their stored lengths (records_lease_bytes), with what the store buffers
//    while it reads them or, when more, the most their body can take;
// 2. before the records are encoded: what they hold now (held_bytes) and the
//    body's bound (json_size_bound, counted exactly from the payloads): less
//    than step 1 but for the version vector;
// 3. once built, the body's own size, until its last byte is written (the
//    lease travels with the body: http/response_body.h).
// A store pull's body is built in a text buffer of the budget's
// (http/text_buffer.h): step 2 then holds that buffer's size class rather
// than the bound, where step 1 covers it.
// A stateless pull's records belong to the forwarded payload; it leases
// steps 2 and 3 only.
//
// What it does not count is the margin that the relay states beside its
// budget (README, "HTTP limits"): its resident size grows over its idle size
// by at most the budget plus 32 MiB and an eighth of the budget, for the
// store's page caches, the allocator's slack (large allocations are mapped
// apart: relay/server/allocator_tuning.h) and a forwarded payload's records
// between its push's answer and its pulls'.
//
// One AnswerLease per pull, used by one thread at a time (the store's
// worker, then the handler). Without a budget nothing is counted and
// nothing refused.
#pragma once

#include "http/memory_budget.h"
#include "http/response_body.h"
#include "relay/base/records.h"
#include "relay/store/reads.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::relay {

// Memory the records of `shape` take once opened (payloads, ids, their
// slots in the lists), plus what the store buffers while it reads them or
// the most the body of such records can take, whichever is more.
std::uint64_t records_lease_bytes(const AnswerShape& shape);

// Memory the opened records of `reply` hold, from their capacities.
std::uint64_t held_bytes(const PullOpsResponse& reply);

class AnswerLease {
 public:
  explicit AnswerLease(http::MemoryBudget* budget)
      : budget_(budget), lease_(budget ? budget->empty_lease() : http::MemoryBudget::Lease()) {}

  // Step 1. False, with nothing held, when the budget cannot give it.
  bool reserve_records(const AnswerShape& shape);
  // Step 2: holds exactly `records_held + body_bound` from now on (less or
  // more than step 1). False, with nothing held, when the budget cannot give it.
  bool reserve_body(std::uint64_t records_held, std::uint64_t body_bound);
  // Step 2 for a body built in a text buffer: holds `records_held` and the
  // buffer a body of `body_bound` is built in (its size class), and gives
  // that buffer, one the budget kept idle when it can. Nothing, with
  // nothing held, when the budget cannot give it.
  std::optional<http::TextBuffer> reserve_body_buffer(std::uint64_t records_held, std::size_t body_bound);
  // Step 3: the body, charged to this lease (trimmed to what it holds).
  http::ResponseText into_body(std::string body);
  // Step 3 for a body in a text buffer; one that fills less than four
  // fifths of it is copied into a string of its size (a slow reader should
  // not hold much unused), and the buffer goes back.
  http::ResponseText into_body(http::TextBuffer body);
  // Step 3 for a body that many pulls share.
  std::shared_ptr<const http::SharedText> into_shared_body(std::string body);

 private:
  bool hold(std::uint64_t bytes);

  http::MemoryBudget* budget_;
  http::MemoryBudget::Lease lease_;
};

}  // namespace tarnwick::relay
