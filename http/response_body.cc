#include "http/response_body.h"

namespace tarnwick::http {

ResponseText::ResponseText(std::string text, MemoryBudget::Lease lease)
    : own_(std::move(text)), lease_(std::move(lease)) {
  lease_.shrink_to(own_.capacity());
}

ResponseText& ResponseText::operator=(const ResponseText& other) {
  if (this != &other) {
    lease_.release();
    own_ = other.own_;
    shared_ = other.shared_;
  }
  return *this;
}

ResponseText& ResponseText::operator=(std::string text) {
  shared_.reset();
  lease_.release();
  own_ = std::move(text);
  return *this;
}

void ResponseText::clear() {
  shared_.reset();
  lease_.release();
  own_.clear();
  own_.shrink_to_fit();
}

std::uint64_t ResponseText::unleased_bytes() const {
  if (shared_ || own_.empty()) return 0;
  const std::uint64_t held = own_.capacity();
  return held > lease_.bytes() ? held - lease_.bytes() : 0;
}

}  // namespace tarnwick::http
