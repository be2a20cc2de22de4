/*
 * Checks that open_library succeeds for a library that cannot be found when its only slot already
 * holds an address.
 */
#include "kestrova/platform/system_library.hpp"

#include <gtest/gtest.h>

namespace kestrova::system_libraries {
namespace {

constexpr const char* MISSING_LIBRARY = "libkestrova_no_such_library.so.1";

TEST(OpenLibraryTest, OpensNothingWhenTheLinkSuppliedEveryAddress) {
  // An int, not a function: only its address is compared, so linked must never be called.
  int target = 0;
  Function<int()> linked{"kestrova_function", &target};
  Slot* const slots[] = {&linked};
  EXPECT_TRUE(open_library(MISSING_LIBRARY, slots).has_value());
  // The preset address must survive the call unchanged.
  EXPECT_EQ(linked.address, &target);
}

}  // namespace
}  // namespace kestrova::system_libraries
