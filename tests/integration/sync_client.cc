/*
 * Lets a test talk to a relay over HTTP, build the JSON it pushes, and check what comes back in
 * pull replies and in the relay's log. VaultClient sends its calls through http_request and waits
 * for the answer, while pull_pending hands back a PendingRequest whose own thread reads the answer
 * later. That thread and the waiting test share one State, guarded by its mutex. Bodies are
 * assembled as plain text, so a test controls every byte, and replies go through a strict parser
 * that throws on any departure from the expected shape. The forwarding helpers count log lines
 * before and after a push to learn how many receivers it reached.
 */
#include "tests/integration/sync_client.h"

#include "tests/integration/exchange_record.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <simdjson.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace tarnwick::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// ---- Raw requests.

struct PendingRequest::State {
  asio::io_context io;
  tcp::socket socket{io};
  std::mutex mutex;
  std::condition_variable changed;
  // Set once the reader has stored replies and failure, whether it succeeded or not; both are read
  // only after this is true.
  bool done = false;
  std::vector<HttpReply> replies;
  std::string failure;
  std::thread reader;
};

// Connects and writes on the caller's thread, so a refused connection throws here; only the
// reading is left to the thread. `replies` is how many responses to read from this one connection,
// for raw text that holds several requests.
PendingRequest::PendingRequest(unsigned short port, const std::string& raw, std::size_t replies, const char* from)
    : state_(std::make_shared<State>()) {
  state_->socket.open(tcp::v4());
  // Binding before connect fixes the source address the relay sees, which its per-address budgets
  // count by; port 0 lets the system pick a free one.
  state_->socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
  state_->socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(state_->socket, asio::buffer(raw));
  // The thread holds a plain pointer, not a share of the state: if it held the last share, the
  // state would be destroyed on the reader thread with that thread still joinable, which ends the
  // process. The destructor's join keeps the pointer valid. The request lines are computed now
  // because `raw` may be gone later.
  state_->reader = std::thread([state = state_.get(), port, replies, sent = request_lines(raw)] {
    std::vector<HttpReply> got;
    std::string failure;
    try {
      // Kept across the loop, since one read may take in the start of the next response, which
      // must not be lost.
      boost::beast::flat_buffer buffer;
      while (got.size() < replies) {
        bhttp::response_parser<bhttp::string_body> parser;
        // Beast caps response bodies by default, and a large pull would fail on that cap.
        parser.body_limit(boost::none);
        bhttp::read(state->socket, buffer, parser);
        got.push_back(to_reply(parser.get()));
        // Answers come in the order of the requests.
        if (got.size() <= sent.size()) {
          record_exchange(port, sent[got.size() - 1].first, sent[got.size() - 1].second, got.back());
        }
      }
    } catch (const std::exception& e) {
      // Any error ends the reading, including the end of the stream after disconnect(). It is kept
      // as text so that wait_all() can throw it on the test's thread; an exception leaving this
      // thread would end the process.
      failure = e.what();
    }
    std::lock_guard lock(state->mutex);
    state->replies = std::move(got);
    state->failure = std::move(failure);
    state->done = true;
    state->changed.notify_all();
  });
}

// Disconnecting comes first: a pull the relay holds open would otherwise keep the reader blocked
// and the join would never return.
PendingRequest::~PendingRequest() {
  disconnect();
  if (state_->reader.joinable()) state_->reader.join();
}

void PendingRequest::disconnect() {
  // shutdown() on the descriptor wakes the reader thread, which owns the
  // socket object otherwise.
  ::shutdown(state_->socket.native_handle(), SHUT_RDWR);
}

// Gives nullopt when the limit passes, and can then be called again. A failure throws even if some
// of the replies had arrived, so a returned vector is complete.
std::optional<std::vector<HttpReply>> PendingRequest::wait_all(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, limit, [&] { return state_->done; })) return std::nullopt;
  if (!state_->failure.empty()) throw std::runtime_error("request failed: " + state_->failure);
  return state_->replies;
}

// Waits for all the replies but returns just the first, so the request must have been made for at
// least one.
std::optional<HttpReply> PendingRequest::wait(std::chrono::milliseconds limit) {
  auto all = wait_all(limit);
  if (!all) return std::nullopt;
  return all->front();
}

// ---- Request bodies.

