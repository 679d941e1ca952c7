// The pair session record decoder (relay/redis/pair_session_record.h): what a
// relay instance reads back from Redis, where anything may have written it.
//
// Input: the record bytes.
//
// What must hold: the decoder never crashes or reads past its input; an
// accepted record encodes back to exactly the input bytes (one encoding per
// session, so nothing is silently dropped or reinterpreted); every text it
// yields is UTF-8.
#include "fuzz/fuzz_check.h"
#include "http/utf8.h"
#include "relay/redis/pair_session_record.h"

#include <string_view>

using namespace tarnwick::relay;
using tarnwick::http::is_utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto session = decode_pair_record(bytes);
  if (!session) {
    FUZZ_CHECK(!session.error().empty());
    return 0;
  }
  FUZZ_CHECK(encode_pair_record(*session) == bytes);
  FUZZ_CHECK(is_utf8(session->host_spake_msg_b64) && is_utf8(session->challenge_b64));
  if (const auto& a = session->client_auth) {
    FUZZ_CHECK(is_utf8(a->client_spake_msg_b64) && is_utf8(a->exchange_key_b64) && is_utf8(a->signing_key_b64) &&
               is_utf8(a->proof_signature_b64));
  }
  if (session->bundle_b64) FUZZ_CHECK(is_utf8(*session->bundle_b64));
  return 0;
}
