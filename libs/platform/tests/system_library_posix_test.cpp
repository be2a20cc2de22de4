// Opening a library by its soname: the POSIX build's way to reach libcurl, libcrypto, libsodium and
// ICU on first use (the Windows build links them and never opens one).
#include "kestrova/platform/system_library.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>

namespace kestrova::system_libraries {
namespace {

constexpr const char* MISSING_LIBRARY = "libkestrova_no_such_library.so.1";

TEST(OpenLibraryPosixTest, FillsEveryRowAndCallsThroughIt) {
  Function<std::size_t(const char*)> length{"strlen"};
  Function<int(char*, std::size_t, const char*, ...)> format{"snprintf"};  // Extra arguments passed on.
  Slot* const slots[] = {&length, &format};
  const auto opened = open_library("libc.so.6", slots);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  std::array<char, 32> buffer{};
  EXPECT_EQ(format(buffer.data(), buffer.size(), "%s %d %.1f", "call", 42, 2.5), 11);
  EXPECT_EQ(std::string(buffer.data()), "call 42 2.5");
  EXPECT_EQ(length(buffer.data()), 11U);
}

TEST(OpenLibraryPosixTest, RefusesTheWholeLibraryWhenAFunctionIsMissing) {
  Function<std::size_t(const char*)> length{"strlen"};
  Function<int()> missing{"kestrova_no_such_function"};
  Slot* const slots[] = {&length, &missing};
  const auto opened = open_library("libc.so.6", slots);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "libc.so.6: undefined symbol: kestrova_no_such_function");
  EXPECT_EQ(length.address, nullptr);  // Nothing half-filled.
}

TEST(OpenLibraryPosixTest, FailsWithTheLoadersReasonForAMissingLibrary) {
  Function<int()> function{"kestrova_function"};
  Slot* const slots[] = {&function};
  const auto opened = open_library(MISSING_LIBRARY, slots);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message,
            std::string(MISSING_LIBRARY) + ": cannot open shared object file: No such file or directory");
}

}  // namespace
}  // namespace kestrova::system_libraries
