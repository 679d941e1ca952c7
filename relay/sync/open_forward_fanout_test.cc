// The fan-out factory: the engine its options name, and a refusal when they
// contradict each other (never a quiet fall back to this process alone).
#include "relay/sync/open_forward_fanout.h"

#include "relay/redis/redis_message_routes.h"
#include "relay/redis/redis_test_harness.h"
#include "relay/sync/local/local_forward_fanout.h"
#include "relay/sync/redis/redis_forward_fanout.h"

#include <gtest/gtest.h>

namespace tarnwick::relay::testing {
namespace {

enum class Opens { Local, Redis, Refused };

TEST(RedisServerOpenForwardFanout, EachCombinationOfClientAndRoutes) {
  Harness harness(test_server());
  RedisMessageRoutes routes;
  const struct {
    const char* name;
    bool client;
    bool routes;
    Opens opens;
  } cases[] = {
      {"neither: this process alone", false, false, Opens::Local},
      {"both: the cluster", true, true, Opens::Redis},
      // A client whose subscriber feeds nothing would reach no other instance.
      {"a client without its routes", true, false, Opens::Refused},
      // Routes nothing feeds: a Redis that was meant but not started.
      {"routes without a client", false, true, Opens::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_forward_fanout(
        HubOptions{.redis = c.client ? harness.shared() : nullptr, .redis_messages = c.routes ? &routes : nullptr});
    switch (c.opens) {
      case Opens::Local:
        ASSERT_TRUE(opened);
        EXPECT_NE(dynamic_cast<LocalForwardFanout*>(opened->get()), nullptr);
        break;
      case Opens::Redis:
        ASSERT_TRUE(opened);
        EXPECT_NE(dynamic_cast<RedisForwardFanout*>(opened->get()), nullptr);
        break;
      case Opens::Refused:
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, RelayErrorKind::Internal);
        EXPECT_FALSE(opened.error().text.empty());
        break;
    }
  }
}

}  // namespace
}  // namespace tarnwick::relay::testing
