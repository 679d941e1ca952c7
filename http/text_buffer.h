// A block of text memory for a large body, taken from the idle buffers of
// a memory budget (MemoryBudget::take_text) or made fresh, and given back
// to that budget's idle buffers when dropped: a large answer then reuses
// pages already mapped and touched instead of having the kernel map, zero
// and unmap fresh ones for each (blocks of 128 KiB or more are mapped apart:
// relay/server/allocator_tuning.h).
//
// Its bytes are not initialised: the writer fills [0, size()). Move-only;
// used by one thread at a time, dropped on any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace tarnwick::http {

class MemoryBudget;

class TextBuffer {
 public:
  TextBuffer() = default;
  // A buffer of its own, freed when dropped.
  static TextBuffer fresh(std::size_t capacity);
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer() { reset(); }

  char* data() { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return size_; }
  // The text's length, at most capacity().
  void set_size(std::size_t size) { size_ = size < capacity_ ? size : capacity_; }
  std::string_view view() const { return {bytes_.get(), size_}; }
  // Gives the memory back (to its budget's idle buffers, or frees it).
  void reset();

 private:
  friend class MemoryBudget;
  TextBuffer(std::unique_ptr<char[]> bytes, std::size_t capacity, MemoryBudget* home)
      : bytes_(std::move(bytes)), capacity_(capacity), home_(home) {}

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  MemoryBudget* home_ = nullptr;
};

}  // namespace tarnwick::http
