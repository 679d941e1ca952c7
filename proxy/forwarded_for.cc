/*
 * Walks the list from its right end without joining the fields: values last to first, and each
 * value cut back at its last comma. Every non-empty element met is parsed, then looked up among
 * the trusted ranges, and the first one outside them ends the walk.
 */
#include "proxy/forwarded_for.h"

#include <optional>
#include <string>

namespace tarnwick::proxy {
namespace {

namespace ip = boost::asio::ip;

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::optional<ip::address> bare_address(std::string_view element) {
  // make_address would take an IPv6 scope such as "fe80::1%eth0", so the zone is refused before
  // parsing.
  if (element.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(element), ec);
  if (ec) return std::nullopt;
  return unmapped(address);
}

}  // namespace

ip::address forwarded_client(const ip::address& peer, std::span<const std::string_view> values,
                             const TrustedProxies& trusted) {
  const ip::address connection = unmapped(peer);
  if (!trusted.contains(connection)) return connection;
  std::optional<ip::address> found;
  for (auto value = values.rbegin(); value != values.rend(); ++value) {
    std::string_view rest = *value;
    for (;;) {
      const auto comma = rest.rfind(',');
      const std::string_view element = trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!element.empty()) {
        const auto address = bare_address(element);
        if (!address) return connection;
        found = *address;
        if (!trusted.contains(*address)) return *address;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return found.value_or(connection);
}

}  // namespace tarnwick::proxy
