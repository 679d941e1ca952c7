#include "relay/sync/answer_lease.h"

#include "relay/sync/records_writer.h"

#include <algorithm>

namespace tarnwick::relay {
namespace {

// A record's place in its list (the largest record type, twice: a list
// grows by doubling) and the allocator's header of its payload and its id.
constexpr std::uint64_t RECORD_SLOT_BYTES = 2 * sizeof(RelayCheckpoint) + 2 * 16;
// A version vector entry: its hash node and bucket, besides its key's text.
constexpr std::uint64_t VERSION_ENTRY_BYTES = 64;

template <class Record, class Id>
std::uint64_t list_bytes(const std::vector<Record>& list, Id Record::*id) {
  std::uint64_t bytes = list.capacity() * sizeof(Record);
  for (const auto& record : list) bytes += record.payload.capacity() + (record.*id).capacity();
  return bytes;
}

}  // namespace

std::uint64_t records_lease_bytes(const AnswerShape& shape) {
  // The body comes once the rows are read and opened, but the most it can
  // take is known now: a pull that cannot have that is refused before it
  // opens anything, and one that can is never refused later for its body.
  const std::uint64_t body = json_size_bound(shape.records, shape.id_bytes, shape.payload_bytes);
  return shape.payload_bytes + shape.id_bytes + shape.records * RECORD_SLOT_BYTES +
         std::max(shape.read_buffer_bytes, body);
}

std::uint64_t held_bytes(const PullOpsResponse& reply) {
  std::uint64_t bytes = list_bytes(reply.ops, &RelayOp::device_id) +
                        list_bytes(reply.checkpoints, &RelayCheckpoint::device_id) +
                        list_bytes(reply.snapshots, &RelaySnapshot::device_id) +
                        list_bytes(reply.approvals, &RelayApproval::request_id) +
                        list_bytes(reply.audits, &RelayAudit::audit_id);
  for (const auto& [device, seq] : reply.version_vector) bytes += VERSION_ENTRY_BYTES + device.capacity();
  return bytes;
}

bool AnswerLease::hold(std::uint64_t bytes) {
  if (!budget_) return true;
  if (bytes <= lease_.bytes()) {
    lease_.shrink_to(bytes);
    return true;
  }
  if (lease_.grow(bytes - lease_.bytes())) return true;
  lease_.release();
  return false;
}

bool AnswerLease::reserve_records(const AnswerShape& shape) { return hold(records_lease_bytes(shape)); }

bool AnswerLease::reserve_body(std::uint64_t records_held, std::uint64_t body_bound) {
  return hold(records_held + body_bound);
}

std::optional<http::TextBuffer> AnswerLease::reserve_body_buffer(std::uint64_t records_held, std::size_t body_bound) {
  if (!budget_) return http::TextBuffer::fresh(body_bound);
  std::size_t capacity = http::MemoryBudget::text_capacity_for(body_bound);
  // Step 1 covers the body's bound, not always its size class: a pull
  // admitted there is never refused for its body.
  const std::uint64_t held = lease_.bytes();
  if (held > records_held && capacity > held - records_held) {
    capacity = static_cast<std::size_t>(std::max<std::uint64_t>(body_bound, held - records_held));
  }
  if (!hold(records_held + capacity)) return std::nullopt;
  return budget_->take_text(capacity);
}

http::ResponseText AnswerLease::into_body(http::TextBuffer body) {
  // The same rule as a string body's (records_writer.cc): the bound can be
  // twice the text (payload bytes of one digit).
  if (body.capacity() - body.size() > body.size() / 4) return into_body(std::string(body.view()));
  if (!budget_) return http::ResponseText(std::move(body), http::MemoryBudget::Lease());
  return http::ResponseText(std::move(body), std::move(lease_));
}

http::ResponseText AnswerLease::into_body(std::string body) {
  if (!budget_) return http::ResponseText(std::move(body));
  return http::ResponseText(std::move(body), std::move(lease_));
}

std::shared_ptr<const http::SharedText> AnswerLease::into_shared_body(std::string body) {
  auto shared = std::make_shared<http::SharedText>();
  shared->text = std::move(body);
  if (budget_) {
    lease_.shrink_to(shared->text.capacity());
    shared->lease = std::move(lease_);
  }
  return shared;
}

}  // namespace tarnwick::relay
