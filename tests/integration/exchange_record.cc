/*
 * Appends each HTTP exchange of the test process, as one JSON object per line, to a file named
 * after the process id, provided TARNWICK_TEST_EXCHANGES names a directory. A caller passes the
 * port, method, target and reply to record_exchange, which drops ports marked through not_the_api,
 * so a port has to be marked before its first exchange. Bodies go in as text when they pass the
 * UTF-8 check and as base64 otherwise. request_lines works apart from the recording: it extracts
 * the method and target of each request in a raw, possibly pipelined, byte string.
 */
#include "tests/integration/exchange_record.h"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace tarnwick::testing {
namespace {

namespace bhttp = boost::beast::http;

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    if (c >= 0x80) {
      if ((c >> 5) == 0x6) extra = 1;
      else if ((c >> 4) == 0xe) extra = 2;
      else if ((c >> 3) == 0x1e) extra = 3;
      else return false;
    }
    // The lead byte and its continuation bytes must all fit: E2 82 at the end leaves 2 bytes with
    // extra = 2, so 2 <= 2 rejects the cut character.
    if (s.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string base64(std::string_view s) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(s.size()), '\0');
  out.resize(b64::encode(out.data(), s.data(), s.size()));
  return out;
}

// The file descriptor of this process's recording, opened once; -1 when off.
int record_fd() {
  // The static initializer runs once even with several threads, so the variable is read on the
  // first call only and a failed open stays -1, reported once.
  static const int fd = [] {
    const char* dir = std::getenv("TARNWICK_TEST_EXCHANGES");
    if (!dir || !*dir) return -1;
    const std::string path = std::string(dir) + "/exchanges-" + std::to_string(::getpid()) + ".jsonl";
    const int opened = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (opened < 0) std::fprintf(stderr, "cannot record HTTP exchanges in %s\n", path.c_str());
    return opened;
  }();
  return fd;
}

// Empty when no test is running, for instance in a global environment's set-up.
std::string current_test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) return {};
  return std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

namespace {

std::mutex other_ports_mutex;
std::set<unsigned short> other_ports;

}  // namespace

void not_the_api(unsigned short port) {
  std::lock_guard lock(other_ports_mutex);
  other_ports.insert(port);
}

void record_exchange(unsigned short port, const std::string& method, const std::string& target,
                     const HttpReply& reply) {
  const int fd = record_fd();
  if (fd < 0) return;
  {
    // Held only for the lookup, so formatting and writing don't block not_the_api.
    std::lock_guard lock(other_ports_mutex);
    if (other_ports.contains(port)) return;
  }
  std::string line = "{\"test\":";
  append_json_string(line, current_test_name());
  line += ",\"method\":";
  append_json_string(line, method);
  line += ",\"target\":";
  append_json_string(line, target);
  line += ",\"status\":" + std::to_string(reply.status) + ",\"headers\":{";
  bool first = true;
  for (const auto& [name, value] : reply.headers) {
    if (!first) line += ',';
    first = false;
    append_json_string(line, name);
    line += ':';
    append_json_string(line, value);
  }
  line += '}';
  std::string_view body = reply.body;
  if (body.size() > MAX_RECORDED_BODY) {
    // Not checked against the document; only its start is kept, for reading.
    body = body.substr(0, MAX_RECORDED_BODY);
    // A cut inside a character drops the character's first bytes too.
    for (int k = 0; k < 3 && !is_utf8(body); ++k) body.remove_suffix(1);
    line += ",\"body_truncated\":true";
  }
  if (is_utf8(body)) {
    line += ",\"body\":";
    append_json_string(line, body);
  } else {
    // The base64 alphabet has no quote or backslash, so the text needs no escaping.
    line += ",\"body_base64\":true,\"body\":\"" + base64(body) + "\"";
  }
  line += "}\n";
  static std::mutex mutex;  // one line at a time from this process's threads
  static std::atomic<bool> warned{false};
  std::lock_guard lock(mutex);
  // A short write counts as a failure too. The exchange is reached only after one, so the message
  // appears once per process.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) && !warned.exchange(true)) {
    std::fprintf(stderr, "recording an HTTP exchange failed\n");
  }
}

std::vector<std::pair<std::string, std::string>> request_lines(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  boost::beast::flat_buffer buffer;
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(raw.size()), boost::asio::buffer(raw)));
  while (buffer.size() > 0) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    // Eager parsing lets one put go past the header into the body.
    parser.eager(true);
    boost::beast::error_code ec;
    while (!parser.is_done()) {
      const std::size_t n = parser.put(buffer.data(), ec);
      if (ec || n == 0) break;
      buffer.consume(n);
    }
    // A request whose header is complete but whose body is cut off is still listed; parsing then
    // ends, as the start of the next request is unknown.
    if (!parser.is_header_done()) break;
    out.emplace_back(std::string(parser.get().method_string()), std::string(parser.get().target()));
    if (!parser.is_done()) break;
  }
  return out;
}

}  // namespace tarnwick::testing
