#include "kestrova/release_format/hex.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrova::self_update {
namespace {

TEST(HexTest, DecodesPairsOfEitherCase) {
  const auto bytes = from_hex("00fFA1");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x00, 0xFF, 0xA1}));
  EXPECT_EQ(to_hex(*bytes), "00ffa1");
  EXPECT_EQ(from_hex("0x00").error(), "invalid character 'x' at position 1");
  EXPECT_EQ(from_hex("\n").error(), "invalid character byte 0x0a at position 0");
}

}  // namespace
}  // namespace kestrova::self_update
