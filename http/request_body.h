// The request body type: a std::string that never reserves more than it has
// received plus a bounded step (a large Content-Length alone costs nothing),
// and that ends with SIMDJSON_PADDING spare bytes so that it can be parsed in place.
#pragma once

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace tarnwick::http {

struct RequestBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::system::error_code& ec) {
      constexpr std::uint64_t kFirstReserve = 1 << 20;
      if (length) body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kFirstReserve)) +
                                simdjson::SIMDJSON_PADDING);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return boost::beast::buffer_bytes(buffers);
    }

    void finish(boost::system::error_code& ec) {
      body_.reserve(body_.size() + simdjson::SIMDJSON_PADDING);
      ec = {};
    }

   private:
    value_type& body_;
  };
};

}  // namespace tarnwick::http
