// The router's path match (http::Router::match) over the relay's route table,
// fed any method and request target.
//
// Input: a method byte, then the target.
//
// What must hold: a match gives a handler or a refusal, never both; a handler
// is the one registered for the method (GET for HEAD) and the path's shape,
// with each UUID parameter parsed from its percent-decoded segment, and the
// canonical path it spells matches the same way, in origin and absolute form;
// an absolute-form target routes as its origin form; the query never changes
// the outcome; 404 does not depend on the method; a 405 lists the methods
// that do route there (HEAD beside GET) and a 400 names a parameter.
#include "fuzz/fuzz_check.h"
#include "http/router.h"

#include <array>
#include <string>
#include <string_view>

using namespace tarnwick::http;
using bhttp::verb;

namespace {

// The relay's routes, as relay/server/routes.cc registers them.
struct RouteSpec {
  verb method;
  std::string_view pattern;
};
constexpr std::array<RouteSpec, 11> ROUTES = {{
    {verb::get, "/health"},
    {verb::post, "/vault/{vault_id}/register"},
    {verb::post, "/vault/{vault_id}/ops"},
    {verb::get, "/vault/{vault_id}/ops"},
    {verb::post, "/pair/sessions"},
    {verb::get, "/pair/sessions/{session_id}/join"},
    {verb::post, "/pair/sessions/{session_id}/client-auth"},
    {verb::get, "/pair/sessions/{session_id}/client-auth"},
    {verb::post, "/pair/sessions/{session_id}/confirm"},
    {verb::post, "/pair/sessions/{session_id}/bundle"},
    {verb::get, "/pair/sessions/{session_id}/bundle"},
}};

constexpr std::array<verb, 9> METHODS = {verb::get,     verb::head,  verb::post,  verb::put,    verb::delete_,
                                         verb::options, verb::patch, verb::trace, verb::connect};

// A handler that only says which route it is; never run.
struct Tag {
  std::size_t route;
  asio::awaitable<Response> operator()(RequestContext&) const { return {}; }
};

const Router& router() {
  static const Router r = [] {
    Router out;
    for (std::size_t i = 0; i < ROUTES.size(); ++i) out.add(ROUTES[i].method, ROUTES[i].pattern, Tag{i});
    return out;
  }();
  return r;
}

std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

bool is_parameter(std::string_view s) { return s.starts_with('{'); }

struct Outcome {
  std::optional<std::size_t> route;
  std::vector<std::pair<std::string, Uuid>> params;
  unsigned status = 0;
  std::string allow;
  std::string body;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome match(verb method, std::string_view target) {
  const Router::Match m = router().match(method, target);
  FUZZ_CHECK((m.handler != nullptr) != m.refusal.has_value());
  Outcome o;
  if (m.handler) {
    const Tag* tag = m.handler->target<Tag>();
    FUZZ_CHECK(tag != nullptr);
    o.route = tag->route;
    o.params = m.path_params;
  } else {
    FUZZ_CHECK(m.path_params.empty());
    o.status = m.refusal->result_int();
    o.allow = std::string(m.refusal->base()[bhttp::field::allow]);
    o.body = m.refusal->body();
  }
  return o;
}

void check_handler(verb method, std::string_view path, const Outcome& o) {
  const RouteSpec& spec = ROUTES[*o.route];
  FUZZ_CHECK(spec.method == method || (method == verb::head && spec.method == verb::get));
  const auto pattern = segments(spec.pattern);
  const auto got = segments(path);
  FUZZ_CHECK(pattern.size() == got.size());
  std::size_t p = 0;
  std::string canonical;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    canonical += '/';
    if (!is_parameter(pattern[i])) {
      FUZZ_CHECK(pattern[i] == got[i]);
      canonical += pattern[i];
      continue;
    }
    FUZZ_CHECK(p < o.params.size());
    const auto& [name, value] = o.params[p++];
    FUZZ_CHECK("{" + name + "}" == pattern[i]);
    const auto parsed = parse_uuid(percent_decode(got[i], PlusSign::Literal));
    FUZZ_CHECK(parsed && *parsed == value);
    canonical += value.to_string();
  }
  FUZZ_CHECK(p == o.params.size());
  FUZZ_CHECK(match(method, canonical) == o);
  FUZZ_CHECK(match(method, "http://relay.example:3030" + canonical) == o);
}

void check_refusal(verb method, std::string_view target, const Outcome& o) {
  switch (o.status) {
    case 404:
      for (verb other : METHODS) FUZZ_CHECK(match(other, target).status == 404);
      break;
    case 405: {
      FUZZ_CHECK(!o.allow.empty());
      bool get = false, head = false;
      std::string_view allow = o.allow;
      for (;;) {
        const auto comma = allow.find(',');
        const std::string_view name = allow.substr(0, comma);
        const verb listed = bhttp::string_to_verb(name);
        FUZZ_CHECK(listed != verb::unknown && listed != method);
        get |= listed == verb::get;
        head |= listed == verb::head;
        const Outcome other = match(listed, target);
        FUZZ_CHECK(other.route.has_value() || other.status == 400);
        if (comma == std::string_view::npos) break;
        allow.remove_prefix(comma + 1);
      }
      FUZZ_CHECK(get == head);
      break;
    }
    case 400:
      FUZZ_CHECK(o.body.starts_with("Invalid URL: Cannot parse `") &&
                 (o.body.find("session_id") != std::string::npos || o.body.find("vault_id") != std::string::npos));
      break;
    default: FUZZ_CHECK(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const verb method = METHODS[data[0] % METHODS.size()];
  const std::string_view target(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome o = match(method, target);
  const std::string_view origin = origin_form(target);
  FUZZ_CHECK(match(method, origin) == o);
  const std::string_view path = origin.substr(0, origin.find('?'));
  if (target.find('?') == std::string_view::npos) {
    FUZZ_CHECK(match(method, std::string(target) + "?a=%FF&since={}") == o);
  }
  FUZZ_CHECK(match(method, path) == o);
  if (o.route) {
    check_handler(method, path, o);
  } else {
    check_refusal(method, target, o);
  }
  return 0;
}
