/*
 * Maps pairing error kinds to client-facing texts and to their code names. The text follows from
 * the kind alone except for CapacityExceeded, which carries its own. to_string joins these two
 * sources, and the exception hook builds on to_string.
 */
#include "core/pair/pair_error.h"

#include <stdexcept>

namespace tarnwick::core {

// The views point to string literals, so they stay valid for the whole run.
std::string_view fixed_text(PairErrorKind kind) {
  switch (kind) {
    case PairErrorKind::NotFound: return "pair session not found or expired";
    case PairErrorKind::Expired: return "pair session expired";
    case PairErrorKind::AlreadyConsumed: return "pair session already consumed";
    case PairErrorKind::Rejected: return "pair session rejected";
    case PairErrorKind::Unauthorized: return "unauthorized";
    case PairErrorKind::ClientAuthAlreadySubmitted:
      return "pair client auth already submitted; create a new session to retry join";
    case PairErrorKind::BundleAlreadyUploaded: return "pair bundle already uploaded";
    case PairErrorKind::ConfirmationPending: return "pair SAS confirmation pending";
    case PairErrorKind::ClientAuthNotSubmitted: return "pair client auth not submitted";
    case PairErrorKind::CapacityExceeded: return {};
  }
  return {};
}

// CapacityExceeded is tested first because fixed_text has nothing for it. Text carried by another
// kind is ignored.
std::string to_string(const PairError& error) {
  if (error.kind == PairErrorKind::CapacityExceeded) return error.text;
  return std::string(fixed_text(error.kind));
}

std::string_view kind_name(PairErrorKind kind) {
  switch (kind) {
    case PairErrorKind::NotFound: return "NotFound";
    case PairErrorKind::Expired: return "Expired";
    case PairErrorKind::AlreadyConsumed: return "AlreadyConsumed";
    case PairErrorKind::Rejected: return "Rejected";
    case PairErrorKind::Unauthorized: return "Unauthorized";
    case PairErrorKind::ClientAuthAlreadySubmitted: return "ClientAuthAlreadySubmitted";
    case PairErrorKind::BundleAlreadyUploaded: return "BundleAlreadyUploaded";
    case PairErrorKind::ConfirmationPending: return "ConfirmationPending";
    case PairErrorKind::ClientAuthNotSubmitted: return "ClientAuthNotSubmitted";
    case PairErrorKind::CapacityExceeded: return "CapacityExceeded";
  }
  // Unlike fixed_text, this never yields an empty view, so a log line still shows something.
  return "Unknown";
}

// Called by PairResult's value(); the location is not used, so the exception carries only the
// display text.
void throw_exception_from_error(const PairError& error, const boost::source_location&) {
  throw std::runtime_error(to_string(error));
}

}  // namespace tarnwick::core
