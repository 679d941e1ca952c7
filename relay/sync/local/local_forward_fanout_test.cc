// This process's fan-out against the contract of every fan-out engine.
#include "relay/sync/local/local_forward_fanout.h"

#include "relay/sync/forward_fanout_contract.h"

namespace tarnwick::relay::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Local, ForwardFanoutContract,
                         ::testing::Values(FanoutFactory{
                             "local",
                             [](boost::asio::any_io_executor) -> std::shared_ptr<ForwardFanout> {
                               return std::make_shared<LocalForwardFanout>();
                             }}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tarnwick::relay::testing
