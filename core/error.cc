/*
 * Turns a VaultError into its display text and into a thrown exception. to_string picks the
 * wording by kind and, where it needs data, reads the payload that the matching VaultError factory
 * stored. throw_exception_from_error reuses that text, so both routes show the same words.
 */
#include "core/error.h"

#include <boost/throw_exception.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <stdexcept>

namespace tarnwick::core {

namespace {

const std::string& text_of(const VaultError& error) { return std::get<std::string>(error.payload()); }

// T must be the alternative that the error's kind implies. A mismatch makes std::get throw
// std::bad_variant_access, so a factory's payload type and its case in to_string must change
// together.
template <class T>
const T& payload_of(const VaultError& error) {
  return std::get<T>(error.payload());
}

}  // namespace

std::string to_string(const VaultError& error) {
  using std::to_string;
  // Numbers need the using-declaration above, since this namespace's own to_string would otherwise
  // hide the standard one. The switch has no default, which lets compilers warn when a new kind
  // lacks a case.
  switch (error.kind()) {
    case VaultErrorKind::AuthenticationFailed: return "incorrect master password or header tampered";
    case VaultErrorKind::EncryptionFailed: return "encryption failed: " + text_of(error);
    case VaultErrorKind::InvalidKeyLength: {
      const auto& p = payload_of<KeyLengths>(error);
      return "invalid key length: expected " + to_string(p.expected) + ", got " + to_string(p.actual);
    }
    case VaultErrorKind::InvalidHeader: return "invalid header: " + text_of(error);
    case VaultErrorKind::AutoLocked: return "vault auto-locked due to inactivity";
    case VaultErrorKind::Database: return "database error: " + payload_of<DatabaseError>(error).message;
    case VaultErrorKind::Serialization: return "serialization error: " + text_of(error);
    case VaultErrorKind::EntryNotFound:
      return "entry not found: " + boost::uuids::to_string(payload_of<boost::uuids::uuid>(error));
    case VaultErrorKind::SignatureInvalid: return "signature verification failed";
    case VaultErrorKind::RekeyInProgress:
      // Widened so that the phase prints as a number, not as a character.
      return "rekey in progress (phase " + to_string(unsigned{payload_of<RekeyPhase>(error).phase}) + ")";
    case VaultErrorKind::DeviceRevoked:
      return "device revoked: " + boost::uuids::to_string(payload_of<boost::uuids::uuid>(error));
    case VaultErrorKind::ClockDrift: {
      const auto& p = payload_of<ClockReadings>(error);
      return "clock drift exceeded: remote " + to_string(p.remote_ms) + "ms vs local " + to_string(p.local_ms) + "ms";
    }
    case VaultErrorKind::RollbackDetected: {
      const auto& p = payload_of<SequenceMismatch>(error);
      return "rollback detected: expected seq >= " + to_string(p.expected_min) + ", got " + to_string(p.received);
    }
    case VaultErrorKind::RecoveryKeyMismatch: return "recovery key does not match this vault";
    case VaultErrorKind::PasswordTooShort:
      return "master password must be at least " + to_string(payload_of<MinimumLength>(error).min) + " characters";
    case VaultErrorKind::Io: return "io error: " + payload_of<std::error_code>(error).message();
  }
  // Reached only when the kind holds a value outside the enumerators.
  return "unknown vault error";
}

void throw_exception_from_error(const VaultError& error, const boost::source_location& loc) {
  // boost::throw_exception attaches the caller's location, and handlers for std::runtime_error
  // still catch the result.
  boost::throw_exception(std::runtime_error(to_string(error)), loc);
}

}  // namespace tarnwick::core
