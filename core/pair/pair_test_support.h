// Helpers shared by the pairing unit tests (the machine's, the rules' and the
// pairing stores' contract suite): a settable clock, fixed ids and payloads,
// and builders for sessions at each step of the pairing road.
#pragma once

#include "core/pair/pair_session_machine.h"

#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace tarnwick::core {

// Readable values in failure messages (also needed because gtest would
// otherwise pick boost::system::result's printer, which requires these).
inline std::ostream& operator<<(std::ostream& os, const PairError& e) {
  return os << kind_name(e.kind) << "(\"" << to_string(e) << "\")";
}

inline std::ostream& operator<<(std::ostream& os, const PairBundleStatus& s) {
  static constexpr const char* names[] = {"Waiting", "Ready", "Consumed", "Rejected", "Expired"};
  os << names[static_cast<int>(s.kind)];
  if (s.kind == PairBundleStatus::Kind::Ready) os << "(\"" << s.bundle_b64 << "\")";
  return os;
}

inline std::ostream& operator<<(std::ostream& os, PairRole r) {
  return os << (r == PairRole::Host ? "Host" : "Joiner");
}

inline std::ostream& operator<<(std::ostream& os, const PairClientAuthStatus& s) {
  return os << "{client_auth: " << (s.client_auth ? "present" : "absent") << ", host_confirmed: " << s.host_confirmed
            << ", join_confirmed: " << s.join_confirmed << ", rejected: " << s.rejected << "}";
}

}  // namespace tarnwick::core

namespace tarnwick::core::testing {

// A clock the test moves by hand; copies share the same time.
class FakeClock {
 public:
  explicit FakeClock(std::uint64_t start = 1'700'000'000'000)
      : now_(std::make_shared<std::atomic<std::uint64_t>>(start)) {}
  void set(std::uint64_t t) { now_->store(t); }
  std::uint64_t now() const { return now_->load(); }
  PairClock as_clock() const {
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> now_;
};

inline boost::uuids::uuid uuid_of(const char* text) { return boost::uuids::string_generator()(text); }

inline const boost::uuids::uuid VAULT_A = uuid_of("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
inline const boost::uuids::uuid VAULT_B = uuid_of("7a2b3c4d-5e6f-4a1b-9c2d-abcdef012345");
inline const boost::uuids::uuid HOST_DEVICE = uuid_of("11111111-2222-4333-8444-555555555555");
inline const boost::uuids::uuid JOIN_DEVICE = uuid_of("99999999-8888-4777-a666-555555555555");
inline const boost::uuids::uuid UNKNOWN_SESSION = uuid_of("00000000-0000-4000-8000-000000000001");

inline PairSessionCreateParams create_params(boost::uuids::uuid vault = VAULT_A, std::uint64_t ttl_ms = 0) {
  return PairSessionCreateParams{
      .vault_id = vault,
      .host_device_id = HOST_DEVICE,
      .host_spake_msg_b64 = "aG9zdC1zcGFrZS1tZXNzYWdl",
      .challenge_b64 = "Y2hhbGxlbmdlLWNoYWxsZW5nZS1jaGFsbGVuZ2UtMzI",
      .ttl_ms = ttl_ms,
  };
}

inline PairClientAuthPayload client_auth_payload() {
  return PairClientAuthPayload{
      .client_spake_msg_b64 = "Y2xpZW50LXNwYWtlLW1zZw",
      .device_id = JOIN_DEVICE,
      .exchange_key_b64 = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA",
      .signing_key_b64 = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8",
      .proof_signature_b64 = "c2lnbmF0dXJl",
  };
}

inline const std::string BUNDLE = "ZW5jcnlwdGVkLWJ1bmRsZQ";

// Opens a session; fails the test if the machine refuses.
inline PairSessionCreated open_session(PairSessionMachine& m, boost::uuids::uuid vault = VAULT_A,
                                       std::uint64_t ttl_ms = 0) {
  auto created = m.create_session(create_params(vault, ttl_ms));
  EXPECT_TRUE(created.has_value()) << (created ? "" : to_string(created.error()));
  return created ? *created : PairSessionCreated{};
}

// Drives a session to the point where the host may upload the bundle.
inline void confirm_both(PairSessionMachine& m, const PairSessionCreated& s) {
  ASSERT_TRUE(m.submit_client_auth(s.session_id, s.join_token, client_auth_payload()));
  ASSERT_TRUE(m.submit_confirmation(s.session_id, s.host_token, SasDecision::Accept));
  ASSERT_TRUE(m.submit_confirmation(s.session_id, s.join_token, SasDecision::Accept));
}

inline void upload(PairSessionMachine& m, const PairSessionCreated& s) {
  confirm_both(m, s);
  ASSERT_TRUE(m.upload_bundle(s.session_id, s.host_token, BUNDLE));
}

// Drives a session to Consumed.
inline void consume(PairSessionMachine& m, const PairSessionCreated& s) {
  upload(m, s);
  auto got = m.consume_bundle(s.session_id, s.join_token);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->kind, PairBundleStatus::Kind::Ready);
}

inline void reject(PairSessionMachine& m, const PairSessionCreated& s) {
  ASSERT_TRUE(m.submit_confirmation(s.session_id, s.host_token, SasDecision::Reject));
}

// The error kind of a failed result, for EXPECT_EQ with readable output.
template <class T>
std::string outcome(const PairResult<T>& r) {
  return r ? std::string("ok") : std::string(kind_name(r.error().kind));
}

}  // namespace tarnwick::core::testing
