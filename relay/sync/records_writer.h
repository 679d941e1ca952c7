// Writing the sync records as JSON response bodies: compact (no whitespace),
// keys in table order, payloads as arrays of decimal byte values, strings
// escaped for `"`, `\` and control characters with everything else (including
// non-ASCII UTF-8) written as it is.
#pragma once

#include "http/text_buffer.h"
#include "relay/base/records.h"

#include <string>
#include <vector>

namespace tarnwick::relay {

// {"accepted":3}
std::string to_json(const PushOpsResponse& response);
// {"registered":true}
std::string to_json(const RegisterResponse& response);
// {"version_vector":{...},"ops":[...],"checkpoints":[...],"checkpoints_has_more":false,
//  "snapshots":[...],"approvals":[...],"audits":[...]}; version-vector keys are
// written in ascending byte order, an empty vector as {}.
std::string to_json(const PullOpsResponse& response);
// A pull reply whose records are held elsewhere (a stateless push shared by
// every pull waiting for it): written exactly as the PullOpsResponse with
// the same records would be.
struct PullReplyView {
  SeqMap version_vector;
  std::vector<const RelayOp*> ops;
  std::vector<const RelayCheckpoint*> checkpoints;
  bool checkpoints_has_more = false;
  std::vector<const RelaySnapshot*> snapshots;
  std::vector<const RelayApproval*> approvals;
  std::vector<const RelayAudit*> audits;
};
std::string to_json(const PullReplyView& reply);
// The bytes the body of a pull reply is built in (at least its length;
// payload bytes counted exactly): what to lease before encoding it.
std::size_t json_size_bound(const PullOpsResponse& reply);
std::size_t json_size_bound(const PullReplyView& reply);
// The most the body of a pull reply can take whose records (ops,
// checkpoints, snapshots, approvals and audits together) have these totals,
// whatever their bytes; the version vector aside.
std::uint64_t json_size_bound(std::uint64_t records, std::uint64_t id_bytes, std::uint64_t payload_bytes);
// The same bodies, built in the `size_bound` that json_size_bound() gave
// for the same reply (so that it is not counted twice).
std::string to_json(const PullOpsResponse& reply, std::size_t size_bound);
std::string to_json(const PullReplyView& reply, std::size_t size_bound);
// The same body, written into `out` (whose capacity is at least the
// json_size_bound of `reply`), its size set to the text's.
void to_json(const PullOpsResponse& reply, http::TextBuffer& out);
// The object form of a push body, for clients and tests.
std::string to_json(const PushOpsRequest& request);

}  // namespace tarnwick::relay
