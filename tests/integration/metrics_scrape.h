// Reading the relay's /metrics in tests: a strict parser of the Prometheus
// text format's sample lines, and the listener's port from the relay's log.
#pragma once

#include "tests/integration/relay_process.h"

#include <map>
#include <string>

namespace tarnwick::testing {

using Labels = std::map<std::string, std::string>;

struct Scrape {
  // "name{k1=\"v1\",k2=\"v2\"}" (labels sorted by name; "name" alone when
  // none) -> value.
  std::map<std::string, double> values;

  bool has(const std::string& name, const Labels& labels = {}) const;
  // The sample's value; 0 when the series is absent (not yet counted).
  double value(const std::string& name, const Labels& labels = {}) const;
};

std::string series_key(const std::string& name, const Labels& labels);

// Throws std::runtime_error naming the line that is not a comment, a blank
// line or a well-formed sample, or a series given twice.
Scrape parse_scrape(const std::string& text);

// GET /metrics on `port`; throws unless it answers 200 with a parsable body.
Scrape scrape_metrics(unsigned short port);

// The port of "metrics listening on 127.0.0.1:<port>" in the relay's log
// (waits for the line); 0 if it never came.
unsigned short metrics_port_from_log(const RelayProcess& relay);

}  // namespace tarnwick::testing
