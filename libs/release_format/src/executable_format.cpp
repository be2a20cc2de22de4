#include "kestrova/release_format/executable_format.hpp"

#include <cstdint>

namespace kestrova::self_update {
namespace {

// The little-endian number of `width` bytes at `offset`; the caller has checked the bounds.
std::uint32_t little_endian(std::span<const std::byte> bytes, std::size_t offset, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t n = width; n > 0; --n) {
    value = (value << 8) | std::to_integer<std::uint32_t>(bytes[offset + n - 1]);
  }
  return value;
}

bool starts_with(std::span<const std::byte> bytes, std::size_t offset, std::span<const std::uint8_t> expected) {
  if (offset > bytes.size() || bytes.size() - offset < expected.size()) {
    return false;
  }
  for (std::size_t n = 0; n < expected.size(); ++n) {
    if (std::to_integer<std::uint8_t>(bytes[offset + n]) != expected[n]) {
      return false;
    }
  }
  return true;
}

constexpr std::size_t ELF_HEADER_SIZE = 64;  // Of class 64.
constexpr std::uint8_t ELF_MAGIC[] = {0x7f, 'E', 'L', 'F'};
constexpr std::uint8_t ELF_CLASS_64 = 2;
constexpr std::uint8_t ELF_LITTLE_ENDIAN = 1;
constexpr std::uint32_t ELF_TYPE_EXEC = 2;
constexpr std::uint32_t ELF_TYPE_DYN = 3;
constexpr std::uint32_t ELF_MACHINE_X86_64 = 62;

bool is_linux_x86_64(std::span<const std::byte> bytes) {
  if (bytes.size() < ELF_HEADER_SIZE || !starts_with(bytes, 0, ELF_MAGIC)) {
    return false;
  }
  const std::uint32_t type = little_endian(bytes, 16, 2);
  return std::to_integer<std::uint8_t>(bytes[4]) == ELF_CLASS_64 &&
         std::to_integer<std::uint8_t>(bytes[5]) == ELF_LITTLE_ENDIAN &&
         (type == ELF_TYPE_EXEC || type == ELF_TYPE_DYN) && little_endian(bytes, 18, 2) == ELF_MACHINE_X86_64;
}

constexpr std::uint8_t DOS_MAGIC[] = {'M', 'Z'};
constexpr std::size_t DOS_HEADER_SIZE = 0x40;
constexpr std::size_t E_LFANEW_OFFSET = 0x3C;
constexpr std::uint8_t PE_SIGNATURE[] = {'P', 'E', 0, 0};
constexpr std::size_t COFF_HEADER_SIZE = 20;  // After the signature.
constexpr std::uint32_t PE_MACHINE_AMD64 = 0x8664;

bool is_windows_x64(std::span<const std::byte> bytes) {
  if (bytes.size() < DOS_HEADER_SIZE || !starts_with(bytes, 0, DOS_MAGIC)) {
    return false;
  }
  const std::size_t pe = little_endian(bytes, E_LFANEW_OFFSET, 4);
  // Compared as a remainder, so that no sum can overflow.
  if (pe > bytes.size() || bytes.size() - pe < sizeof PE_SIGNATURE + COFF_HEADER_SIZE) {
    return false;
  }
  return starts_with(bytes, pe, PE_SIGNATURE) && little_endian(bytes, pe + sizeof PE_SIGNATURE, 2) == PE_MACHINE_AMD64;
}

}  // namespace

bool is_executable_for(std::span<const std::byte> bytes, ExecutableSystem system) {
  switch (system) {
    case ExecutableSystem::LinuxX86_64:
      return is_linux_x86_64(bytes);
    case ExecutableSystem::WindowsX64:
      return is_windows_x64(bytes);
    case ExecutableSystem::NotAnExecutable:
    case ExecutableSystem::Other:
      return false;
  }
  return false;
}

}  // namespace kestrova::self_update
