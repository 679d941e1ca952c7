// One pairing session as a session table keeps it, in memory or elsewhere.
// The session id is the table's key and is not repeated here. A session has
// no status field: its state follows from which optional fields are present.
// The two tokens are kept only as hashes (pair_secrets.h), so a session is a
// plain value that may be copied, serialised and stored without exposing them.
#pragma once

#include "core/pair/pair_records.h"
#include "core/pair/pair_secrets.h"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::core {

struct StoredSession {
  std::optional<std::uint64_t> host_confirmed_at_ms;  // host accepted the SAS
  std::optional<std::uint64_t> join_confirmed_at_ms;  // joiner accepted the SAS
  std::optional<std::uint64_t> rejected_at_ms;        // either side rejected; final
  std::optional<std::uint64_t> consumed_at_ms;        // joiner collected the bundle; final
  PairTokenHash host_token_hash;
  PairTokenHash join_token_hash;
  std::string host_spake_msg_b64;
  std::string challenge_b64;
  std::optional<PairClientAuthPayload> client_auth;
  std::optional<std::string> bundle_b64;
  boost::uuids::uuid vault_id{};
  boost::uuids::uuid host_device_id{};
  std::uint64_t expires_at_ms = 0;

  bool consumed() const { return consumed_at_ms.has_value(); }
  bool rejected() const { return rejected_at_ms.has_value(); }
  // Live at `now` up to and including the expiry instant itself.
  bool expired_at(std::uint64_t now) const { return now > expires_at_ms; }
};

}  // namespace tarnwick::core
