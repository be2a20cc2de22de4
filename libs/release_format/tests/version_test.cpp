#include "kestrova/release_format/version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrova::self_update {
namespace {

TEST(IsNewerVersionTest, ComparesAgainstTheRunningVersion) {
  struct Case {
    std::string available;
    bool newer;
  };
  const Case cases[] = {
      {"0.1.1", true},
      {"0.2", true},
      {"0.10.0", true},  // Numbers, not text.
      {"v0.2.0", true},
      {"vv0.2.0", true},
      {" 0.2.0 ", true},
      {"\u00A00.2.0\u3000\t", true},  // Non-ASCII white space is removed too.
      {"0.1.0.1", true},
      {"1.0.0-beta", true},  // 0-beta is dropped: 1, 0.
      {"0..2", true},        // The empty piece is dropped: 0, 2.
      {"+0.+2", true},       // One leading '+' is part of a number.
      {"0.1.0", false},
      {"0.1", false},
      {"0.1.0.0", false},
      {"0.1.0-rc1", false},
      {"0.0.9", false},
      {"V1.0.0", false},  // V1 is dropped: 0, 0.
      {"", false},
      {"latest", false},
      {"0.1.99999999999999999999", false},  // Past 64 bits: dropped.
      {"0.1.18446744073709551615", true},   // The largest 64-bit number still counts.
      {"++1", false},
      {"0. 2", false},  // A piece with a blank is dropped.
      {"-1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("available '" + c.available + "'");
    EXPECT_EQ(is_newer_version(CURRENT_VERSION, c.available), c.newer);
  }
}

TEST(IsNewerVersionTest, ReadsTheCurrentVersionTheSameWay) {
  EXPECT_TRUE(is_newer_version(" v0.1 ", "0.1.1"));
  EXPECT_FALSE(is_newer_version("1.0", "v0.9"));
  EXPECT_FALSE(is_newer_version("", ""));
  EXPECT_TRUE(is_newer_version("latest", "0.0.1"));
}

}  // namespace
}  // namespace kestrova::self_update
