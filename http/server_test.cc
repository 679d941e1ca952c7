/*
 * Runs the server on real sockets and checks what a client sees: routing, refusals of bodies and
 * queries, keep-alive, timeouts, and the limits on memory and connections. ServerTest puts a few
 * small handlers in one Router and starts a server with default options before a test;
 * ServerLimitsTest leaves that to the test, which calls start() with its own limits. A test writes
 * raw request text, mostly through exchange(), and parses the answer. Handlers and callbacks run
 * apart from the test's thread, so what both sides touch is atomic or locked, and effects that
 * come after an answer are polled for.
 */
#include "http/server.h"

#include "http/serving_test_fixture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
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
    // The false tells simdjson not to copy the input first. It may read a little past the end of
    // the text, which is allowed here because the view is a padded one.
    if (auto err = parser.parse(body.data(), body.size(), false).get(doc)) {
      return JsonRejection{JsonRejection::Kind::Syntax, simdjson::error_message(err)};
    }
    std::uint64_t n;
    // A body that is not an object, a missing `n`, and an `n` that is negative or a string all end
    // here with the same message. Kind::Data is what separates them from text that is not JSON:
    // 422 to the client instead of 400.
    if (doc["n"].get(n)) return JsonRejection{JsonRejection::Kind::Data, "missing field `n`"};
    return Counter{n};
  }
};

// A query record of the test's own: ?limit=<digits>.
struct Search {
  std::uint64_t limit = 0;
  // Other keys are skipped, a repeated `limit` takes the last value, and without one the limit
  // stays 0.
  static boost::system::result<Search, std::string> from_query(const QueryPairs& pairs) {
    Search s;
    for (const auto& [k, v] : pairs) {
      if (k != "limit") continue;
      // Checked before std::stoull, which throws on an empty string, wraps "-1" to a huge number
      // and stops quietly at the letters of "12ab".
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
        return std::string("invalid digit found in string");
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
  // The error is a finished Response, so the handler hands it on as its own answer. The query
  // handlers below do the same.
  if (!body) co_return std::move(body.error());
  co_return text_response(bhttp::status::ok, ctx.path_uuid("id").to_string() + " " + std::to_string(body->n));
}

asio::awaitable<Response> search(RequestContext& ctx) {
  auto query = ctx.query<Search>();
  if (!query) co_return std::move(query.error());
  co_return text_response(bhttp::status::ok, std::to_string(query->limit));
}

// Counts the handlers that saw their client go. It is shared by the tests of the process and not
// reset, so a test compares it with the value it read beforehand.
std::atomic<int> disconnects{0};

// Has no time limit of its own: the connection stays busy until the client closes it, which the
// connection limit test relies on to fill the table.
asio::awaitable<Response> wait_for_client(RequestContext& ctx) {
  co_await ctx.wait_disconnected();
  ++disconnects;
  co_return empty_response(bhttp::status::ok);
}

// Suspends the coroutine on its own executor instead of blocking a thread, so the server goes on
// with other connections meanwhile. The timer lives in the coroutine's frame until the wait ends
// or is cancelled.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Response> race_client(RequestContext& ctx) {
  using namespace asio::experimental::awaitable_operators;
  // The operator waits for whichever side finishes first and cancels the other. The outcome is a
  // variant: index 0 is the timer, index 1 the client's leaving.
  auto outcome = co_await (sleep_for(std::chrono::seconds(5)) || ctx.wait_disconnected());
  // Counted only when the client's leaving won, so a disconnect that went unnoticed for five
  // seconds does not pass for one that was seen.
  if (outcome.index() == 1) ++disconnects;
  co_return empty_response(bhttp::status::ok);
}

// Answers after 1.5 s: longer than ServerLimitsTest's header timeout.
asio::awaitable<Response> slow(RequestContext&) {
  co_await sleep_for(std::chrono::milliseconds(1500));
  co_return text_response(bhttp::status::ok, "slow");
}

asio::awaitable<Response> big(RequestContext& ctx) {
  auto query = ctx.query<Search>();
  if (!query) co_return std::move(query.error());
  // The text is built without asking the budget, so its bytes are first charged when the server
  // comes to write the answer. That is where a text over the budget turns into a 503.
  co_return text_response(bhttp::status::ok, std::string(query->limit, 'x'));
}

// ?limit=N bytes, leased from the budget before they are built.
asio::awaitable<Response> leased(RequestContext& ctx) {
  auto query = ctx.query<Search>();
  if (!query) co_return std::move(query.error());
  // Fails at once instead of waiting when the budget is short, and the handler answers busy before
  // it has built anything.
  auto lease = ctx.memory()->try_acquire(query->limit);
  if (!lease) co_return busy_response();
  // The lease travels with the text it pays for, so the bytes stay charged as long as the answer
  // holds them and are not charged a second time when it is written.
  co_return text_response(bhttp::status::ok, ResponseText(std::string(query->limit, 'x'), std::move(*lease)));
}

class ServerTest : public ServingTest {
 protected:
  // Runs before each test, so a plain ServerTest finds a server with default options: no memory
  // budget and the standard timeouts.
  void SetUp() override { start({}); }
  void start(ServeOptions options) {
    auto router = std::make_shared<Router>();
    // One pattern with two methods: a DELETE on it must be answered 405 with both in Allow, not
    // 404.
    router->add(bhttp::verb::get, "/things/{id}", get_thing);
    router->add(bhttp::verb::post, "/things/{id}", post_thing);
    router->add(bhttp::verb::get, "/search", search);
    router->add(bhttp::verb::get, "/wait", wait_for_client);
    router->add(bhttp::verb::get, "/race", race_client);
    router->add(bhttp::verb::get, "/big", big);
    router->add(bhttp::verb::get, "/leased", leased);
    router->add(bhttp::verb::get, "/slow", slow);
    serve_router(std::move(router), std::move(options));
  }

