#include "kestrova/transport/byte_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "kestrova/platform/platform.hpp"

namespace kestrova::self_update {
namespace {
constexpr std::size_t FIRST_CAPACITY = 64 * 1024;
}  // namespace

ByteBuffer::~ByteBuffer() { platform::unmap_memory({data_, data_ != nullptr ? limit_ : 0}); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      limit_(other.limit_) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    platform::unmap_memory({data_, data_ != nullptr ? limit_ : 0});
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    limit_ = other.limit_;
  }
  return *this;
}

bool ByteBuffer::reserve_more(std::size_t count) {
  if (count > limit_ - size_) {
    return false;
  }
  const std::size_t needed = size_ + count;
  if (needed > capacity_) {
    const std::size_t doubled = capacity_ > limit_ / 2 ? limit_ : capacity_ * 2;
    const std::size_t capacity = std::min(limit_, std::max({needed, doubled, FIRST_CAPACITY}));
    if (data_ == nullptr) {
      // The limit's memory at once, so that growing never moves nor copies: a realloc that cannot
      // remap (the C library's heap below its mapping threshold, or a mapping whose large-page
      // advice split it) copies, and holds both copies while it does.
      const auto memory = platform::map_memory(limit_);
      if (!memory) {
        throw std::bad_alloc();
      }
      data_ = memory->data();
    }
    capacity_ = capacity;
  }
  return true;
}

bool ByteBuffer::append(std::span<const std::byte> bytes) {
  if (!reserve_more(bytes.size())) {
    return false;
  }
  if (!bytes.empty()) {
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
  }
  size_ += bytes.size();
  return true;
}

}  // namespace kestrova::self_update
