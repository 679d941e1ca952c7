/*
 * Checks LogFilter alone, without installing a logger: parse turns directive text into a filter,
 * and the tests then ask it about targets and levels or expect the parse to fail.
 */
#include "relay/base/logging.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

TEST(LogFilter, DirectivesDecidePerTarget) {
  const struct {
    const char* directives;
    const char* target;
    LogLevel level;
    bool enabled;
  } cases[] = {
      {"info", "tarnwick_relay", LogLevel::Info, true},
      {"info", "tarnwick_relay", LogLevel::Debug, false},
      {"debug", "anything", LogLevel::Debug, true},
      {"DEBUG", "anything", LogLevel::Debug, true},
      {"warn,tarnwick_relay=debug", "tarnwick_relay", LogLevel::Debug, true},
      {"warn,tarnwick_relay=debug", "other", LogLevel::Info, false},
      {"tarnwick_relay=debug", "other", LogLevel::Error, false},               // no bare level: others are off
      {"tarnwick_relay=trace", "tarnwick_relay::p2p", LogLevel::Trace, true},  // children inherit
      {"tarnwick_relay=trace", "tarnwick_relayx", LogLevel::Error, false},     // not a child
      {"tarnwick_relay=info,tarnwick_relay::p2p=off", "tarnwick_relay::p2p", LogLevel::Error, false},
      {"tarnwick_relay=off", "tarnwick_relay", LogLevel::Error, false},
      {"off", "tarnwick_relay", LogLevel::Error, false},
      {" error , tarnwick_relay = warn ", "tarnwick_relay", LogLevel::Warn, true},
      {"", "tarnwick_relay", LogLevel::Info, true},  // empty means the default
  };
  // Each row parses its own filter and asks one question of it. The ASSERT ends the test on a
  // failed parse, so the filter is not dereferenced without a value.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
    auto filter = LogFilter::parse(c.directives);
    ASSERT_TRUE(filter.has_value()) << filter.error();
    EXPECT_EQ(filter->enabled(c.target, c.level), c.enabled);
  }
}

TEST(LogFilter, UnparsableValuesAreRefused) {
  // In turn: a word that is no level, alone and after a target; an empty target; a space inside a
  // target; and a bad directive after a good one, which refuses the whole value.
  for (const char* bad : {"loud", "tarnwick_relay=loud", "=info", "tarnwick relay=info", "info,verbose"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(LogFilter::parse(bad).has_value());
  }
}

TEST(LogFilter, MostVerboseLevelCoversAllDirectives) {
  // The bare level is Warn and the target's is Debug, so the lower of the two is returned.
  EXPECT_EQ(LogFilter::parse("warn,tarnwick_relay=debug")->most_verbose(), LogLevel::Debug);
  EXPECT_EQ(LogFilter::parse("error")->most_verbose(), LogLevel::Error);
}

}  // namespace
}  // namespace tarnwick::relay
