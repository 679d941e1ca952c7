// This process's budgets against the contract of every rate limiter engine.
#include "relay/limits/local/local_rate_limiter.h"

#include "relay/limits/rate_limiter_contract.h"

namespace tarnwick::relay::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Local, RateLimiterContract,
                         ::testing::Values(LimiterFactory{"local",
                                                          [](const RateLimits& limits, boost::asio::any_io_executor)
                                                              -> std::shared_ptr<RateLimiter> {
                                                            return std::make_shared<LocalRateLimiter>(limits);
                                                          }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::relay::testing
