// The UUID parser and writer (http/uuid.h).
//
// Input: the text; its first 16 bytes (zero-filled) are also a UUID to write.
//
// What must hold: an accepted text holds the 32 hex digits of the UUID it
// yields, in any case, in one of the four forms (hyphens exactly at 8-4-4-4-12,
// no hyphens, braced, "urn:uuid:" in any case); the written form is 36
// lower-case characters that parse back to the same UUID; every form of
// every UUID parses; a refusal that names a character names one of the text.
#include "fuzz/fuzz_check.h"
#include "http/uuid.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

using tarnwick::http::parse_uuid;
using tarnwick::http::Uuid;

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string digits(const Uuid& u) {
  std::string s = u.to_string();
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

// The part of an accepted text inside its prefix or braces.
std::string_view core(std::string_view text) {
  if (lower(text.substr(0, 9)) == "urn:uuid:") return text.substr(9);
  if (text.starts_with('{')) {
    FUZZ_CHECK(text.size() >= 2 && text.ends_with('}'));
    return text.substr(1, text.size() - 2);
  }
  return text;
}

void check_written(const Uuid& u) {
  const std::string s = u.to_string();
  FUZZ_CHECK(s.size() == 36);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      FUZZ_CHECK(s[i] == '-');
    } else {
      FUZZ_CHECK(is_hex(s[i]) && s[i] == std::tolower(static_cast<unsigned char>(s[i])));
    }
  }
  const auto back = parse_uuid(s);
  FUZZ_CHECK(back && *back == u);
}

void check_parse(std::string_view text) {
  const auto parsed = parse_uuid(text);
  if (!parsed) {
    const std::string& e = parsed.error();
    FUZZ_CHECK(!e.empty());
    // "found `X` at N": X is what the text holds at the 1-based position N.
    const auto found = e.find("found `");
    if (found != std::string::npos && e.starts_with("invalid character: expected an optional")) {
      const auto close = e.find("` at ", found + 7);
      FUZZ_CHECK(close != std::string::npos);
      const std::string shown = e.substr(found + 7, close - found - 7);
      const std::size_t at = std::stoul(e.substr(close + 5));
      FUZZ_CHECK(at >= 1 && at <= text.size() && text.substr(at - 1).starts_with(shown) && !shown.empty());
    }
    return;
  }
  check_written(*parsed);
  const std::string_view c = core(text);
  if (c.size() == 36) {
    for (std::size_t i = 0; i < c.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      FUZZ_CHECK(hyphen ? c[i] == '-' : is_hex(c[i]));
    }
  } else {
    FUZZ_CHECK(c.size() == 32 && std::all_of(c.begin(), c.end(), is_hex));
  }
  std::string hex(c);
  hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
  FUZZ_CHECK(lower(hex) == digits(*parsed));
}

void check_forms(const Uuid& u) {
  check_written(u);
  const std::string hyphenated = u.to_string();
  const std::string simple = digits(u);
  for (const std::string& form : {hyphenated, simple, upper(hyphenated), "{" + hyphenated + "}",
                                  "urn:uuid:" + hyphenated, "URN:UUID:" + upper(simple), "{" + upper(simple) + "}"}) {
    const auto parsed = parse_uuid(form);
    FUZZ_CHECK(parsed && *parsed == u);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_parse(text);
  Uuid u;
  std::copy_n(data, std::min<std::size_t>(size, 16), u.bytes.begin());
  check_forms(u);
  return 0;
}
