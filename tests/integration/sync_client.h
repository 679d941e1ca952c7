// A small client of the vault sync endpoints for the black-box tests: request
// bodies, a strict reader of pull replies, requests whose reply is awaited
// with a limit (long polls, walking away from a request), and the log lines
// the tests look at.
#pragma once

#include "tests/integration/relay_process.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::testing {

// ---- Raw requests with bounded waits.

// Sends `raw` at once on a fresh loopback connection from `from` and reads
// `replies` replies from it on a thread of its own. The test waits for them
// with a limit, or walks away with disconnect(). Destroying it disconnects
// and joins.
class PendingRequest {
 public:
  PendingRequest(unsigned short port, const std::string& raw, std::size_t replies = 1, const char* from = "127.0.0.1");
  ~PendingRequest();
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  // All replies, or nullopt when they did not all arrive within `limit`.
  // Throws std::runtime_error when the connection failed before that.
  std::optional<std::vector<HttpReply>> wait_all(std::chrono::milliseconds limit);
  // The first reply (for one request).
  std::optional<HttpReply> wait(std::chrono::milliseconds limit);
  // Closes both directions, as a client that goes away does.
  void disconnect();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// ---- Request bodies. Payload arguments are JSON texts: bytes_json(n) or a
// JSON string such as "\"hi\"".

std::string bytes_json(std::size_t n, unsigned value = 7);
std::string op_json(const std::string& device_id, std::uint64_t seq, const std::string& payload);
// Without `device_seq` the key is left out.
std::string checkpoint_json(const std::string& device_id, std::uint64_t timestamp, const std::string& payload,
                            std::optional<std::uint64_t> device_seq = std::nullopt);
std::string snapshot_json(const std::string& device_id, std::uint64_t created_at, const std::string& payload);
std::string approval_json(const std::string& request_id, std::uint64_t updated_at, const std::string& payload);
std::string audit_json(const std::string& audit_id, std::uint64_t timestamp, const std::string& payload);

// A push body; the lists other than `ops` are written only when not empty.
struct Batch {
  std::vector<std::string> ops, checkpoints, snapshots, approvals, audits;
  std::string json() const;
};

// Percent-encodes a query parameter value.
std::string url_encode(const std::string& text);

// ---- Pull replies.

// One record as pulled: `id` is device_id, request_id or audit_id, `number`
// is seq, timestamp, created_at or updated_at; `device_seq` only for checkpoints.
struct Record {
  std::string id;
  std::uint64_t number = 0;
  std::vector<std::uint8_t> payload;
  std::uint64_t device_seq = 0;
  friend bool operator==(const Record&, const Record&) = default;
};
void PrintTo(const Record& r, std::ostream* os);

Record rec(std::string id, std::uint64_t number, std::vector<std::uint8_t> payload, std::uint64_t device_seq = 0);
std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value = 7);

struct PullReply {
  std::map<std::string, std::uint64_t> version_vector;
  std::vector<Record> ops, checkpoints, snapshots, approvals, audits;
  bool checkpoints_has_more = false;
};

// Reads a pull reply strictly: the members and the keys of every record in
// their fixed order, payloads as byte arrays. Throws std::runtime_error
// naming the fault otherwise.
PullReply parse_pull(const std::string& body);

inline const std::string EMPTY_PULL =
    R"({"version_vector":{},"ops":[],"checkpoints":[],"checkpoints_has_more":false,"snapshots":[],"approvals":[],"audits":[]})";

// ---- One vault as seen by one device.

struct VaultClient {
  unsigned short port;
  std::string vault;             // as written in the path
  std::string token;             // empty: no authorization header
  unsigned short push_port = 0;  // where pushes go (another instance of a cluster); 0: port
  std::string source;            // the loopback address requests come from; empty: the system's choice

  Headers headers() const;  // protocol header and bearer token
  HttpReply register_vault() const;
  HttpReply push(const std::string& body) const;
  HttpReply push(const Batch& batch) const { return push(batch.json()); }
  // `query` without the leading '?', empty for none.
  HttpReply pull(const std::string& query = {}) const;
  PullReply pull_records(const std::string& query = {}) const;  // expects 200
  std::unique_ptr<PendingRequest> pull_pending(const std::string& query) const;
};

// ---- Log lines.

// The lines of `log` holding `text`, in order.
std::vector<std::string> lines_with(const std::string& log, const std::string& text);

// base64url, no padding, of n bytes 0x07: the pairing fields' texts.
std::string b64(std::size_t n);

// A random vault id, for tests on a server that other tests share (the
// run's Redis or PostgreSQL).
std::string random_vault_id();

// The subscriber counts of the stateless pushes to `vault` logged so far.
std::vector<std::size_t> forward_counts(const RelayProcess& relay, const std::string& vault);

// Stateless mode: pushes `body` once and returns the number of waiting pulls
// the relay reports it reached. Throws unless the push answers 200.
std::size_t push_counted(const RelayProcess& relay, const VaultClient& client, const std::string& body);

// Stateless mode: pushes `body` (repeatedly while pushes reach no one, for up
// to `limit`) until one push reaches a waiting pull; returns the number of
// subscribers that push reached, 0 when none was reached in time. Pushes that
// reach no one are dropped by the relay, so only the reaching one is delivered.
std::size_t push_until_delivered(const RelayProcess& relay, const VaultClient& client, const std::string& body,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

// ---- A temporary directory removed with its contents at the end.

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarnwick::testing
