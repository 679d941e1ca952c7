// Plain value records that go into and come out of the pairing session
// machine. All are owned by the caller once returned; the machine treats every
// string in them as opaque text and stores it exactly as received.
#pragma once

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarnwick::core {

// Limits fixed at construction. The defaults are the relay's values.
struct PairMachineConfig {
  std::uint64_t ttl_floor_ms = 1000;                 // first lower bound on a requested lifetime
  std::uint64_t min_ttl_ms = 300000;                 // lower bound applied last: the effective minimum
  std::uint64_t max_ttl_ms = 1800000;                // upper bound on a lifetime
  std::uint64_t max_active_sessions_per_vault = 64;  // live, unconsumed sessions of one vault
  std::uint64_t max_sessions = 2048;                 // sessions held in total
  friend bool operator==(const PairMachineConfig&, const PairMachineConfig&) = default;
};

// The joiner's client-auth data, stored and handed back unchanged.
struct PairClientAuthPayload {
  std::string client_spake_msg_b64;
  boost::uuids::uuid device_id{};
  std::string exchange_key_b64;
  std::string signing_key_b64;
  std::string proof_signature_b64;
  friend bool operator==(const PairClientAuthPayload&, const PairClientAuthPayload&) = default;
};

struct PairSessionCreateParams {
  boost::uuids::uuid vault_id{};
  boost::uuids::uuid host_device_id{};
  std::string host_spake_msg_b64;
  std::string challenge_b64;
  std::uint64_t ttl_ms = 0;  // requested lifetime; the machine bounds it
};

struct PairSessionCreated {
  boost::uuids::uuid session_id{};
  std::string host_token;  // 43 base64url characters; secret, never log it
  std::string join_token;  // likewise
  std::uint64_t expires_at_ms = 0;
};

struct PairJoinInfo {
  boost::uuids::uuid vault_id{};
  boost::uuids::uuid host_device_id{};
  std::string host_spake_msg_b64;
  std::string challenge_b64;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const PairJoinInfo&, const PairJoinInfo&) = default;
};

struct PairClientAuthStatus {
  std::optional<PairClientAuthPayload> client_auth;  // a copy; absent until the joiner submitted
  bool host_confirmed = false;
  bool join_confirmed = false;
  bool rejected = false;
  friend bool operator==(const PairClientAuthStatus&, const PairClientAuthStatus&) = default;
};

// What a collection of the bundle finds. `bundle_b64` is set only with Ready.
struct PairBundleStatus {
  enum class Kind { Waiting, Ready, Consumed, Rejected, Expired };
  Kind kind = Kind::Waiting;
  std::string bundle_b64;

  static PairBundleStatus waiting() { return {Kind::Waiting, {}}; }
  static PairBundleStatus ready(std::string bundle) { return {Kind::Ready, std::move(bundle)}; }
  static PairBundleStatus consumed() { return {Kind::Consumed, {}}; }
  static PairBundleStatus rejected() { return {Kind::Rejected, {}}; }
  static PairBundleStatus expired() { return {Kind::Expired, {}}; }
  friend bool operator==(const PairBundleStatus&, const PairBundleStatus&) = default;
};

// A side's verdict on the short authentication string.
enum class SasDecision { Accept, Reject };

// Which of the two pairing tokens a request carried.
enum class PairRole { Host, Joiner };

}  // namespace tarnwick::core
