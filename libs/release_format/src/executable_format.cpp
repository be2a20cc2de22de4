#include "kestrova/release_format/executable_format.hpp"

namespace kestrova::self_update {

// The same reading of the headers as the version's, so that the swap, the release tool and the
// version reader agree on what is an executable for which system.
bool is_executable_for(std::span<const std::byte> bytes, ExecutableSystem system) {
  if (system != ExecutableSystem::LinuxX86_64 && system != ExecutableSystem::WindowsX64) {
    return false;
  }
  return read_executable_info(bytes).system == system;
}

}  // namespace kestrova::self_update
