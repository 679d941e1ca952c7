/*
 * Turns the text of a metrics page into a map from series key to value, and looks values up in
 * that map. scrape_metrics fetches the page and hands its body to parse_scrape, which walks a
 * sample line with one index and throws at the first line it can't read. The parser and the
 * lookups build their keys through series_key, so the order of labels in the text or in a test
 * makes no difference. metrics_port_from_log finds the port a scrape needs.
 */
#include "tests/integration/metrics_scrape.h"

#include "tests/integration/exchange_record.h"

#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace tarnwick::testing {

// Labels come out in the map's order, so b="2",a="1" and a="1",b="2" both give name{a="1",b="2"}.
// Values go in decoded, without being escaped again.
std::string series_key(const std::string& name, const Labels& labels) {
  if (labels.empty()) return name;
  std::string key = name + "{";
  bool first = true;
  for (const auto& [k, v] : labels) {
    if (!first) key += ",";
    first = false;
    key += k + "=\"" + v + "\"";
  }
  return key + "}";
}

bool Scrape::has(const std::string& name, const Labels& labels) const {
  return values.contains(series_key(name, labels));
}

double Scrape::value(const std::string& name, const Labels& labels) const {
  auto it = values.find(series_key(name, labels));
  return it == values.end() ? 0 : it->second;
}

namespace {

[[noreturn]] void fail(const std::string& line, const std::string& why) {
  throw std::runtime_error("metrics line '" + line + "': " + why);
}

bool name_char(char c, bool first) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (!first && c >= '0' && c <= '9');
}

}  // namespace

Scrape parse_scrape(const std::string& text) {
  Scrape scrape;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t i = 0;
    while (i < line.size() && name_char(line[i], i == 0)) ++i;
    if (i == 0) fail(line, "no metric name");
    const std::string name = line.substr(0, i);
    Labels labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        const std::size_t start = i;
        while (i < line.size() && name_char(line[i], i == start)) ++i;
        // The bound on i + 1 comes first so that line[i + 1] is not read past the end.
        if (i == start || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') fail(line, "bad label");
        const std::string label = line.substr(start, i - start);
        i += 2;
        std::string value;
        while (i < line.size() && line[i] != '"') {
          if (line[i] == '\\') {
            if (++i >= line.size()) fail(line, "bad escape");
            value += line[i] == 'n' ? '\n' : line[i];
          } else {
            value += line[i];
          }
          ++i;
        }
        if (i >= line.size()) fail(line, "unterminated label value");
        ++i;
        if (!labels.emplace(label, value).second) fail(line, "label given twice");
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (i >= line.size()) fail(line, "unterminated labels");
      ++i;
    }
    if (i >= line.size() || line[i] != ' ') fail(line, "no value");
    const std::string rest = line.substr(i + 1);
    char* end = nullptr;
    const double value = std::strtod(rest.c_str(), &end);
    // strtod leaves end at the start when it converted nothing. A space may follow the number,
    // which lets "x 1 1700000000" through with value 1 and the trailing timestamp ignored.
    if (end == rest.c_str() || (*end != '\0' && *end != ' ')) fail(line, "bad value");
    // Duplicates are found on the built key, so the same labels in another order count as the same
    // series.
    if (!scrape.values.emplace(series_key(name, labels), value).second) fail(line, "series given twice");
  }
  return scrape;
}

Scrape scrape_metrics(unsigned short port) {
  auto reply = http_request(port, "GET", "/metrics");
  if (reply.status != 200) throw std::runtime_error("GET /metrics answered " + std::to_string(reply.status));
  return parse_scrape(reply.body);
}

unsigned short metrics_port_from_log(const RelayProcess& relay) {
  if (!relay.wait_for_log("metrics listening on ")) return 0;
  std::smatch match;
  const std::string log = relay.stdout_text();
  if (!std::regex_search(log, match, std::regex(R"(metrics listening on 127\.0\.0\.1:([0-9]+))"))) return 0;
  const auto port = static_cast<unsigned short>(std::stoi(match[1].str()));
  not_the_api(port);
  return port;
}

}  // namespace tarnwick::testing
