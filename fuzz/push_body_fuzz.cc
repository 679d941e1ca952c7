// The push body decoder (PushOpsRequest::from_json), fed any bytes as a body.
//
// Besides the checks of every body decoder (json_fuzz_support.h): the strings
// it yields are UTF-8, and an accepted request comes back unchanged from both
// written forms: the object form of records_writer's to_json and the array
// form written here (each record as its field values in table order).
#include "fuzz/json_fuzz_support.h"
#include "relay/base/records.h"
#include "relay/sync/records_writer.h"

using namespace tarnwick;
using namespace tarnwick::relay;
using namespace tarnwick::relay::fuzz;

namespace {

void put_record(std::string& out, const RelayOp& r) {
  out += '[';
  put_string(out, r.device_id);
  out += ',';
  put_u64(out, r.seq);
  out += ',';
  put_bytes(out, r.payload);
  out += ']';
}
void put_record(std::string& out, const RelayCheckpoint& r) {
  out += '[';
  put_string(out, r.device_id);
  out += ',';
  put_u64(out, r.timestamp);
  out += ',';
  put_bytes(out, r.payload);
  out += ',';
  put_u64(out, r.device_seq);
  out += ']';
}
template <class R>
void put_record(std::string& out, const std::string& id, std::uint64_t number, const R& r) {
  out += '[';
  put_string(out, id);
  out += ',';
  put_u64(out, number);
  out += ',';
  put_bytes(out, r.payload);
  out += ']';
}
void put_record(std::string& out, const RelaySnapshot& r) { put_record(out, r.device_id, r.created_at, r); }
void put_record(std::string& out, const RelayApproval& r) { put_record(out, r.request_id, r.updated_at, r); }
void put_record(std::string& out, const RelayAudit& r) { put_record(out, r.audit_id, r.timestamp, r); }

template <class R>
void put_list(std::string& out, const std::vector<R>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    put_record(out, list[i]);
  }
  out += ']';
}

std::string array_form(const PushOpsRequest& r) {
  std::string out = "[";
  put_list(out, r.ops);
  out += ',';
  put_list(out, r.checkpoints);
  out += ',';
  put_list(out, r.snapshots);
  out += ',';
  put_list(out, r.approvals);
  out += ',';
  put_list(out, r.audits);
  out += ']';
  return out;
}

void check_strings(const PushOpsRequest& r) {
  for (const auto& x : r.ops) FUZZ_CHECK(http::is_utf8(x.device_id));
  for (const auto& x : r.checkpoints) FUZZ_CHECK(http::is_utf8(x.device_id));
  for (const auto& x : r.snapshots) FUZZ_CHECK(http::is_utf8(x.device_id));
  for (const auto& x : r.approvals) FUZZ_CHECK(http::is_utf8(x.request_id));
  for (const auto& x : r.audits) FUZZ_CHECK(http::is_utf8(x.audit_id));
}

auto decode = [](simdjson::padded_string_view body) { return PushOpsRequest::from_json(body); };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  const auto request = decode_body<PushOpsRequest>(text, decode);
  if (!request) return 0;
  check_strings(*request);
  const auto object = decode_written<PushOpsRequest>(to_json(*request), decode);
  FUZZ_CHECK(object && *object == *request);
  const auto array = decode_written<PushOpsRequest>(array_form(*request), decode);
  FUZZ_CHECK(array && *array == *request);
  return 0;
}
