// JSON request bodies: the content-type check and the contract of body records.
#pragma once

#include <boost/system/result.hpp>
#include <simdjson.h>

#include <string>
#include <string_view>

namespace tarnwick::http {

// Why a body could not become a record. The framework answers Syntax with 400
// "Failed to parse the request body as JSON: {description}" and Data with 422
// "Failed to deserialize the JSON body into the target type: {description}".
struct JsonRejection {
  enum class Kind { Syntax, Data } kind;
  std::string description;  // says what was wrong and where (path, line, column)
};

// A body record type T provides
//   static boost::system::result<T, JsonRejection> from_json(simdjson::padded_string_view body);
// `body` is the whole request body with at least SIMDJSON_PADDING readable bytes after it.
template <class T>
concept JsonBodyRecord = requires(simdjson::padded_string_view body) {
  { T::from_json(body) } -> std::same_as<boost::system::result<T, JsonRejection>>;
};

// True when the content type parses as a media type application/json or
// application/<anything>+json (parameters allowed).
bool is_json_content_type(std::string_view content_type);

// 1-based line and column of `offset` in `text`, for rejection messages.
struct TextPosition {
  std::size_t line;
  std::size_t column;
};
TextPosition position_of(std::string_view text, std::size_t offset);

}  // namespace tarnwick::http
