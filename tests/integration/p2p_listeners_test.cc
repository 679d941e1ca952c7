// The relay node's listeners through the real binary: what a listener that
// cannot be bound or TLS files that cannot be read do to start-up, and
// SIGHUP, which reloads the certificate and never ends the process.
// (Peers on these listeners: tests/interop/test/websocket.test.mjs.)
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// SIGHUP ends a process by default, so surviving it shows that the relay handles the signal even
// with no certificate to reload. The second signal shows that the handler stays in place after its
// first use.
TEST(P2pListeners, SighupWithoutATlsListenerLeavesTheRelayRunning) {
  RelayProcess relay({.args = {"--p2p-port", std::to_string(free_port())}});
  ASSERT_TRUE(relay.wait_for_log("Relay PeerId")) << relay.stdout_text();
  ::kill(relay.pid(), SIGHUP);
  ASSERT_TRUE(relay.wait_for_log("SIGHUP: nothing to reload")) << relay.stdout_text();
  ::kill(relay.pid(), SIGHUP);
  EXPECT_TRUE(relay.running());
  EXPECT_EQ(relay.request("GET", "/health").status, 200);
  // Two matching lines mean that the second signal was handled too, not merely survived.
  EXPECT_EQ(lines_with(relay.stdout_text(), "SIGHUP: nothing to reload").size(), 2u);
}

TEST(P2pListeners, AListenerInUseGivesOneErrorLineAndNoNode) {
  const unsigned short tcp = free_port();
  const unsigned short taken = free_port();
  RelayProcess holder({.args = {"--p2p-listen", fmt::format("/ip4/127.0.0.1/tcp/{}/ws", taken)}});
  // The holder must be listening before the second relay starts, or that relay could win the port.
  ASSERT_TRUE(holder.wait_for_log("libp2p relay listening on")) << holder.stdout_text();
  // Its first address is free and its second is taken, so one failed listener is seen to cost the
  // node both: not even the free address is announced below.
  RelayProcess relay({.args = {"--p2p-listen", fmt::format("/ip4/127.0.0.1/tcp/{}", tcp), "--p2p-listen",
                               fmt::format("/ip4/127.0.0.1/tcp/{}/ws", taken)}});
  const std::string error = fmt::format("libp2p relay failed to listen on /ip4/127.0.0.1/tcp/{}/ws: ", taken);
  ASSERT_TRUE(relay.wait_for_log(error)) << relay.stdout_text();
  EXPECT_EQ(lines_with(relay.stdout_text(), "ERROR").size(), 1u) << relay.stdout_text();
  EXPECT_THAT(relay.stdout_text(), Not(HasSubstr("libp2p relay listening on")));
  EXPECT_EQ(relay.request("GET", "/health").status, 200);
}

TEST(P2pListeners, TlsFilesThatCannotBeReadLeaveTheApiWithoutANode) {
  TempDir dir;
  const std::string garbage = dir.path() + "/garbage.pem";
  // The PEM markers are right but the content does not decode, so the file can be opened and still
  // fails as a certificate. Both cases also pass it as the key; the expected error names the
  // certificate chain.
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  const struct {
    const char* why;
    std::string cert;
    // For the missing file this includes the system's error text; for the other it stops after the
    // colon, which leaves the parser's own wording unchecked.
    std::string reason;
  } cases[] = {
      {"missing", dir.path() + "/none.pem",
       "cannot read the TLS certificate chain '" + dir.path() + "/none.pem': No such file or directory"},
      {"not a certificate", garbage, "cannot read the TLS certificate chain '" + garbage + "': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RelayProcess relay({.args = {"--p2p-listen", fmt::format("/ip4/127.0.0.1/tcp/{}/wss", free_port()),
                                 "--p2p-tls-cert", c.cert, "--p2p-tls-key", garbage}});
    ASSERT_TRUE(relay.wait_for_log("failed to start libp2p relay: ")) << relay.stdout_text();
    const auto errors = lines_with(relay.stdout_text(), "ERROR");
    ASSERT_EQ(errors.size(), 1u) << relay.stdout_text();
    EXPECT_THAT(errors[0], HasSubstr(c.reason));
    const HttpReply health = relay.request("GET", "/health");
    EXPECT_EQ(health.status, 200);
    // A relay without a node leaves p2p_relay out of /health while still answering 200.
    EXPECT_THAT(health.body, Not(HasSubstr("p2p_relay")));
  }
}

}  // namespace
}  // namespace tarnwick::testing
