// VaultError: the one error vocabulary of the core library. Each kind has a
// fixed display text (to_string); the error owns its payload. Only
// AuthenticationFailed and EncryptionFailed are raised by the payload cipher;
// the others exist for the rest of the library.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace tarnwick::core {

// Declaration order is part of the contract (callers may switch on it).
enum class VaultErrorKind : std::uint8_t {
  AuthenticationFailed,
  EncryptionFailed,
  InvalidKeyLength,
  InvalidHeader,
  AutoLocked,
  Database,
  Serialization,
  EntryNotFound,
  SignatureInvalid,
  RekeyInProgress,
  DeviceRevoked,
  ClockDrift,
  RollbackDetected,
  RecoveryKeyMismatch,
  PasswordTooShort,
  Io,
};

// An error of the SQLite layer: its result code and its own text.
struct DatabaseError {
  int code = 0;
  std::string message;
  friend bool operator==(const DatabaseError&, const DatabaseError&) = default;
};

struct KeyLengths {
  std::size_t expected = 0;
  std::size_t actual = 0;
  friend bool operator==(const KeyLengths&, const KeyLengths&) = default;
};

struct ClockReadings {
  std::uint64_t remote_ms = 0;
  std::uint64_t local_ms = 0;
  friend bool operator==(const ClockReadings&, const ClockReadings&) = default;
};

struct SequenceMismatch {
  std::uint64_t expected_min = 0;
  std::uint64_t received = 0;
  friend bool operator==(const SequenceMismatch&, const SequenceMismatch&) = default;
};

struct RekeyPhase {
  std::uint8_t phase = 0;
  friend bool operator==(const RekeyPhase&, const RekeyPhase&) = default;
};

struct MinimumLength {
  std::size_t min = 0;
  friend bool operator==(const MinimumLength&, const MinimumLength&) = default;
};

class VaultError {
 public:
  // Which alternative is held follows from the kind: text for EncryptionFailed,
  // InvalidHeader and Serialization; uuid for EntryNotFound and DeviceRevoked.
  using Payload = std::variant<std::monostate, std::string, KeyLengths, DatabaseError, boost::uuids::uuid, RekeyPhase,
                               ClockReadings, SequenceMismatch, MinimumLength, std::error_code>;

  // Needed by boost::system::result::error(), which returns a default error for
  // a success; it reads as AuthenticationFailed, the fail-closed choice.
  VaultError() = default;

  static VaultError authentication_failed() { return {VaultErrorKind::AuthenticationFailed, {}}; }
  static VaultError encryption_failed(std::string text) { return {VaultErrorKind::EncryptionFailed, std::move(text)}; }
  static VaultError invalid_key_length(std::size_t expected, std::size_t actual) {
    return {VaultErrorKind::InvalidKeyLength, KeyLengths{expected, actual}};
  }
  static VaultError invalid_header(std::string text) { return {VaultErrorKind::InvalidHeader, std::move(text)}; }
  static VaultError auto_locked() { return {VaultErrorKind::AutoLocked, {}}; }
  static VaultError database(DatabaseError error) { return {VaultErrorKind::Database, std::move(error)}; }
  static VaultError serialization(std::string text) { return {VaultErrorKind::Serialization, std::move(text)}; }
  static VaultError entry_not_found(boost::uuids::uuid id) { return {VaultErrorKind::EntryNotFound, id}; }
  static VaultError signature_invalid() { return {VaultErrorKind::SignatureInvalid, {}}; }
  static VaultError rekey_in_progress(std::uint8_t phase) {
    return {VaultErrorKind::RekeyInProgress, RekeyPhase{phase}};
  }
  static VaultError device_revoked(boost::uuids::uuid id) { return {VaultErrorKind::DeviceRevoked, id}; }
  static VaultError clock_drift(std::uint64_t remote_ms, std::uint64_t local_ms) {
    return {VaultErrorKind::ClockDrift, ClockReadings{remote_ms, local_ms}};
  }
  static VaultError rollback_detected(std::uint64_t expected_min, std::uint64_t received) {
    return {VaultErrorKind::RollbackDetected, SequenceMismatch{expected_min, received}};
  }
  static VaultError recovery_key_mismatch() { return {VaultErrorKind::RecoveryKeyMismatch, {}}; }
  static VaultError password_too_short(std::size_t min) {
    return {VaultErrorKind::PasswordTooShort, MinimumLength{min}};
  }
  static VaultError io(std::error_code error) { return {VaultErrorKind::Io, error}; }

  VaultErrorKind kind() const { return kind_; }
  const Payload& payload() const { return payload_; }

  friend bool operator==(const VaultError&, const VaultError&) = default;

 private:
  VaultError(VaultErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  VaultErrorKind kind_ = VaultErrorKind::AuthenticationFailed;
  Payload payload_;
};

// The display text, e.g. "invalid key length: expected 32, got 31". UUIDs are
// written hyphenated in lower case; Database and Io show the error's own text.
std::string to_string(const VaultError& error);

// Lets boost::system::result<T, VaultError>::value() throw (as std::runtime_error
// with the display text); callers check has_value() instead.
[[noreturn]] void throw_exception_from_error(const VaultError& error, const boost::source_location& loc);

}  // namespace tarnwick::core
