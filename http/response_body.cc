/*
 * Keeps a response's text and its memory lease in step as the text is set, copied or cleared. A
 * lease is trimmed to the capacity of its text rather than the length, because spare room is
 * memory held too.
 */
#include "http/response_body.h"

namespace tarnwick::http {

ResponseText::ResponseText(std::string text, MemoryBudget::Lease lease)
    : own_(std::move(text)), lease_(std::move(lease)) {
  lease_.shrink_to(own_.capacity());
}

ResponseText::ResponseText(TextBuffer text, MemoryBudget::Lease lease)
    : buffer_(std::move(text)), lease_(std::move(lease)) {
  lease_.shrink_to(buffer_.capacity());
}

ResponseText& ResponseText::operator=(const ResponseText& other) {
  if (this != &other) {
    // Copied before anything is released, so a failed allocation leaves this body as it was.
    std::string copy = other.buffer_.capacity() ? std::string(other.view()) : other.own_;
    lease_.release();
    buffer_.reset();
    own_ = std::move(copy);
    shared_ = other.shared_;
  }
  return *this;
}

ResponseText& ResponseText::operator=(std::string text) {
  shared_.reset();
  lease_.release();
  buffer_.reset();
  own_ = std::move(text);
  return *this;
}

void ResponseText::clear() {
  shared_.reset();
  lease_.release();
  buffer_.reset();
  own_.clear();
  own_.shrink_to_fit();
}

std::uint64_t ResponseText::unleased_bytes() const {
  if (shared_) return 0;
  const std::uint64_t held = buffer_.capacity() ? buffer_.capacity() : own_.capacity();
  // An empty string can still report a capacity, which is not charged.
  if (buffer_.capacity() == 0 && own_.empty()) return 0;
  return held > lease_.bytes() ? held - lease_.bytes() : 0;
}

}  // namespace tarnwick::http
