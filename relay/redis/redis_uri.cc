#include "relay/redis/redis_uri.h"

#include "http/query.h"

#include <fmt/format.h>

#include <charconv>

namespace tarnwick::relay {
namespace {

using UriResult = boost::system::result<RedisUri, std::string>;

// RedisUri is an aggregate, so a bare string would also convert to it.
UriResult refuse(std::string text) { return {boost::system::in_place_error, std::move(text)}; }

// Digits only, no sign or blanks, within [low, high].
bool parse_number(std::string_view text, unsigned low, unsigned high, unsigned& out) {
  // Five digits reach at most 99999, so from_chars cannot overflow and its result needs no check.
  // Longer text is refused even when it only has leading zeros, such as "000080".
  if (text.empty() || text.size() > 5) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value < low || value > high) return false;
  // Written only on success, so after a refusal the caller's value is unchanged.
  out = value;
  return true;
}

}  // namespace

// A password alone gives ":***@", a user with a password "***:***@".
std::string RedisUri::redacted() const {
  std::string credentials;
  if (!user.empty() || !password.empty()) {
    credentials = fmt::format("{}{}@", user.empty() ? "" : "***", password.empty() ? "" : ":***");
  }
  // The parser strips the brackets and allows ':' only in a bracketed host, so a colon here means
  // IPv6. Without the brackets put back, the port would run into the address.
  const bool ipv6 = host.find(':') != std::string::npos;
  return fmt::format("redis://{}{}{}{}:{}/{}", credentials, ipv6 ? "[" : "", host, ipv6 ? "]" : "", port, db);
}

boost::system::result<RedisUri, std::string> parse_redis_uri(std::string_view text) {
  constexpr std::string_view SCHEME = "redis://";
  if (text.starts_with("rediss://")) return refuse("TLS (rediss://) is not supported for Redis");
  if (!text.starts_with(SCHEME)) return refuse("the Redis URI must start with redis://");
  std::string_view rest = text.substr(SCHEME.size());
  // This searches the credentials too, so a '?' or '#' in a password has to be written as %3F or
  // %23.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return refuse("the Redis URI takes no query or fragment");
  }

  RedisUri uri;
  // The first '/' ends the authority, so one in a password must be written as %2F.
  const std::size_t path = rest.find('/');
  std::string_view authority = rest.substr(0, path);
  if (path != std::string_view::npos) {
    const std::string_view db = rest.substr(path + 1);
    // "redis://host/" is database 0, as "redis://host" is.
    if (!db.empty() && !parse_number(db, 0, REDIS_MAX_DB, uri.db)) {
      return refuse(fmt::format("invalid database in the Redis URI (0 to {})", REDIS_MAX_DB));
    }
  }

  // The password may hold '@': the host starts after the last one.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first ':' separates user from password, so a later one belongs to the password. Decoding
    // comes after both splits, so an encoded %40 or %3A is never taken for a separator.
    const std::size_t colon = credentials.find(':');
    uri.user = http::percent_decode(credentials.substr(0, colon), http::PlusSign::Literal);
    if (colon != std::string_view::npos) {
      uri.password = http::percent_decode(credentials.substr(colon + 1), http::PlusSign::Literal);
    }
    // An empty password would later mean no AUTH at all, so "user@" and "user:@" are both refused.
    if (uri.password.empty()) return refuse("the Redis URI has credentials without a password");
  }

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("unclosed '[' in the Redis URI's host");
    // For "[::1]:6390" close is 4, which gives the host "::1" and leaves ":6390" for the port.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return refuse("unexpected text after the Redis URI's host");
    if (!after.empty()) port = after.substr(1);
    // A lone ':' would leave port empty, which further down means that none was given and the
    // default applies.
    if (after == ":") return refuse("invalid port in the Redis URI (1 to 65535)");
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return refuse("invalid port in the Redis URI (1 to 65535)");
    }
  }
  if (host.empty()) return refuse("the Redis URI has no host");
  const bool bracketed = authority.starts_with('[');
  for (char c : host) {
    const bool name_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
    if (!(name_char || (bracketed && c == ':'))) return refuse("invalid host in the Redis URI");
  }
  uri.host = std::string(host);
  if (!port.empty()) {
    unsigned value = 0;
    if (!parse_number(port, 1, 65535, value)) return refuse("invalid port in the Redis URI (1 to 65535)");
    // The range check above keeps the value within 16 bits, so the cast loses nothing.
    uri.port = static_cast<std::uint16_t>(value);
  }
  return uri;
}

}  // namespace tarnwick::relay
