// A fresh name in the system's temporary folder for what one test makes there and removes again.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace kestrova::testing {

// `prefix` and a random number under the temporary folder; nothing is made there. Tests run side by
// side in processes of their own, so each needs a name no other one takes.
inline std::filesystem::path unique_temp_path(std::string_view prefix) {
  std::random_device entropy;
  std::mt19937_64 random((std::uint64_t{entropy()} << 32) ^ entropy() ^
                         static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(random()));
}

}  // namespace kestrova::testing
