// The server behind trusted proxies: the PROXY protocol header and
// X-Forwarded-For, read from trusted peers only, and the connection limits
// under the client a header names.
#include "http/server.h"

#include "http/serving_test_fixture.h"
#include "proxy/proxy_header.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tarnwick::http {
namespace {

using boost::asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

const char* const PROXY = "127.0.0.2";   // trusted
const char* const DIRECT = "127.0.0.3";  // not trusted

std::atomic<int> holding{0};

asio::awaitable<Response> whoami(RequestContext& ctx) {
  co_return text_response(bhttp::status::ok, ctx.client_address().to_string());
}

// Busy until the client goes.
asio::awaitable<Response> hold(RequestContext& ctx) {
  ++holding;
  co_await ctx.wait_disconnected();
  --holding;
  co_return empty_response(bhttp::status::ok);
}

// Any JSON body: what matters is who holds it while it is read.
struct AnyBody {
  static boost::system::result<AnyBody, JsonRejection> from_json(simdjson::padded_string_view) { return AnyBody{}; }
};

asio::awaitable<Response> take_body(RequestContext& ctx) {
  auto body = co_await ctx.json<AnyBody>();
  if (!body) co_return std::move(body.error());
  co_return empty_response(bhttp::status::ok);
}

// A PROXY protocol v2 header naming `client`:4242 (none: LOCAL).
Bytes proxy_header(std::optional<std::string> client) {
  if (!client) return proxy::encode_proxy_header(std::nullopt);
  const auto local = boost::asio::ip::make_address("127.0.0.1");
  return proxy::encode_proxy_header(
      proxy::ProxiedAddresses{{boost::asio::ip::make_address(*client), 4242}, {local, 3030}});
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ServerProxyTest : public ServingTest {
 protected:
  void start(ServeOptions options) {
    auto router = std::make_shared<Router>();
    router->add(bhttp::verb::get, "/whoami", whoami);
    router->add(bhttp::verb::get, "/hold", hold);
    router->add(bhttp::verb::post, "/body", take_body);
    options.trusted_proxies = std::make_shared<const proxy::TrustedProxies>(
        std::vector{*proxy::parse_address_range(PROXY)});
    options.on_refused = [this](const asio::ip::address& from, ConnectionTable::Refusal) {
      std::lock_guard lock(mutex_);
      refused_.push_back(from.to_string());
    };
    serve_router(std::move(router), std::move(options));
  }

  // Sends `sent` and reads one answer: its status and body, or 0 when the
  // connection closed without one.
  std::pair<unsigned, std::string> exchange(tcp::socket& s, const Bytes& sent) {
    beast::error_code ec;
    boost::asio::write(s, boost::asio::buffer(sent), ec);
    bhttp::response_parser<bhttp::string_body> parser;
    beast::flat_buffer buffer;
    bhttp::read(s, buffer, parser, ec);
    if (ec) return {0, ""};
    return {parser.get().result_int(), parser.get().body()};
  }

  std::vector<std::string> refused() {
    std::lock_guard lock(mutex_);
    return refused_;
  }

  std::mutex mutex_;
  std::vector<std::string> refused_;
};

std::string get(const std::string& forwarded_for = {}) {
  std::string req = "GET /whoami HTTP/1.1\r\nHost: x\r\n";
  if (!forwarded_for.empty()) req += "X-Forwarded-For: " + forwarded_for + "\r\n";
  return req + "\r\n";
}

TEST_F(ServerProxyTest, TheClientIsTheOneATrustedProxyNames) {
  start({});
  Bytes version_3 = proxy_header("203.0.113.7");
  version_3[12] = 0x31;
  const struct {
    const char* name;
    const char* from;
    Bytes sent;
    unsigned status;
    std::string body;
  } cases[] = {
      {"PROXY header", PROXY, cat(proxy_header("203.0.113.7"), bytes(get())), 200, "203.0.113.7"},
      {"X-Forwarded-For", PROXY, bytes(get("198.51.100.1, 203.0.113.8")), 200, "203.0.113.8"},
      {"neither: the proxy", PROXY, bytes(get()), 200, PROXY},
      {"LOCAL: the proxy", PROXY, cat(proxy_header(std::nullopt), bytes(get())), 200, PROXY},
      // The header's client is not a proxy: its X-Forwarded-For is its own word.
      {"PROXY header and X-Forwarded-For", PROXY, cat(proxy_header("203.0.113.7"), bytes(get("198.51.100.1"))), 200,
       "203.0.113.7"},
      // The header names a trusted proxy further back, which forwarded for another.
      {"PROXY header naming a proxy", PROXY, cat(proxy_header(PROXY), bytes(get("198.51.100.4"))), 200, "198.51.100.4"},
      {"malformed X-Forwarded-For: the proxy", PROXY, bytes(get("203.0.113.8:80")), 200, PROXY},
      {"a refused header", PROXY, cat(version_3, bytes(get())), 400, ""},
      {"version 1 text", PROXY, bytes("PROXY TCP4 203.0.113.7 127.0.0.1 4242 3030\r\n" + get()), 400, ""},
      // From another peer neither is read.
      {"untrusted X-Forwarded-For", DIRECT, bytes(get("203.0.113.9")), 200, DIRECT},
      {"untrusted PROXY header", DIRECT, cat(proxy_header("203.0.113.7"), bytes(get())), 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect(c.from);
    const auto [status, body] = exchange(s, c.sent);
    EXPECT_EQ(status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body, c.body);
    }
  }
}

// Each request of a proxy's connection is its own client's: a balancer's
// pooled connection carries many.
TEST_F(ServerProxyTest, EachRequestOnAProxysConnectionHasItsOwnClient) {
  start({});
  auto s = connect(PROXY);
  EXPECT_EQ(exchange(s, bytes(get("203.0.113.1"))).second, "203.0.113.1");
  EXPECT_EQ(exchange(s, bytes(get("203.0.113.2"))).second, "203.0.113.2");
  EXPECT_EQ(exchange(s, bytes(get())).second, PROXY);
}

TEST_F(ServerProxyTest, ConnectionsAreLimitedPerClientThePROXYHeaderNames) {
  ServeOptions options;
  options.connections = ConnectionLimits{.max_connections = 16, .max_per_address = 1};
  start(std::move(options));
  const Bytes hold_request = bytes("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = connect(PROXY);
  boost::asio::write(first, boost::asio::buffer(cat(proxy_header("203.0.113.7"), hold_request)));
  for (int i = 0; i < 500 && holding.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(holding.load(), 1);

  // The client's one connection is busy: a second from it is refused.
  auto second = connect(PROXY);
  EXPECT_EQ(exchange(second, cat(proxy_header("203.0.113.7"), bytes(get()))).first, 503);
  EXPECT_EQ(refused(), std::vector<std::string>{"203.0.113.7"});
  // Another client behind the same proxy, and the proxy's own connections,
  // however many: not at any limit.
  auto other = connect(PROXY);
  EXPECT_EQ(exchange(other, cat(proxy_header("203.0.113.8"), bytes(get()))).second, "203.0.113.8");
  auto own = connect(PROXY);
  auto own_too = connect(PROXY);
  EXPECT_EQ(exchange(own, bytes(get())).second, PROXY);
  EXPECT_EQ(exchange(own_too, bytes(get())).second, PROXY);
  // A direct client keeps its limit of one.
  auto direct = connect(DIRECT);
  boost::asio::write(direct, boost::asio::buffer(hold_request));
  for (int i = 0; i < 500 && holding.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(holding.load(), 2);
  auto direct_again = connect(DIRECT);
  EXPECT_EQ(exchange(direct_again, bytes(get())).first, 503);
  first.close();
  direct.close();
}

// A body being read is charged to its request's client in the ledger's
// shares: the one the proxy names, or the peer itself when not trusted.
TEST_F(ServerProxyTest, BodiesAreChargedToTheClientATrustedProxyNames) {
  ServeOptions options;
  options.memory = std::make_shared<MemoryBudget>(64 << 20);
  auto ledger = std::make_shared<BodyLedger>(options.memory, BodyLedgerOptions{});
  options.bodies = ledger;
  start(std::move(options));
  const auto half_a_body = [](const std::string& forwarded_for) {
    std::string req = "POST /body HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n";
    if (!forwarded_for.empty()) req += "X-Forwarded-For: " + forwarded_for + "\r\n";
    return req + "\r\n" + std::string(50000, ' ');
  };
  const auto address = [](const char* a) { return boost::asio::ip::make_address(a); };
  // The body arrives in reads of its own: wait for all that was sent.
  const auto held_soon = [&](const char* a) {
    for (int i = 0; i < 500 && ledger->held_by(address(a)) < 50000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ledger->held_by(address(a));
  };
  auto forwarded = connect(PROXY);
  boost::asio::write(forwarded, boost::asio::buffer(half_a_body("203.0.113.7")));
  auto proxied = connect(PROXY);
  boost::asio::write(proxied, boost::asio::buffer(cat(proxy_header("203.0.113.9"), bytes(half_a_body("")))));
  auto forged = connect(DIRECT);
  boost::asio::write(forged, boost::asio::buffer(half_a_body("203.0.113.8")));
  EXPECT_GE(held_soon("203.0.113.7"), 50000u);
  EXPECT_GE(held_soon("203.0.113.9"), 50000u);
  EXPECT_GE(held_soon(DIRECT), 50000u);
  EXPECT_EQ(ledger->held_by(address(PROXY)), 0u);
  EXPECT_EQ(ledger->held_by(address("203.0.113.8")), 0u);
}

// The header and the first request share the first request's time: a proxy
// that sends its header late does not get the time again for the request.
TEST_F(ServerProxyTest, TheHeaderCountsInsideTheFirstRequestsTimeout) {
  ServeOptions options;
  options.header_timeout = std::chrono::seconds(2);
  start(std::move(options));
  auto s = connect(PROXY);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  boost::asio::write(s, boost::asio::buffer(proxy_header("203.0.113.7")));
  // 2.5 s after the connection, 1.5 s after the header.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(exchange(s, bytes(get())).first, 0u) << "closed at the first request's deadline";
}

}  // namespace
}  // namespace tarnwick::http
