// The request body type. Its buffer grows with what has been received (a
// large Content-Length alone costs nothing), never past the declared length,
// keeps SIMDJSON_PADDING spare bytes after the text so that it can be parsed
// in place, and is charged to its claim on the body ledger as it grows: when
// the claim cannot grow, the read fails with BODY_OVER_BUDGET. In discard mode (a body
// the handler did not want) bytes are counted and dropped.
#pragma once

#include "http/body_ledger.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace tarnwick::http {

// The error of a body read whose claim could not grow.
inline const boost::system::error_code BODY_OVER_BUDGET = make_error_code(boost::asio::error::no_buffer_space);

class BodyBuffer {
 public:
  BodyBuffer() = default;

  std::string_view text() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  // Bytes after text() that may be read (at least SIMDJSON_PADDING once the body is complete).
  std::size_t capacity() const { return capacity_; }
  const char* data() const { return data_.get(); }
  // Bytes received, stored or not.
  std::uint64_t received() const { return received_; }

  // Charges growth to `claim` from now on (nullptr: uncharged).
  void charge_to(BodyLedger::Claim* claim) { claim_ = claim; }
  // Drops what arrives from now on (and what is held).
  void discard();

 private:
  friend struct RequestBody;
  // Makes room for `more` bytes beyond size(); false when the claim refused.
  bool reserve_more(std::uint64_t more);
  bool grow_to(std::uint64_t needed);
  void append(const void* bytes, std::size_t n);

  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t declared_ = 0;  // 0 when the length is not known ahead
  bool discarding_ = false;
  BodyLedger::Claim* claim_ = nullptr;
};

struct RequestBody {
  using value_type = BodyBuffer;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {  // NOLINT(readability-identifier-naming): the name Beast's Body concept requires
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      body_.declared_ = length.value_or(0);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      const std::size_t n = boost::beast::buffer_bytes(buffers);
      if (!body_.reserve_more(n)) {
        ec = BODY_OVER_BUDGET;
        return 0;
      }
      for (auto b : boost::beast::buffers_range_ref(buffers)) body_.append(b.data(), b.size());
      ec = {};
      return n;
    }

    void finish(boost::system::error_code& ec) {
      ec = body_.reserve_more(0) ? boost::system::error_code{} : BODY_OVER_BUDGET;
    }

   private:
    value_type& body_;
  };
};

}  // namespace tarnwick::http
