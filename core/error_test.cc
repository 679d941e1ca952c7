/*
 * Pins down what callers can observe of VaultError: the kind, number and text of each error,
 * equality, and the exception thrown by a failed result. One table drives the text checks, and a
 * row's position in it doubles as the expected enum value. The tests build errors only through the
 * public factories, so they also cover the payload each factory stores for to_string to read.
 */
#include "core/error.h"

#include <boost/system/result.hpp>
#include <boost/uuid/string_generator.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace tarnwick::core {
namespace {

// The generator accepts braces and upper case, and throws on malformed text, which would fail the
// calling test.
boost::uuids::uuid uuid_of(const char* text) { return boost::uuids::string_generator()(text); }

TEST(VaultError, EveryKindDisplaysItsText) {
  // Some rows use edge values on purpose: the clock drift row has the largest 64-bit number, which
  // would print as -1 if it were treated as signed.
  const struct {
    VaultError error;
    VaultErrorKind kind;
    const char* text;
  } cases[] = {
      {VaultError::authentication_failed(), VaultErrorKind::AuthenticationFailed,
       "incorrect master password or header tampered"},
      {VaultError::encryption_failed("xchacha20: message too long"), VaultErrorKind::EncryptionFailed,
       "encryption failed: xchacha20: message too long"},
      {VaultError::invalid_key_length(32, 31), VaultErrorKind::InvalidKeyLength,
       "invalid key length: expected 32, got 31"},
      {VaultError::invalid_header("bad magic"), VaultErrorKind::InvalidHeader, "invalid header: bad magic"},
      {VaultError::auto_locked(), VaultErrorKind::AutoLocked, "vault auto-locked due to inactivity"},
      {VaultError::database({5, "database is locked"}), VaultErrorKind::Database, "database error: database is locked"},
      {VaultError::serialization("expected value at line 1 column 1"), VaultErrorKind::Serialization,
       "serialization error: expected value at line 1 column 1"},
      // Written in upper case and braced on purpose: the text is always the
      // hyphenated lower-case form.
      {VaultError::entry_not_found(uuid_of("{0F8FAD5B-D9CB-469F-A165-70867728950E}")), VaultErrorKind::EntryNotFound,
       "entry not found: 0f8fad5b-d9cb-469f-a165-70867728950e"},
      {VaultError::signature_invalid(), VaultErrorKind::SignatureInvalid, "signature verification failed"},
      // 65 would print as 'A' if the phase were streamed as a character.
      {VaultError::rekey_in_progress(65), VaultErrorKind::RekeyInProgress, "rekey in progress (phase 65)"},
      {VaultError::device_revoked(uuid_of("7c9e6679-7425-40de-944b-e07fc1f90ae7")), VaultErrorKind::DeviceRevoked,
       "device revoked: 7c9e6679-7425-40de-944b-e07fc1f90ae7"},
      {VaultError::clock_drift(18446744073709551615ull, 0), VaultErrorKind::ClockDrift,
       "clock drift exceeded: remote 18446744073709551615ms vs local 0ms"},
      {VaultError::rollback_detected(10, 9), VaultErrorKind::RollbackDetected,
       "rollback detected: expected seq >= 10, got 9"},
      {VaultError::recovery_key_mismatch(), VaultErrorKind::RecoveryKeyMismatch,
       "recovery key does not match this vault"},
      {VaultError::password_too_short(12), VaultErrorKind::PasswordTooShort,
       "master password must be at least 12 characters"},
      {VaultError::io(std::error_code(ENOENT, std::system_category())), VaultErrorKind::Io,
       "io error: No such file or directory"},
  };
  // Counts the rows, not the enumerators, so a new kind needs its own row here and a higher
  // number.
  ASSERT_EQ(std::size(cases), 16u);
  // The index is compared with the enum value: Database is row 5 and must have the value 5. Moving
  // a row or an enumerator on its own breaks the test.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    // Declaration order: the table lists the kinds in that order.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    EXPECT_EQ(to_string(c.error), c.text);
  }
}

TEST(VaultError, EqualityComparesKindAndPayload) {
  EXPECT_EQ(VaultError::authentication_failed(), VaultError::authentication_failed());
  // Neither of these kinds carries data, so both payloads are equal and only the kind can tell
  // them apart.
  EXPECT_NE(VaultError::authentication_failed(), VaultError::signature_invalid());
  EXPECT_EQ(VaultError::encryption_failed("a"), VaultError::encryption_failed("a"));
  EXPECT_NE(VaultError::encryption_failed("a"), VaultError::encryption_failed("b"));
  // Same payload, different kind.
  EXPECT_NE(VaultError::encryption_failed("a"), VaultError::invalid_header("a"));
}

TEST(VaultError, ResultValueThrowsWithTheDisplayText) {
  // The error converts implicitly into a failed result, the same way the library's functions
  // return one.
  boost::system::result<int, VaultError> r = VaultError::auto_locked();
  ASSERT_FALSE(r.has_value());
  // Boost finds throw_exception_from_error through the namespace of VaultError, so this also
  // checks that the hook is picked up.
  try {
    (void)r.value();
    // FAIL records the failure and returns from the test, so a missing exception cannot pass
    // unnoticed.
    FAIL() << "value() of an error result must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "vault auto-locked due to inactivity");
  }
}

}  // namespace
}  // namespace tarnwick::core
