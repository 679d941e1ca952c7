// The forward message decoder (relay/redis/forward_message.h): what one relay
// instance reads from another through Redis.
//
// Input: the message bytes.
//
// What must hold: the decoders never crash or read past their input; an
// accepted message encodes back to exactly the input bytes (one encoding per
// message, so nothing is silently dropped or reinterpreted) and reports the
// origin that the header check reports; every id it yields is UTF-8. The
// same holds for a forward reference, and no input is both.
#include "fuzz/fuzz_check.h"
#include "http/utf8.h"
#include "relay/redis/forward_message.h"

#include <string_view>

using namespace tarnwick::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto origin = forward_message_origin(bytes);
  const auto message = decode_forward_message(bytes);
  if (const auto reference = decode_forward_reference(bytes)) {
    FUZZ_CHECK(!message);
    FUZZ_CHECK(origin && *origin == reference->origin);
    FUZZ_CHECK(encode_forward_reference(*reference) == bytes);
  }
  if (!message) return 0;
  FUZZ_CHECK(origin && *origin == message->origin);
  FUZZ_CHECK(encode_forward_message(message->origin, message->payload) == bytes);
  const auto& p = message->payload;
  for (const auto& r : p.ops) FUZZ_CHECK(tarnwick::http::is_utf8(r.device_id));
  for (const auto& r : p.checkpoints) FUZZ_CHECK(tarnwick::http::is_utf8(r.device_id));
  for (const auto& r : p.snapshots) FUZZ_CHECK(tarnwick::http::is_utf8(r.device_id));
  for (const auto& r : p.approvals) FUZZ_CHECK(tarnwick::http::is_utf8(r.request_id));
  for (const auto& r : p.audits) FUZZ_CHECK(tarnwick::http::is_utf8(r.audit_id));
  return 0;
}
