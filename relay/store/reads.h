// Types and rules of the store reads behind a pull (RelayDb::read_* in
// relay_db.h): the keep test asked for every row before its payload is
// opened, the page test that bounds one reply's checkpoints, and the since
// filters of a pull.
#pragma once

#include "relay/base/records.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace tarnwick::relay {

// Asked with (device_id, seq) for ops and (device_id, timestamp) for
// checkpoints; a row it declines is skipped unopened. Must not call back into
// the store.
using KeepTest = std::function<bool(std::string_view device_id, std::uint64_t number)>;

// Asked before each checkpoint after the first: (checkpoints taken, their
// plaintext bytes (saturating), this checkpoint's plaintext length). True
// stops the read and reports that a further matching checkpoint exists.
using PageFullTest = std::function<bool(std::size_t taken, std::uint64_t taken_bytes, std::uint64_t next_len)>;

struct CheckpointPage {
  std::vector<RelayCheckpoint> checkpoints;
  bool has_more = false;
};

// Most audit entries one read returns (the newest ones).
inline constexpr std::size_t AUDIT_READ_LIMIT = 5000;

// Bounds of one reply's checkpoints; the first checkpoint of a page is taken
// whatever its size.
namespace checkpoint_page {
inline constexpr std::size_t MAX_ITEMS = 128;
inline constexpr std::uint64_t MAX_BYTES = 524288;
}  // namespace checkpoint_page

// A record passes a since map when its number is strictly greater than the
// map's value for its device (0 for a device the map does not name).
bool passes_since(const SeqMap& since, std::string_view device_id, std::uint64_t number);

KeepTest keep_after(const SeqMap& since);

// The page-full rule with the checkpoint_page bounds.
bool checkpoint_page_full(std::size_t taken, std::uint64_t taken_bytes, std::uint64_t next_len);

// What the records of a pull's answer take, measured from their stored
// lengths before any payload is opened, so that the memory can be asked for
// first. Payload lengths are as stored: at least what opening gives.
struct AnswerShape {
  std::uint64_t records = 0;
  std::uint64_t id_bytes = 0;       // device, request and audit ids
  std::uint64_t payload_bytes = 0;  // stored lengths
  // What the engine buffers at once, besides the opened records, while it
  // reads and opens them (rows as stored, the cipher's own buffer).
  std::uint64_t read_buffer_bytes = 0;

  void add(std::uint64_t id_length, std::uint64_t stored_length) {
    ++records;
    id_bytes += id_length;
    payload_bytes += stored_length;
  }
};

// Asked once with the shape of what a pull returns, before any payload is
// opened; false ends the pull with nothing more read. Runs where the read
// runs and must not call back into the store.
using AdmitTest = std::function<bool(const AnswerShape&)>;

// What a store-and-forward pull asks for.
struct PullFilter {
  SeqMap since;             // ops
  SeqMap checkpoint_since;  // checkpoints, by timestamp
  bool checkpoints_only = false;
};

}  // namespace tarnwick::relay
