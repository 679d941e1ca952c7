/*
 * Passes sole ownership of a text block from one buffer to the next and, at the end, either to the
 * budget it belongs to or back to the heap; a null home means a plain free.
 */
#include "http/text_buffer.h"

#include "http/memory_budget.h"

namespace tarnwick::http {

TextBuffer TextBuffer::fresh(std::size_t capacity) {
  // new char[] leaves the bytes as they come: nothing touches a page the
  // text does not reach.
  return TextBuffer(std::unique_ptr<char[]>(new char[capacity]), capacity, nullptr);
}

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), capacity_(other.capacity_), size_(other.size_), home_(other.home_) {
  // Moving empties only the pointer. With the capacity zeroed as well, set_size() on the
  // moved-from buffer clamps to 0.
  other.capacity_ = 0;
  other.size_ = 0;
  other.home_ = nullptr;
}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this != &other) {
    // The old block must go to its own home with its own capacity and size, so this comes before
    // the fields are overwritten.
    reset();
    bytes_ = std::move(other.bytes_);
    capacity_ = other.capacity_;
    size_ = other.size_;
    home_ = other.home_;
    other.capacity_ = 0;
    other.size_ = 0;
    other.home_ = nullptr;
  }
  return *this;
}

void TextBuffer::reset() {
  if (bytes_ && home_) home_->keep_idle(std::move(bytes_), capacity_, size_);
  bytes_.reset();
  capacity_ = 0;
  size_ = 0;
  home_ = nullptr;
}

}  // namespace tarnwick::http
