// A growable byte buffer with a hard capacity limit, for a release held whole in memory.
#pragma once

#include <cstddef>
#include <span>

namespace kestrova::self_update {

// Grows geometrically but never past its limit. At its first growth it takes memory of its own for
// the whole limit (platform::map_memory), whose pages cost nothing until written: its capacity
// then grows within that, the contents never move or are copied, so a body of unknown length holds
// no second copy of itself at any moment, and capacity not yet written costs no memory.
class ByteBuffer {
 public:
  ByteBuffer() = default;  // Holds nothing and takes nothing.
  explicit ByteBuffer(std::size_t limit) : limit_(limit) {}
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Appends `bytes`; false, with nothing appended, when the size would pass the limit. A view of
  // the contents taken before stays valid across an append that fits in the capacity (see
  // fits_in_place); callers hold no view across one that grows it. Running out of memory (or of
  // address space for the limit) throws std::bad_alloc, which ends the process.
  bool append(std::span<const std::byte> bytes);

  // Grows the capacity as append would for `count` more bytes, without appending them; false, with
  // nothing changed, when the size would pass the limit. A body whose length is known gets all
  // its room this way at once, rather than by doubling as it arrives.
  bool reserve_more(std::size_t count);

  bool fits_in_place(std::size_t count) const { return count <= capacity_ - size_; }

  // The capacity not yet used. Whatever is written there means nothing: the next appends copy
  // their bytes over it. Valid until the storage moves.
  std::span<std::byte> spare_capacity() { return {data_ + size_, capacity_ - size_}; }

  // Makes the first `count` bytes of the spare capacity, which the caller has written (a decoder
  // writing straight into the buffer), part of the contents. `count` is at most its size.
  void commit(std::size_t count) { size_ += count < capacity_ - size_ ? count : capacity_ - size_; }

  std::span<const std::byte> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t limit() const { return limit_; }

 private:
  std::byte* data_ = nullptr;  // Memory for the whole limit, or nullptr before the first growth.
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t limit_ = 0;
};

}  // namespace kestrova::self_update