std::string bytes_json(std::size_t n, unsigned value) {
  const std::string element = std::to_string(value);
  std::string out = "[";
  // Room for each element with a comma, plus the brackets: three bytes of value 7 give [7,7,7], 7
  // characters within the 8 reserved.
  out.reserve(n * (element.size() + 1) + 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += element;
  }
  return out + "]";
}

namespace {

// Escapes only quotes and backslashes; control characters go through as they are, so an id holding
// one would make invalid JSON.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The payload is inserted as raw JSON, so a caller may pass an array or a quoted string. With id
// d, seq 1 and payload [7] the result is {"device_id":"d","seq":1,"payload":[7]}.
std::string record_json(const char* id_key, const std::string& id, const char* number_key, std::uint64_t number,
                        const std::string& payload) {
  return std::string("{\"") + id_key + "\":" + quoted(id) + ",\"" + number_key + "\":" + std::to_string(number) +
         ",\"payload\":" + payload + "}";
}

void append_list(std::string& out, const char* key, const std::vector<std::string>& items, bool always) {
  if (items.empty() && !always) return;
  // `out` starts as a lone brace, so a length above 1 means that another member precedes this one
  // and needs a comma.
  if (out.size() > 1) out += ',';
  out += std::string("\"") + key + "\":[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  out += ']';
}

}  // namespace

std::string op_json(const std::string& device_id, std::uint64_t seq, const std::string& payload) {
  return record_json("device_id", device_id, "seq", seq, payload);
}

std::string checkpoint_json(const std::string& device_id, std::uint64_t timestamp, const std::string& payload,
                            std::optional<std::uint64_t> device_seq) {
  std::string out = record_json("device_id", device_id, "timestamp", timestamp, payload);
  // Inserted before the closing brace, which makes device_seq the last key, as in the records that
  // parse_pull() expects.
  if (device_seq) out.insert(out.size() - 1, ",\"device_seq\":" + std::to_string(*device_seq));
  return out;
}

std::string snapshot_json(const std::string& device_id, std::uint64_t created_at, const std::string& payload) {
  return record_json("device_id", device_id, "created_at", created_at, payload);
}

std::string approval_json(const std::string& request_id, std::uint64_t updated_at, const std::string& payload) {
  return record_json("request_id", request_id, "updated_at", updated_at, payload);
}

std::string audit_json(const std::string& audit_id, std::uint64_t timestamp, const std::string& payload) {
  return record_json("audit_id", audit_id, "timestamp", timestamp, payload);
}

// The ops list is written even when empty, the others only when they hold something: a batch of
// checkpoints alone becomes {"ops":[],"checkpoints":[...]}.
std::string Batch::json() const {
  std::string out = "{";
  append_list(out, "ops", ops, true);
  append_list(out, "checkpoints", checkpoints, false);
  append_list(out, "snapshots", snapshots, false);
  append_list(out, "approvals", approvals, false);
  append_list(out, "audits", audits, false);
  return out + "}";
}

