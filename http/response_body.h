// The body of a Response: text of its own (a string, or a large body's
// text buffer: http/text_buffer.h), or text shared with other responses
// (one encoding of an answer that many requests get, held once).
// Text may come with the memory-budget lease it was built under, so that
// an answer is charged from before it is built until it has been written:
// the server charges the budget only for what a body holds beyond its lease
// (unleased_bytes()). Shared text is charged once, by whoever built it.
//
// A body is used by one connection at a time; SharedText is immutable once
// shared and may be held by responses on any thread.
#pragma once

#include "http/memory_budget.h"
#include "http/text_buffer.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::http {

// Text that many responses write as it is; freed, and its lease given
// back, when the last of them is done.
struct SharedText {
  std::string text;
  MemoryBudget::Lease lease;
};

class ResponseText {
 public:
  ResponseText() = default;
  ResponseText(std::string text) : own_(std::move(text)) {}  // NOLINT: text converts implicitly
  ResponseText(const char* text) : own_(text) {}             // NOLINT
  // Own text charged to `lease`, which is trimmed to what the text holds.
  ResponseText(std::string text, MemoryBudget::Lease lease);
  // A text buffer's text, charged to `lease`, which is trimmed to the
  // buffer's capacity.
  ResponseText(TextBuffer text, MemoryBudget::Lease lease);
  explicit ResponseText(std::shared_ptr<const SharedText> shared) : shared_(std::move(shared)) {}
  // A copy shares shared text; a copy of own text is its own, unleased.
  ResponseText(const ResponseText& other)
      : own_(other.buffer_.capacity() ? std::string(other.view()) : other.own_), shared_(other.shared_) {}
  ResponseText& operator=(const ResponseText& other);
  ResponseText(ResponseText&&) noexcept = default;
  ResponseText& operator=(ResponseText&&) noexcept = default;

  ResponseText& operator=(std::string text);

  std::string_view view() const {
    if (shared_) return shared_->text;
    return buffer_.capacity() ? buffer_.view() : std::string_view(own_);
  }
  operator std::string_view() const { return view(); }  // NOLINT
  const char* data() const { return view().data(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  // Drops the text, its share and its lease.
  void clear();

  // Bytes this body holds that no lease covers: what the server charges for it.
  std::uint64_t unleased_bytes() const;

  friend bool operator==(const ResponseText& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& out, const ResponseText& t) { return out << t.view(); }

 private:
  std::string own_;
  TextBuffer buffer_;          // the own text instead of own_ when it has a capacity
  MemoryBudget::Lease lease_;  // over own_ or buffer_; released before buffer_ goes back
  std::shared_ptr<const SharedText> shared_;
};

// The Beast body type of Response: written from the text where it lies.
struct ResponseBody {
  using value_type = ResponseText;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class writer {  // NOLINT(readability-identifier-naming): the name Beast's Body concept requires
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::system::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      return {{boost::asio::const_buffer(body_.data(), body_.size()), false}};
    }

   private:
    const value_type& body_;
  };
};

}  // namespace tarnwick::http
