// Whether a file is an executable for a given system, judged from its header alone: what the
// updater installs and the publisher releases must start on the system it is for.
#pragma once

#include <cstddef>
#include <span>

#include "kestrova/release_format/embedded_version.hpp"

namespace kestrova::self_update {

// The system this program is built for.
constexpr ExecutableSystem THIS_EXECUTABLE_SYSTEM =
#ifdef _WIN32
    ExecutableSystem::WindowsX64;
#else
    ExecutableSystem::LinuxX86_64;
#endif

// True when `bytes` begin as an executable of `system`:
// - LinuxX86_64: an ELF header of class 64, little-endian, for EM_X86_64, of type EXEC or DYN
//   (a position-independent executable is DYN);
// - WindowsX64: "MZ", then at e_lfanew (offset 0x3C, little-endian) "PE\0\0", a COFF header
//   whose Machine is AMD64 (0x8664) and a PE32+ optional header, all inside `bytes`.
// The headers are read as read_executable_info reads them (embedded_version.hpp).
// Anything shorter than its header, or of another kind (a script, an empty file), is not.
bool is_executable_for(std::span<const std::byte> bytes, ExecutableSystem system);

}  // namespace kestrova::self_update
