#include "kestrova/transport/byte_buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrova::self_update {
namespace {

TEST(ByteBufferTest, GrowsUpToItsLimitAndNoFurther) {
  constexpr std::size_t LIMIT = 300'000;
  ByteBuffer buffer(LIMIT);
  const std::vector<std::byte> chunk(70'000, std::byte{7});
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(buffer.append(chunk));
    EXPECT_LE(buffer.capacity(), LIMIT);
  }
  const std::vector<std::byte> rest(LIMIT - buffer.size(), std::byte{9});
  const std::vector<std::byte> one(1, std::byte{1});
  ASSERT_TRUE(buffer.append(rest));  // Exactly the limit is allowed.
  EXPECT_EQ(buffer.size(), LIMIT);
  EXPECT_EQ(buffer.capacity(), LIMIT);
  EXPECT_FALSE(buffer.append(one));  // One byte more is not, and nothing is appended.
  EXPECT_EQ(buffer.size(), LIMIT);
  EXPECT_EQ(buffer.bytes()[0], std::byte{7});
  EXPECT_EQ(buffer.bytes()[LIMIT - 1], std::byte{9});
  EXPECT_TRUE(buffer.append({}));
}

TEST(ByteBufferTest, MovesItsBytesOnlyWhenAnAppendDoesNotFit) {
  ByteBuffer buffer(1'000'000);
  const std::vector<std::byte> chunk(1000, std::byte{3});
  ASSERT_TRUE(buffer.append(chunk));
  const std::size_t capacity = buffer.capacity();
  const std::byte* const first = buffer.bytes().data();
  while (buffer.fits_in_place(chunk.size())) {
    ASSERT_TRUE(buffer.append(chunk));
    EXPECT_EQ(buffer.bytes().data(), first);  // A view taken before stays valid.
  }
  EXPECT_EQ(buffer.capacity(), capacity);

  // Room made ahead is room an append then finds: the same growth, and no move at the append.
  ASSERT_TRUE(buffer.reserve_more(chunk.size()));
  EXPECT_EQ(buffer.capacity(), 2 * capacity);
  const std::byte* const grown = buffer.bytes().data();
  ASSERT_TRUE(buffer.append(chunk));
  EXPECT_EQ(buffer.bytes().data(), grown);
  EXPECT_EQ(buffer.bytes()[buffer.size() - 1], std::byte{3});

  const std::size_t size = buffer.size();
  EXPECT_TRUE(buffer.reserve_more(buffer.limit() - size));  // Up to the limit exactly.
  EXPECT_EQ(buffer.capacity(), buffer.limit());
  EXPECT_FALSE(buffer.reserve_more(buffer.limit() - size + 1));
  EXPECT_EQ(buffer.size(), size);
}

TEST(ByteBufferTest, GrowsInPlaceSoThatItNeverHoldsASecondCopy) {
  // A body of unknown length, 64 MiB in 1 MiB pieces: a buffer that moved to grow would have held
  // the old and the new storage at once, twice the body at the last move.
  constexpr std::size_t LIMIT = 64 * 1024 * 1024;
  ByteBuffer buffer(LIMIT);
  const std::vector<std::byte> piece(1024 * 1024, std::byte{5});
  ASSERT_TRUE(buffer.append(piece));
  const std::byte* const first = buffer.bytes().data();
  while (buffer.size() < LIMIT) {
    ASSERT_TRUE(buffer.append(piece));
    ASSERT_EQ(buffer.bytes().data(), first);
  }
  EXPECT_EQ(buffer.capacity(), LIMIT);
  EXPECT_EQ(buffer.bytes()[LIMIT - 1], std::byte{5});
}

TEST(ByteBufferTest, RefusesAChunkLargerThanTheLimitOutright) {
  ByteBuffer buffer(10);
  const std::vector<std::byte> big(11);
  EXPECT_FALSE(buffer.append(big));
  EXPECT_EQ(buffer.size(), 0U);
  EXPECT_EQ(buffer.capacity(), 0U);
}

}  // namespace
}  // namespace kestrova::self_update