std::string url_encode(const std::string& text) {
  static const char* const hex = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned because isalnum is undefined for negative values and the shift below needs 0
  // to 255. The brace 0x7B becomes %7B, so {"d":0} becomes %7B%22d%22%3A0%7D.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---- Pull replies.

void PrintTo(const Record& r, std::ostream* os) {
  *os << "{" << r.id << ", " << r.number << ", " << r.payload.size() << " bytes";
  // The cast prints the byte as a number; a uint8_t would be streamed as a character.
  if (!r.payload.empty()) *os << " [" << static_cast<unsigned>(r.payload.front()) << ",...]";
  if (r.device_seq) *os << ", device_seq " << r.device_seq;
  *os << "}";
}

Record rec(std::string id, std::uint64_t number, std::vector<std::uint8_t> payload, std::uint64_t device_seq) {
  return Record{std::move(id), number, std::move(payload), device_seq};
}

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

namespace {

namespace dom = simdjson::dom;

[[noreturn]] void fault(const std::string& what) { throw std::runtime_error("pull reply: " + what); }

std::uint64_t as_u64(dom::element e, std::string_view where) {
  std::uint64_t v = 0;
  // A negative or fractional number fails here too, not just a wrong type.
  if (e.get_uint64().get(v)) fault(std::string(where) + " is not an unsigned integer");
  return v;
}

// Reads one record whose keys must be exactly `keys`, in that order. The position picks the field,
// so the id comes first, the number second and the payload third whatever they are called. A
// swapped, repeated or additional key faults at the first place that differs.
template <std::size_t N>
Record read_record(dom::element e, const std::array<std::string_view, N>& keys, std::string_view where) {
  dom::object obj;
  if (e.get_object().get(obj)) fault(std::string(where) + " is not an object");
  Record r;
  std::size_t i = 0;
  for (auto field : obj) {
    if (i >= N || field.key != keys[i]) fault(std::string(where) + ": unexpected key " + std::string(field.key));
    switch (i) {
      case 0: {
        std::string_view id;
        if (field.value.get_string().get(id)) fault(std::string(where) + ": id is not a string");
        r.id = std::string(id);
        break;
      }
      case 1: r.number = as_u64(field.value, where); break;
      case 2: {
        dom::array bytes;
        if (field.value.get_array().get(bytes)) fault(std::string(where) + ": payload is not an array");
        for (auto b : bytes) {
          const std::uint64_t v = as_u64(b, where);
          // Checked before the cast, which would turn 256 into 0.
          if (v > 255) fault(std::string(where) + ": payload byte above 255");
          r.payload.push_back(static_cast<std::uint8_t>(v));
        }
        break;
      }
      // Reached only with a fourth key, which checkpoints alone have.
      default: r.device_seq = as_u64(field.value, where); break;
    }
    ++i;
  }
  // The loop stops quietly when an object ends early: an op without its payload leaves i at 2, not
  // 3.
  if (i != N) fault(std::string(where) + ": missing keys");
  return r;
}

template <std::size_t N>
std::vector<Record> read_list(dom::element e, const std::array<std::string_view, N>& keys, std::string_view where) {
  dom::array arr;
  if (e.get_array().get(arr)) fault(std::string(where) + " is not an array");
  std::vector<Record> out;
  for (auto item : arr) out.push_back(read_record(item, keys, where));
  return out;
}

}  // namespace

// Accepts a reply only with all seven members in the order listed, so a test using it also checks
// the wire format.
PullReply parse_pull(const std::string& body) {
  // The switch below goes by position in this list; a change of order here needs the same change
  // in its cases.
  static constexpr std::array<std::string_view, 7> members{
      "version_vector", "ops", "checkpoints", "checkpoints_has_more", "snapshots", "approvals", "audits"};
  static constexpr std::array<std::string_view, 3> op_keys{"device_id", "seq", "payload"};
  static constexpr std::array<std::string_view, 4> checkpoint_keys{"device_id", "timestamp", "payload", "device_seq"};
  static constexpr std::array<std::string_view, 3> snapshot_keys{"device_id", "created_at", "payload"};
  static constexpr std::array<std::string_view, 3> approval_keys{"request_id", "updated_at", "payload"};
  static constexpr std::array<std::string_view, 3> audit_keys{"audit_id", "timestamp", "payload"};

  // The parsed elements point into the parser's memory, so it must outlive the loop; whatever goes
  // into the reply is copied out.
  dom::parser parser;
  dom::element doc;
  if (parser.parse(body).get(doc)) fault("not JSON: " + body.substr(0, 200));
  dom::object obj;
  if (doc.get_object().get(obj)) fault("not an object");
  PullReply reply;
  std::size_t i = 0;
  for (auto field : obj) {
    if (i >= members.size() || field.key != members[i]) fault("unexpected member " + std::string(field.key));
    switch (i) {
      case 0: {
        dom::object vv;
        if (field.value.get_object().get(vv)) fault("version_vector is not an object");
        for (auto entry : vv) {
          // simdjson keeps repeated keys when iterating, so a failed emplace is what reveals a
          // device listed twice.
          if (!reply.version_vector.emplace(std::string(entry.key), as_u64(entry.value, "version_vector")).second) {
            fault("version_vector repeats a device");
          }
        }
        break;
      }
      case 1: reply.ops = read_list(field.value, op_keys, "ops"); break;
      case 2: reply.checkpoints = read_list(field.value, checkpoint_keys, "checkpoints"); break;
      case 3:
        if (field.value.get_bool().get(reply.checkpoints_has_more)) fault("checkpoints_has_more is not a boolean");
        break;
      case 4: reply.snapshots = read_list(field.value, snapshot_keys, "snapshots"); break;
      case 5: reply.approvals = read_list(field.value, approval_keys, "approvals"); break;
      default: reply.audits = read_list(field.value, audit_keys, "audits"); break;
    }
    ++i;
  }
  if (i != members.size()) fault("missing members");
  return reply;
}

// ---- Vault client.

Headers VaultClient::headers() const {
  Headers h{{"x-tarnwick-protocol", "3"}};
  // An empty token sends no authorization header at all, which lets a test call without
  // credentials.
  if (!token.empty()) h.emplace_back("authorization", "Bearer " + token);
  return h;
}

HttpReply VaultClient::register_vault() const {
  return http_request(port, "POST", "/vault/" + vault + "/register", headers(), {}, source);
}

HttpReply VaultClient::push(const std::string& body) const {
  Headers h = headers();
  h.emplace_back("content-type", "application/json");
  // A push_port other than 0 sends pushes to that port while registrations and pulls stay on
  // `port`.
  return http_request(push_port != 0 ? push_port : port, "POST", "/vault/" + vault + "/ops", h, body, source);
}

// The query is appended as given, so values with reserved characters must already have gone
// through url_encode().
HttpReply VaultClient::pull(const std::string& query) const {
  return http_request(port, "GET", "/vault/" + vault + "/ops" + (query.empty() ? "" : "?" + query), headers(), {},
                      source);
}

// Throws on any status but 200, so a refusal cannot pass for an empty vault.
PullReply VaultClient::pull_records(const std::string& query) const {
  HttpReply reply = pull(query);
  if (reply.status != 200) {
    throw std::runtime_error("pull answered " + std::to_string(reply.status) + ": " + reply.body);
  }
  return parse_pull(reply.body);
}

// Returns once the request is written. The connection lasts no longer than the returned object,
// whose destructor drops a pull still waiting.
std::unique_ptr<PendingRequest> VaultClient::pull_pending(const std::string& query) const {
  return std::make_unique<PendingRequest>(
      port, request_text("GET", "/vault/" + vault + "/ops" + (query.empty() ? "" : "?" + query), headers(), {}));
}

// ---- Log lines.

std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without its newline counts as well, so a log read in the middle of a write may
    // yield a partial line.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// One number for each forwarding line of this vault, in log order. The id is lowered to match the
// marker, and stoul reads the digits right after it and ignores the rest of the line.
std::vector<std::size_t> forward_counts(const RelayProcess& relay, const std::string& vault) {
  std::string lower = vault;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  const std::string marker = "push_ops vault=" + lower + " stateless mode forwarded payloads to ";
  std::vector<std::size_t> counts;
  for (const auto& line : lines_with(relay.stdout_text(), marker)) {
    counts.push_back(std::stoul(line.substr(line.find(marker) + marker.size())));
  }
  return counts;
}

// Finds the count of its own push by comparing the log before and after, so no other push to the
// same vault may run meanwhile: two new lines throw just as none does.
std::size_t push_counted(const RelayProcess& relay, const VaultClient& client, const std::string& body) {
  const std::size_t before = forward_counts(relay, client.vault).size();
  HttpReply reply = client.push(body);
  if (reply.status != 200)
    throw std::runtime_error("push answered " + std::to_string(reply.status) + ": " + reply.body);
  // The relay writes the line before it answers.
  const auto counts = forward_counts(relay, client.vault);
  if (counts.size() != before + 1) throw std::runtime_error("push wrote no forwarding line");
  return counts.back();
}

// Pushes the same body again until a push reaches someone. The deadline is checked after each
// push, so even a limit of zero makes one attempt; 0 means that none was delivered.
std::size_t push_until_delivered(const RelayProcess& relay, const VaultClient& client, const std::string& body,
                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::size_t reached = push_counted(relay, client, body)) return reached;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- Temporary directory.

TempDir::TempDir() : path_(make_temp_dir()) {}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, and an exception out of a destructor
  // would end the process.
  std::filesystem::remove_all(path_, ec);
}

// Encodes n bytes of value 7 in the URL-safe alphabet without padding. For n = 1 the eight bits
// give B from the top six and w from the last two shifted left by four, so Bw; 32 bytes give 43
// characters.
std::string b64(std::size_t n) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Old bits shifted off the top were already written out; at most twelve are in use at a time.
    acc = (acc << 8) | 0x07;
    for (bits += 8; bits >= 6; bits -= 6) out += alphabet[(acc >> (bits - 6)) & 63];
  }
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

std::string random_vault_id() {
  // The generator is shared by all callers and changes with each draw, so threads must take turns.
  static std::mutex mutex;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(mutex);
  // The fixed 4 and 8 give the text the form of a random version 4 UUID.
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", random() & 0xffffffff, random() & 0xffff,
                     random() & 0xfff, random() & 0xfff, random() & 0xffffffffffffull);
}

}  // namespace tarnwick::testing