  // Sends raw request bytes and reads one response.
  bhttp::response<bhttp::string_body> exchange(tcp::socket& s, const std::string& raw, bool head = false) {
    // This write and the read below have no error code, so a connection that fails midway throws
    // and fails the test.
    boost::asio::write(s, boost::asio::buffer(raw));
    bhttp::response_parser<bhttp::string_body> parser;
    // An answer to HEAD gives the Content-Length of a body that does not follow. Without the skip
    // the parser would wait for those bytes until the read failed.
    parser.skip(head);
    // Beast limits the body a parser accepts by default. Lifted, so that the size of an answer is
    // the server's affair and not the test client's.
    parser.body_limit(boost::none);
    // A read can take in more than one answer. What is left stays in buffer_ for the next call, so
    // stray bytes after an answer would spoil the parse of the next one instead of going
    // unnoticed.
    bhttp::read(s, buffer_, parser);
    return parser.release();
  }
  // The connection closes on return, so a test that sends a second request on it must open its own
  // socket and use the overload above.
  bhttp::response<bhttp::string_body> exchange(const std::string& raw, bool head = false) {
    auto s = connect();
    return exchange(s, raw, head);
  }

  // An empty content_type leaves the header out altogether, which is how the tests send a body of
  // no declared type.
  static std::string post(const std::string& target, const std::string& content_type, const std::string& body) {
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (!content_type.empty()) req += "Content-Type: " + content_type + "\r\n";
    return req + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  // Kept between calls of exchange() because keep-alive tests read several answers from one
  // socket.
  beast::flat_buffer buffer_;
};

// Written just as the handlers print a parsed id, so bodies can be compared with it directly. Its
// 36 characters are the Content-Length the HEAD test expects.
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
  // HEAD is listed although start() adds no route for it: the GET route brings it along.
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
  // rfind with position 0 can match at the start only, so this says "begins with" and leaves the
  // rest of the message free.
  EXPECT_EQ(res.body().rfind("Invalid URL: ", 0), 0u) << res.body();
}

// The cases follow the steps of reading a body: its type (415), its syntax (400), its shape (422),
// then success. Only prefixes are compared, since the syntax message ends in simdjson's own words.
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
  // Sends the header alone. The body must wait for the interim answer, or the test could not tell
  // whether the server had asked for it.
  boost::asio::write(s, boost::asio::buffer(std::string("POST /things/") + kId +
                                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                            "Expect: 100-continue\r\nContent-Length: " +
                                            std::to_string(body.size()) + "\r\n\r\n"));
  // 25 is the exact length of the interim answer: 21 characters and two line ends. Reading just
  // that much leaves the final answer for exchange().
  std::string interim(25, '\0');
  boost::asio::read(s, boost::asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // Only the body goes out here, as the rest of the request already begun.
  auto res = exchange(s, body);
  EXPECT_EQ(res.result(), bhttp::status::ok);
  EXPECT_EQ(res.body(), std::string(kId) + " 5");
}

TEST_F(ServerTest, PathIsCheckedBeforeBody) {
  // No content type and no JSON: post_thing asks for the body before the id, so its own order
  // would give 415. The 400 shows that the id is checked before the handler gets that far.
  auto res = exchange(post("/things/nope", "", "garbage"));
  EXPECT_EQ(res.result(), bhttp::status::bad_request);
  EXPECT_EQ(res.body().rfind("Invalid URL: ", 0), 0u);
}

TEST_F(ServerTest, BodyOverTheLimitIsRefused) {
  const std::string target = std::string("/things/") + kId;
  // Declared too long: refused without reading it.
  auto declared = exchange("POST " + target +
                           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(MAX_BODY_BYTES + 1) + "\r\n\r\n");
  // The body was not sent, so an answer at all shows that the declared length was enough to refuse
  // it.
  EXPECT_EQ(declared.result(), bhttp::status::payload_too_large);
  EXPECT_EQ(declared.body(), "Failed to buffer the request body: length limit exceeded");

  // Chunked, one byte too long once all chunks are in.
  auto s = connect();
  boost::asio::write(s, boost::asio::buffer("POST " + target +
                                            " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk(1 << 20, ' ');
  // The chunk size is in hexadecimal: 100000 is 1 << 20, the length of the chunk.
  const std::string framed = "100000\r\n" + chunk + "\r\n";
  // The server may answer and close before the last chunk is in. A failed write then ends the
  // sending instead of throwing, and the answer is read all the same.
  boost::system::error_code ec;
  for (std::uint64_t sent = 0; sent < MAX_BODY_BYTES && !ec; sent += chunk.size()) {
    boost::asio::write(s, boost::asio::buffer(framed), ec);
  }
  // One more byte as a chunk of its own, then the empty chunk that ends the body.
  boost::asio::write(s, boost::asio::buffer(std::string("1\r\n \r\n0\r\n\r\n")), ec);
  bhttp::response_parser<bhttp::string_body> parser;
  bhttp::read(s, buffer_, parser);
  EXPECT_EQ(parser.get().result(), bhttp::status::payload_too_large);
  // The connection must end, since what is left of a refused body would otherwise be taken for the
  // next request.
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
  // No POST route exists for /search, so no handler reads the five bytes. Left in place, "hello"
  // would become the start of the second request.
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
      // Gives the handler time to start waiting, so the check below shows that it is not woken
      // while its client is still there.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(disconnects.load(), before);
    }  // closes the socket
    // Up to two seconds, well inside the five of /race's timer: a pass means that the disconnect
    // itself woke the handler.
    for (int i = 0; i < 200 && disconnects.load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(disconnects.load(), before + 1);
  }
}

// Reads until the server closes the connection (or the read times out).
std::string read_until_closed(tcp::socket& s) {
  std::string all;
  std::array<char, 64 * 1024> chunk;
  // Whatever the error, it ends the loop, and callers get just the bytes that came before. A
  // caller that must tell a close from a read timeout has to measure the time, as the header
  // timeout test does.
  boost::system::error_code ec;
  while (!ec) all.append(chunk.data(), s.read_some(boost::asio::buffer(chunk), ec));
  return all;
}

TEST_F(ServerTest, RequestTargetInAbsoluteForm) {
  auto thing = exchange(std::string("GET http://x:8080/things/") + kId + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(thing.result(), bhttp::status::ok);
  EXPECT_EQ(thing.body(), kId);
  auto query = exchange("GET http://x/search?limit=4 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(query.body(), "4");
  // An absolute target without a path is still a valid request: it is routed and finds nothing,
  // hence 404 and not 400.
  auto root = exchange("GET http://x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(root.result(), bhttp::status::not_found);
}

TEST_F(ServerTest, BodyNobodyWillSendIsAnsweredAtOnce) {
  // The client waits for "100 Continue" before sending: an answer that needs
  // no body goes out at once, and the connection ends.
  const struct {
    const char* why;
    std::string target;
    const char* content_type;
    bhttp::status status;
  } cases[] = {
      {"handler refuses the type", std::string("/things/") + kId, "text/plain", bhttp::status::unsupported_media_type},
      {"no such method", "/search", "application/json", bhttp::status::method_not_allowed},
      {"no such route", "/nothing", "application/json", bhttp::status::not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto s = connect();
    auto res = exchange(s, "POST " + c.target + " HTTP/1.1\r\nHost: x\r\nContent-Type: " + c.content_type +
                               "\r\nExpect: 100-continue\r\nContent-Length: 2000000\r\n\r\n");
    // Also shows that no "100 Continue" went out first: the parser would have taken it for the
    // answer, with status 100.
    EXPECT_EQ(res.result(), c.status);
    EXPECT_FALSE(res.keep_alive());
    boost::system::error_code ec;
    char byte;
    // End of file, not silence: the server closed the connection instead of waiting for the
    // 2000000 bytes it did not ask for.
    s.read_some(boost::asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, boost::asio::error::eof);
  }
}

TEST_F(ServerTest, MalformedChunkedBodyIs400) {
  // In turn: a size that is not hexadecimal, a size too large for 64 bits, and data of the
  // declared two bytes that is not followed by a line end.
  for (const char* chunks :
       {"zz\r\n{}\r\n0\r\n\r\n", "fffffffffffffffffffff\r\n{}\r\n0\r\n\r\n", "2\r\n{}XX0\r\n\r\n"}) {
    SCOPED_TRACE(chunks);
    auto res = exchange(std::string("POST /things/") + kId +
                        " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n" +
                        chunks);
    EXPECT_EQ(res.result(), bhttp::status::bad_request);
    EXPECT_EQ(res.body(), "Failed to buffer the request body: invalid chunked encoding");
    // With the framing broken, nothing tells where the next request would begin, so the connection
    // cannot be kept.
    EXPECT_FALSE(res.keep_alive());
  }
}

// Servers started per test, each with the limits it tries.
class ServerLimitsTest : public ServerTest {
 protected:
  // Replaces the base's start with default options. Each test here must call start() itself before
  // it connects.
  void SetUp() override {}

  // Sets budget_ anew, so a test that builds a ledger over the budget must call this first. The
  // one-second times keep the tests that wait for them short.
  ServeOptions limited(std::uint64_t budget_bytes) {
    ServeOptions options;
    budget_ = std::make_shared<MemoryBudget>(budget_bytes);
    options.memory = budget_;
    options.write_timeout = std::chrono::seconds(1);
    options.body_pace = BodyPace{std::chrono::seconds(1), 1000};
    options.on_refused = [this](const asio::ip::address&, ConnectionTable::Refusal why) {
      // The server calls this from its own thread while the test may be reading the list.
      std::lock_guard lock(refused_mutex_);
      refused_.push_back(why);
    };
    return options;
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<ConnectionTable::Refusal> refused() {
    std::lock_guard lock(refused_mutex_);
    return refused_;
  }
  // Polls for up to ten seconds (500 times 20 ms) and returns as soon as the condition holds. For
  // effects the server completes after the client has its answer, such as giving memory back.
  template <class Predicate>
  static bool eventually(Predicate ready) {
    for (int i = 0; i < 500; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
  }

  // Shared with the running server. A test watches in_use() to see bodies and answers charged, and
  // back at 0 once they are gone.
  std::shared_ptr<MemoryBudget> budget_;
  std::mutex refused_mutex_;
  std::vector<ConnectionTable::Refusal> refused_;
};

TEST_F(ServerLimitsTest, AnswerLeftUnreadIsDroppedAfterTheWriteTimeout) {
  start(limited(64 << 20));
  auto s = connect("127.0.0.1", 4096);
  boost::asio::write(s, boost::asio::buffer(std::string("GET /big?limit=16000000 HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Waits until the answer is charged. Without this the check for 0 below could pass before the
  // request was even handled.
  ASSERT_TRUE(eventually([&] { return budget_->in_use() >= 16000000; }));
  // Nothing is read: after a second without progress the answer is dropped
  // and its memory given back.
  EXPECT_TRUE(eventually([&] { return budget_->in_use() == 0; }));
  // The header counts here too, so fewer bytes than the body alone prove that the answer was cut
  // off.
  EXPECT_LT(read_until_closed(s).size(), 16000000u);
}

TEST_F(ServerLimitsTest, HeaderTimeoutEndsIdleConnectionsOnly) {
  auto options = limited(64 << 20);
  // Shorter than the 1.5 s of /slow, so the busy connection outlives one timeout while its handler
  // runs.
  options.header_timeout = std::chrono::seconds(1);
  start(std::move(options));
  const auto started = std::chrono::steady_clock::now();
  // Silent from the start, and silent after an answer: both are closed.
  auto silent = connect();
  auto answered = connect();
  EXPECT_EQ(exchange(answered, "GET /search?limit=1 HTTP/1.1\r\nHost: x\r\n\r\n").body(), "1");
  // A handler that outlasts the header timeout is not cut short, and its
  // connection then gets a fresh timeout for the next request.
  auto busy = connect();
  EXPECT_EQ(exchange(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n").body(), "slow");
  EXPECT_EQ(exchange(busy, "GET /search?limit=2 HTTP/1.1\r\nHost: x\r\n\r\n").body(), "2");
  // Nothing at all is sent before the close: a timeout while idle is not answered with an error.
  EXPECT_EQ(read_until_closed(silent), "");
  EXPECT_EQ(read_until_closed(answered), "");
  EXPECT_EQ(read_until_closed(busy), "");
  // Closed by the timeout, not by the client's 10 s read limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST_F(ServerLimitsTest, AnswersAndBodiesOverTheBudget) {
  start(limited(1 << 20));
  // 2000000 bytes against a budget of 1048576: the handler succeeds, and the 503 takes the place
  // of its answer.
  auto big = exchange("GET /big?limit=2000000 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(big.result(), bhttp::status::service_unavailable);
  EXPECT_EQ(big.body(), "server busy: try again later");
  EXPECT_EQ(big[bhttp::field::retry_after], "1");
  EXPECT_EQ(exchange("GET /big?limit=1000 HTTP/1.1\r\nHost: x\r\n\r\n").body().size(), 1000u);

  const std::string target = std::string("/things/") + kId;
  // Valid JSON of exactly `size` bytes: seven for the object, then spaces. The size must be at
  // least 7.
  auto padded = [](std::size_t size) { return "{\"n\":1}" + std::string(size - 7, ' '); };
  // Once parsed, this body could never fit: too large for this server.
  auto never = exchange(post(target, "application/json", padded(200000)));
  EXPECT_EQ(never.result(), bhttp::status::payload_too_large);
  EXPECT_EQ(exchange(post(target, "application/json", padded(100000))).result(), bhttp::status::ok);
  // It fits, but not now.
  auto held = budget_->try_acquire(900000);
  ASSERT_TRUE(held);
  // 148576 bytes are left: enough for the raw body, not for parsing it. Since it would fit an
  // emptier budget, the answer is 503 and not 413.
  auto busy = exchange(post(target, "application/json", padded(100000)));
  EXPECT_EQ(busy.result(), bhttp::status::service_unavailable);
  // Gives the 900000 bytes back, after which the same request succeeds.
  held.reset();
  EXPECT_EQ(exchange(post(target, "application/json", padded(100000))).result(), bhttp::status::ok);
  EXPECT_TRUE(eventually([&] { return budget_->in_use() == 0; }));
}

TEST_F(ServerLimitsTest, AnswerLeasedBeforeItWasBuiltIsChargedOnce) {
  start(limited(1 << 20));
  // Charged again when written, 600 kB twice would not fit.
  auto res = exchange("GET /leased?limit=600000 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.result(), bhttp::status::ok);
  EXPECT_EQ(res.body().size(), 600000u);
  // HEAD drops the body, and its lease with it.
  auto head = exchange("HEAD /leased?limit=600000 HTTP/1.1\r\nHost: x\r\n\r\n", true);
  EXPECT_EQ(head.result(), bhttp::status::ok);
  EXPECT_EQ(head[bhttp::field::content_length], "600000");
  // Polled, because the client can have the answer before the server has let go of the memory.
  EXPECT_TRUE(eventually([&] { return budget_->in_use() == 0; }));
}

TEST_F(ServerLimitsTest, BodyArrivingTooSlowlyIs408) {
  start(limited(64 << 20));
  auto s = connect();
  // Seven bytes of the declared 100000, then silence.
  auto res = exchange(s, "POST /things/" + std::string(kId) +
                             " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 100000\r\n\r\n{\"n\":1}");
  EXPECT_EQ(res.result(), bhttp::status::request_timeout);
  EXPECT_EQ(res.body(), "Failed to buffer the request body: the body arrived too slowly");
  EXPECT_FALSE(res.keep_alive());
}

TEST_F(ServerLimitsTest, AddressPastItsShareMakesRoomFromItsOwnStalledBody) {
  auto options = limited(64 << 20);
  // The ledger must stand over the same budget the server uses, hence budget_ and not one of its
  // own.
  auto ledger = std::make_shared<BodyLedger>(budget_, BodyLedgerOptions{.per_address = 750000});
  options.bodies = ledger;
  start(std::move(options));
  const std::string target = std::string("/things/") + kId;
  const std::string whole = post(target, "application/json", "{\"n\":1}" + std::string(100000 - 7, ' '));
  // Half of a body, then silence: it holds 64 KiB of the address's share.
  auto stalled = connect();
  boost::asio::write(stalled, boost::asio::buffer(whole.substr(0, whole.size() - 50000)));
  const auto host = boost::asio::ip::make_address("127.0.0.1");
  // The stalled body has to be charged before the next one comes, or there would be nothing to
  // cut.
  ASSERT_TRUE(eventually([&] { return ledger->held_by(host) >= 50000; }));

  // A whole body takes 700 KB while parsed: with the stalled one, past the
  // share. The stalled one is cut for it, and told so.
  EXPECT_EQ(exchange(whole).result(), bhttp::status::ok);
  // A buffer of its own, so that this connection's answer does not mix with what exchange() keeps
  // in buffer_.
  beast::flat_buffer cut_buffer;
  bhttp::response_parser<bhttp::string_body> cut;
  bhttp::read(stalled, cut_buffer, cut);
  EXPECT_EQ(cut.get().result(), bhttp::status::service_unavailable);
  EXPECT_FALSE(cut.get().keep_alive());
  EXPECT_EQ(ledger->cuts(), 1u);
  // Another address has a share of its own; a body that could never fit a
  // share is too large for this server.
  auto other = connect("127.0.0.2");
  EXPECT_EQ(exchange(other, whole).result(), bhttp::status::ok);
  // 120000 bytes take about 840000 while parsed, more than a whole share. That is 413 although the
  // budget of 64 MiB has plenty of room.
  const auto never = exchange(post(target, "application/json", "{\"n\":1}" + std::string(120000 - 7, ' ')));
  EXPECT_EQ(never.result(), bhttp::status::payload_too_large);
  EXPECT_TRUE(eventually([&] { return budget_->in_use() == 0; }));
}

TEST_F(ServerLimitsTest, IdleConnectionsMakeRoomBusyOnesDoNot) {
  auto options = limited(64 << 20);
  // The address limit is below the total, so the test can reach one without the other.
  options.connections = ConnectionLimits{.max_connections = 3, .max_per_address = 2};
  start(std::move(options));
  const std::string get = std::string("GET /things/") + kId + " HTTP/1.1\r\nHost: x\r\n\r\n";

  // Two idle connections of one address: a third from it takes the older one's place.
  auto first = connect();
  EXPECT_EQ(exchange(first, get).result(), bhttp::status::ok);
  auto second = connect();
  EXPECT_EQ(exchange(second, get).result(), bhttp::status::ok);
  auto third = connect();
  EXPECT_EQ(exchange(third, get).result(), bhttp::status::ok);
  EXPECT_EQ(read_until_closed(first), "");
  // The second connection still answers: the place was taken from the one idle longest, and from
  // no other.
  EXPECT_EQ(exchange(second, get).result(), bhttp::status::ok);
  // Making room is not a refusal, so on_refused was not called.
  EXPECT_TRUE(refused().empty());
  first.close();
  second.close();
  third.close();

  // Busy connections are not taken: the address is full, then the table.
  std::vector<tcp::socket> waiting;
  for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.2"}) {
    // The sockets are kept in the vector because closing one would end its handler and free the
    // place.
    waiting.push_back(connect(from));
    boost::asio::write(waiting.back(), boost::asio::buffer(std::string("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Lets the request arrive, so that the connection counts as busy before the next one is
    // opened.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The first address already has its two connections. The last has none, but the table holds its
  // three.
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) {
    auto refused_client = connect(from);
    auto res = exchange(refused_client, get);
    EXPECT_EQ(res.result(), bhttp::status::service_unavailable);
    EXPECT_FALSE(res.keep_alive());
  }
  EXPECT_EQ(refused(), (std::vector{ConnectionTable::Refusal::AddressFull, ConnectionTable::Refusal::TableFull}));
}

}  // namespace
}  // namespace tarnwick::http
