#include "http/request_body.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tarnwick::http {
namespace {
constexpr std::size_t FIRST_CAPACITY = 16 * 1024;
}  // namespace

void BodyBuffer::discard() {
  discarding_ = true;
  data_.reset();
  size_ = capacity_ = 0;
  if (claim_) claim_->release();
}

bool BodyBuffer::reserve_more(std::uint64_t more) {
  if (discarding_) {
    received_ += more;
    return true;
  }
  const std::uint64_t needed = size_ + more + simdjson::SIMDJSON_PADDING;
  if (needed > capacity_ && !grow_to(needed)) return false;
  received_ += more;
  return true;
}

bool BodyBuffer::grow_to(std::uint64_t needed) {
  // Doubling keeps the copies cheap (realloc moves large blocks by remapping);
  // a declared length caps the last step so nothing is wasted.
  std::uint64_t target = std::max<std::uint64_t>(needed, 2 * std::uint64_t{capacity_});
  if (size_ + simdjson::SIMDJSON_PADDING < needed) target = std::max<std::uint64_t>(target, FIRST_CAPACITY);
  if (declared_ != 0) target = std::max(needed, std::min(target, declared_ + simdjson::SIMDJSON_PADDING));
  if (claim_ && !claim_->grow(target - capacity_)) return false;
  char* grown = static_cast<char*>(std::realloc(data_.get(), target));
  if (!grown) throw std::bad_alloc();
  static_cast<void>(data_.release());  // realloc has moved or freed the old block
  data_.reset(grown);
  capacity_ = target;
  return true;
}

void BodyBuffer::append(const void* bytes, std::size_t n) {
  if (discarding_ || n == 0) return;
  std::memcpy(data_.get() + size_, bytes, n);
  size_ += n;
}

}  // namespace tarnwick::http
