// A push load for the tests that end the relay under it (kill -9, SIGTERM):
// devices pushing batches of ops with rising seqs until the relay is gone,
// and the check afterwards that every acknowledged op was kept whole.
#pragma once

#include "tests/integration/relay_process.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick::testing {

// The payload of one op, made from its identity: any op read back can be
// checked against what was sent, whether or not its push was acknowledged.
std::vector<std::uint8_t> load_payload(int client, std::uint64_t seq, std::size_t max_size);

// One device of one vault.
struct LoadPusher {
  int index = 0;
  std::string vault;
  std::string device;
  std::string token;
  std::size_t max_payload = 300;
  std::uint64_t max_ops_per_push = 6;
  std::uint64_t next_seq = 1;        // never reused, acknowledged or not
  std::vector<std::uint64_t> acked;  // seqs of acknowledged pushes
  std::vector<std::string> faults;   // answers that were not a plain success

  // Pushes until the relay is gone (the connection fails) or `stop`.
  void push_until_gone(unsigned short port, const std::atomic<bool>& stop);
};

// For each vault: every acknowledged op of its pushers is on the pull with
// its payload; every op there is one a pusher sent, once; the version vector
// is each device's highest seq.
void expect_all_acknowledged(unsigned short port, const std::vector<std::string>& vaults,
                             const std::vector<LoadPusher>& pushers);

}  // namespace tarnwick::testing
