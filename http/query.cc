/*
 * Turns a raw query string into ordered, decoded pairs and reports listed values that are not
 * UTF-8. Splitting comes before decoding, so an escaped %26 or %3D lands inside a name or value
 * instead of dividing it.
 */
#include "http/query.h"

#include "http/hex.h"
#include "http/utf8.h"

#include <fmt/format.h>

namespace tarnwick::http {
std::string percent_decode(std::string_view in, PlusSign plus) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+' && plus == PlusSign::Space) {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) << 4 | hex_value(in[i + 2]));
      // With the loop's own step this passes the whole escape, and the decoded byte is not read
      // again: "%2541" becomes "%41".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryPairs decode_query(std::string_view raw) {
  QueryPairs pairs;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would repeat the last part
    // forever.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string name = percent_decode(part.substr(0, eq), PlusSign::Space);
    std::string value = eq == std::string_view::npos ? std::string()
                                                     : percent_decode(part.substr(eq + 1), PlusSign::Space);
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

std::optional<std::string> check_utf8(const QueryPairs& pairs, std::initializer_list<std::string_view> listed) {
  for (const auto& [name, value] : pairs) {
    if (is_utf8(value)) continue;
    for (std::string_view wanted : listed) {
      if (name == wanted) return fmt::format("invalid UTF-8 in query parameter `{}`", name);
    }
  }
  return std::nullopt;
}

}  // namespace tarnwick::http
