#include "http/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tarnwick::http {
namespace {

using boost::asio::ip::tcp;

// A body record of the test's own: {"n": unsigned}.
struct Counter {
  std::uint64_t n = 0;
  static boost::system::result<Counter, JsonRejection> from_json(simdjson::padded_string_view body) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    if (auto err = parser.parse(body.data(), body.size(), false).get(doc)) {
      return JsonRejection{JsonRejection::Kind::Syntax, simdjson::error_message(err)};
    }
    std::uint64_t n;
    if (doc["n"].get(n)) return JsonRejection{JsonRejection::Kind::Data, "missing field `n`"};
    return Counter{n};
  }
};

// A query record of the test's own: ?limit=<digits>.
struct Search {
  std::uint64_t limit = 0;
  static boost::system::result<Search, std::string> from_query(const QueryPairs& pairs) {
    Search s;
    for (const auto& [k, v] : pairs) {
      if (k != "limit") continue;
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return std::string("invalid digit found in string");
      s.limit = std::stoull(v);
    }
    return s;
  }
};

asio::awaitable<Response> get_thing(RequestContext& ctx) {
  co_return text_response(bhttp::status::ok, ctx.path_uuid("id").to_string());
}

asio::awaitable<Response> post_thing(RequestContext& ctx) {
  auto body = co_await ctx.json<Counter>();
  if (!body) co_return std::move(body.error());
  co_return text_response(bhttp::status::ok, ctx.path_uuid("id").to_string() + " " + std::to_string(body->n));
}

asio::awaitable<Response> search(RequestContext& ctx) {
  auto query = ctx.query<Search>();
  if (!query) co_return std::move(query.error());
  co_return text_response(bhttp::status::ok, std::to_string(query->limit));
}

std::atomic<int> disconnects{0};

asio::awaitable<Response> wait_for_client(RequestContext& ctx) {
  co_await ctx.wait_disconnected();
  ++disconnects;
  co_return empty_response(bhttp::status::ok);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Response> race_client(RequestContext& ctx) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (sleep_for(std::chrono::seconds(5)) || ctx.wait_disconnected());
  if (outcome.index() == 1) ++disconnects;
  co_return empty_response(bhttp::status::ok);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->add(bhttp::verb::get, "/things/{id}", get_thing);
    router->add(bhttp::verb::post, "/things/{id}", post_thing);
    router->add(bhttp::verb::get, "/search", search);
    router->add(bhttp::verb::get, "/wait", wait_for_client);
    router->add(bhttp::verb::get, "/race", race_client);
    acceptor_.open(tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(acceptor_, router, {}), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    io_.stop();
    thread_.join();
  }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    return s;
  }

  // Sends raw request bytes and reads one response.
  bhttp::response<bhttp::string_body> exchange(tcp::socket& s, const std::string& raw, bool head = false) {
    boost::asio::write(s, boost::asio::buffer(raw));
    bhttp::response_parser<bhttp::string_body> parser;
    parser.skip(head);
    parser.body_limit(boost::none);
    bhttp::read(s, buffer_, parser);
    return parser.release();
  }
  bhttp::response<bhttp::string_body> exchange(const std::string& raw, bool head = false) {
    auto s = connect();
    return exchange(s, raw, head);
  }

  static std::string post(const std::string& target, const std::string& content_type, const std::string& body) {
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
    return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  asio::io_context io_;
  asio::io_context client_io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  unsigned short port_ = 0;
  beast::flat_buffer buffer_;
};

