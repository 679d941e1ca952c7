// The error vocabulary of the pairing session machine. Every refusal of a
// machine operation is one of these values; the HTTP layer maps them to
// responses in one place (Unauthorized -> 401, CapacityExceeded -> 429 with its
// text, every other kind -> 400 with its display text).
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::core {

enum class PairErrorKind {
  NotFound,
  Expired,
  AlreadyConsumed,
  Rejected,
  Unauthorized,
  ClientAuthAlreadySubmitted,
  BundleAlreadyUploaded,
  ConfirmationPending,
  ClientAuthNotSubmitted,
  CapacityExceeded,
};

struct PairError {
  PairErrorKind kind;
  // The formatted message of CapacityExceeded; empty for every other kind,
  // whose display text is fixed.
  std::string text;

  static PairError not_found() { return {PairErrorKind::NotFound, {}}; }
  static PairError expired() { return {PairErrorKind::Expired, {}}; }
  static PairError already_consumed() { return {PairErrorKind::AlreadyConsumed, {}}; }
  static PairError rejected() { return {PairErrorKind::Rejected, {}}; }
  static PairError unauthorized() { return {PairErrorKind::Unauthorized, {}}; }
  static PairError client_auth_already_submitted() { return {PairErrorKind::ClientAuthAlreadySubmitted, {}}; }
  static PairError bundle_already_uploaded() { return {PairErrorKind::BundleAlreadyUploaded, {}}; }
  static PairError confirmation_pending() { return {PairErrorKind::ConfirmationPending, {}}; }
  static PairError client_auth_not_submitted() { return {PairErrorKind::ClientAuthNotSubmitted, {}}; }
  static PairError capacity_exceeded(std::string text) { return {PairErrorKind::CapacityExceeded, std::move(text)}; }

  friend bool operator==(const PairError&, const PairError&) = default;
};

// The fixed display text of a kind; empty for CapacityExceeded, whose text
// travels in the error value.
std::string_view fixed_text(PairErrorKind kind);

// The display text of an error: the fixed text of its kind, or the carried
// text of CapacityExceeded unchanged. Safe to show to clients.
std::string to_string(const PairError& error);

// The kind's name as written in code ("NotFound"), for test output and logs.
std::string_view kind_name(PairErrorKind kind);

template <class T>
using PairResult = boost::system::result<T, PairError>;

// Lets PairResult<T>::value() throw; callers check has_value() instead.
[[noreturn]] void throw_exception_from_error(const PairError& error, const boost::source_location& loc);

}  // namespace tarnwick::core
