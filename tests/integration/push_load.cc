/*
 * Pushes ops whose payloads can be recomputed from client and sequence number, then checks what a
 * relay stored against them. A pusher sends consecutive numbers until it is stopped, loses the
 * relay or gets a wrong reply, and keeps both the next unsent number and the acknowledged ones.
 * The check pulls each vault: stored ops must have been sent, and acknowledged ops must be stored.
 */
#include "tests/integration/push_load.h"

#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>

namespace tarnwick::testing {
namespace {

std::string payload_json(const std::vector<std::uint8_t>& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<std::uint8_t> load_payload(int client, std::uint64_t seq, std::size_t max_size) {
  // Sizes run from 1 to max_size, which must not be zero. Client 2, seq 3 and max_size 100 give
  // 24019 % 100 + 1 = 20 bytes, starting 5, 18, 31.
  const std::size_t size = 1 + (seq * 7919 + static_cast<std::uint64_t>(client) * 131) % max_size;
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(seq + i * 13 + static_cast<std::size_t>(client));
  return out;
}

void LoadPusher::push_until_gone(unsigned short port, const std::atomic<bool>& stop) {
  const VaultClient client{port, vault, token};
  while (!stop) {
    const std::uint64_t first = next_seq;
    const std::uint64_t count = 1 + (first * 31 + static_cast<std::uint64_t>(index)) % max_ops_per_push;
    Batch batch;
    for (std::uint64_t seq = first; seq < first + count; ++seq) {
      batch.ops.push_back(op_json(device, seq, payload_json(load_payload(index, seq, max_payload))));
    }
    // Advanced before the push, so ops that went unanswered still count as sent when the check
    // finds them, and a later call does not reuse their numbers.
    next_seq += count;
    HttpReply reply;
    try {
      reply = client.push(batch);
    } catch (const std::exception&) {
      return;  // the relay went before it answered: this push may or may not be stored
    }
    if (reply.status != 200 || reply.body != fmt::format(R"({{"accepted":{}}})", count)) {
      faults.push_back(fmt::format("push of seqs {}..{}: {} {}", first, first + count - 1, reply.status, reply.body));
      return;
    }
    for (std::uint64_t seq = first; seq < first + count; ++seq) acked.push_back(seq);
  }
}

void expect_all_acknowledged(unsigned short port, const std::vector<std::string>& vaults,
                             const std::vector<LoadPusher>& pushers) {
  for (const std::string& vault : vaults) {
    SCOPED_TRACE("vault " + vault);
    std::map<std::string, const LoadPusher*> by_device;
    std::string token;
    for (const LoadPusher& p : pushers) {
      if (p.vault != vault) continue;
      // Keyed by device, so pushers sharing a vault need distinct device names; the pull uses the
      // token of the last one.
      by_device[p.device] = &p;
      token = p.token;
    }
    const PullReply pulled = VaultClient{port, vault, token}.pull_records();
    std::map<std::pair<std::string, std::uint64_t>, const Record*> stored;
    std::map<std::string, std::uint64_t> highest;
    for (const Record& op : pulled.ops) {
      const auto pusher = by_device.find(op.id);
      ASSERT_NE(pusher, by_device.end()) << "an op of unknown device " << op.id;
      const LoadPusher& p = *pusher->second;
      EXPECT_LT(op.number, p.next_seq) << op.id << " seq " << op.number << " was never sent";
      EXPECT_EQ(op.payload, load_payload(p.index, op.number, p.max_payload)) << op.id << " seq " << op.number;
      EXPECT_TRUE(stored.emplace(std::pair(op.id, op.number), &op).second) << op.id << " seq " << op.number << " twice";
      highest[op.id] = std::max(highest[op.id], op.number);
    }
    for (const auto& [device, p] : by_device) {
      std::size_t missing = 0;
      for (std::uint64_t seq : p->acked) missing += stored.count({device, seq}) == 0;
      EXPECT_EQ(missing, 0u) << device << ": acknowledged ops missing";
    }
    // A device gains an entry in highest only through a stored op, so one with nothing stored must
    // be absent from the version vector too.
    EXPECT_EQ(pulled.version_vector, highest);
  }
}

}  // namespace tarnwick::testing