constexpr const char* kId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST_F(ServerTest, RoutesByPathAndMethod) {
  auto ok = exchange(std::string("GET /things/") + kId + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.result(), bhttp::status::ok);
  EXPECT_EQ(ok.body(), kId);

  auto missing = exchange("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(missing.result(), bhttp::status::not_found);
  EXPECT_EQ(missing.body(), "");

  auto wrong_method = exchange(std::string("DELETE /things/") + kId + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(wrong_method.result(), bhttp::status::method_not_allowed);
  EXPECT_EQ(wrong_method[bhttp::field::allow], "GET,HEAD,POST");
  EXPECT_EQ(wrong_method.body(), "");
}

TEST_F(ServerTest, HeadAnswersLikeGetWithoutBody) {
  auto s = connect();
  auto head = exchange(s, std::string("HEAD /things/") + kId + " HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(head.result(), bhttp::status::ok);
  EXPECT_EQ(head[bhttp::field::content_length], "36");
  EXPECT_EQ(head.body(), "");
  // The connection stays usable: no stray body bytes were sent.
  auto get = exchange(s, std::string("GET /things/") + kId + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(get.body(), kId);
}

TEST_F(ServerTest, BadPathParameterIsInvalidUrl) {
  auto res = exchange("GET /things/not-a-uuid HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.result(), bhttp::status::bad_request);
  EXPECT_EQ(res[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(res.body().rfind("Invalid URL: ", 0), 0u) << res.body();
}

TEST_F(ServerTest, JsonBodyRefusals) {
  const std::string target = std::string("/things/") + kId;
  const struct {
    const char* why;
    std::string content_type;
    std::string body;
    bhttp::status status;
    std::string prefix;
  } cases[] = {
      {"no content type", "", "{\"n\":1}", bhttp::status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"not json", "text/plain", "{\"n\":1}", bhttp::status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {"syntax", "application/json", "{\"n\":", bhttp::status::bad_request,
       "Failed to parse the request body as JSON: "},
      {"shape", "application/json", "{\"m\":1}", bhttp::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: missing field `n`"},
      {"accepted", "application/json; charset=utf-8", "{\"n\":7}", bhttp::status::ok, std::string(kId) + " 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto res = exchange(post(target, c.content_type, c.body));
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res.body().rfind(c.prefix, 0), 0u) << res.body();
  }
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  auto s = connect();
  const std::string body = "{\"n\":5}";
  boost::asio::write(s, boost::asio::buffer(std::string("POST /things/") + kId +
                                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                            "Expect: 100-continue\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n"));
  std::string interim(25, '\0');
  boost::asio::read(s, boost::asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  auto res = exchange(s, body);
  EXPECT_EQ(res.result(), bhttp::status::ok);
  EXPECT_EQ(res.body(), std::string(kId) + " 5");
}

TEST_F(ServerTest, PathIsCheckedBeforeBody) {
  auto res = exchange(post("/things/nope", "", "garbage"));
  EXPECT_EQ(res.result(), bhttp::status::bad_request);
  EXPECT_EQ(res.body().rfind("Invalid URL: ", 0), 0u);
}

TEST_F(ServerTest, BodyOverTheLimitIsRefused) {
  const std::string target = std::string("/things/") + kId;
  // Declared too long: refused without reading it.
  auto declared = exchange("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(MAX_BODY_BYTES + 1) + "\r\n\r\n");
  EXPECT_EQ(declared.result(), bhttp::status::payload_too_large);
  EXPECT_EQ(declared.body(), "Failed to buffer the request body: length limit exceeded");

  // Chunked, one byte too long once all chunks are in.
  auto s = connect();
  boost::asio::write(s, boost::asio::buffer("POST " + target +
                                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(1 << 20, ' ');
  const std::string framed = "100000\r\n" + chunk + "\r\n";
  boost::system::error_code ec;
  for (std::uint64_t sent = 0; sent < MAX_BODY_BYTES && !ec; sent += chunk.size()) {
    boost::asio::write(s, boost::asio::buffer(framed), ec);
  }
  boost::asio::write(s, boost::asio::buffer(std::string("1\r\n \r\n0\r\n\r\n")), ec);
  bhttp::response_parser<bhttp::string_body> parser;
  bhttp::read(s, buffer_, parser);
  EXPECT_EQ(parser.get().result(), bhttp::status::payload_too_large);
  EXPECT_FALSE(parser.get().keep_alive());
}

TEST_F(ServerTest, QueryRefusal) {
  auto ok = exchange("GET /search?limit=12&other=x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.body(), "12");
  auto bad = exchange("GET /search?limit=-1 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bad.result(), bhttp::status::bad_request);
  EXPECT_EQ(bad.body(), "Failed to deserialize query string: invalid digit found in string");
}

TEST_F(ServerTest, UnreadBodyIsDrainedForTheNextRequest) {
  auto s = connect();
  auto first = exchange(s, "POST /search HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(first.result(), bhttp::status::method_not_allowed);
  auto second = exchange(s, "GET /search?limit=3 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(second.body(), "3");
}

TEST_F(ServerTest, DisconnectWakesAWaitingHandler) {
  for (const char* target : {"/wait", "/race"}) {
  SCOPED_TRACE(target);
  const int before = disconnects.load();
  {
    auto s = connect();
    boost::asio::write(s, boost::asio::buffer(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(disconnects.load(), before);
  }  // closes the socket
  for (int i = 0; i < 200 && disconnects.load() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(disconnects.load(), before + 1);
  }
}

}  // namespace
}  // namespace tarnwick::http
