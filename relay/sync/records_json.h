// Reading the sync records from JSON: the push body (PushOpsRequest::from_json),
// the pull query (PullOpsQuery::from_query) and the since maps of a pull.
//
// Input rules shared by every record: object form with keys in any order
// (unknown keys ignored, a known key twice refused, null never allowed), or
// array form with the field values in table order (trailing optional fields
// may be left off); integers are u64 with no sign, fraction, exponent or
// quotes; payloads are arrays of 0..255 or strings taken as their UTF-8 bytes.
// The first fault met in reading order is reported, with its path, line and
// column; faults of the JSON grammar are JsonRejection::Kind::Syntax, faults
// of shape, type or value Kind::Data.
#pragma once

#include "http/json_body.h"
#include "relay/base/records.h"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace tarnwick::relay {

// Decodes the JSON text of a `since` / `checkpoint_since` query parameter: an
// object mapping device id to u64, a repeated id keeping its later value. The
// error is the decoder's message, e.g. "EOF while parsing a value at line 1
// column 0", which the pull handler wraps as "invalid 'since': {}".
boost::system::result<SeqMap, std::string> parse_since_map(std::string_view text);

}  // namespace tarnwick::relay
