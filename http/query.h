// Query strings: percent-decoding ("+" is a space) into ordered name/value pairs.
#pragma once

#include <boost/system/result.hpp>

#include <initializer_list>
#include <optional>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::http {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Splits on "&", then each part on the first "="; a part without "=" has an
// empty value; empty parts are skipped. Malformed escapes ("%zz", "%4") stay
// as they are, like form decoders do. Names and values may be any bytes: a
// record checks the parameters it reads with check_utf8, so a parameter it
// does not list is ignored whatever it holds.
QueryPairs decode_query(std::string_view raw);

// "invalid UTF-8 in query parameter `{name}`" for the first pair, in query
// order, whose name is one of `listed` and whose value is not UTF-8.
std::optional<std::string> check_utf8(const QueryPairs& pairs, std::initializer_list<std::string_view> listed);

// How percent-decoding reads '+': a space in query strings (form encoding),
// itself in path segments.
enum class PlusSign { Literal, Space };

// Decodes %XX escapes (hex digits of either case); malformed ones ("%zz",
// "%4") stay as they are. The result may be any bytes, UTF-8 or not.
std::string percent_decode(std::string_view in, PlusSign plus);

// A query record type T provides
//   static boost::system::result<T, std::string> from_query(const QueryPairs& pairs);
// whose error text the framework answers as 400 "Failed to deserialize query string: {text}".
template <class T>
concept QueryRecord = requires(const QueryPairs& pairs) {
  { T::from_query(pairs) } -> std::same_as<boost::system::result<T, std::string>>;
};

}  // namespace tarnwick::http
