// UUIDs in text form: parses the hyphenated, simple (32 digits), braced and
// URN forms in either letter case; writes the hyphenated lower-case form.
#pragma once

#include <boost/system/result.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::http {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 36 characters, lower case, e.g. "67e55044-10b1-426f-9247-bb680e5fe0c8".
  std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// On failure the text describes the fault and its position, e.g.
// "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 1".
boost::system::result<Uuid, std::string> parse_uuid(std::string_view original);

}  // namespace tarnwick::http
