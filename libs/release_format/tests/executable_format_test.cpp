#include "kestrova/release_format/executable_format.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "test_support.hpp"

namespace kestrova::self_update {
namespace {

using testing::executable_header;

std::span<const std::byte> bytes_of(const std::string& text) { return std::as_bytes(std::span(text)); }

// Each row changes one thing in a header that passes (or takes its whole header as it is).
TEST(ExecutableFormatTest, TakesOnlyAnExecutableForTheSystemFromItsHeader) {
  using System = ExecutableSystem;
  const std::string elf = executable_header(System::LinuxX86_64);
  const std::string pe = executable_header(System::WindowsX64);
  struct Case {
    std::string name;
    System system;
    std::string bytes;
    bool taken;
  };
  const auto with = [](std::string bytes, std::size_t at, std::string_view put) {
    bytes.replace(at, put.size(), put);
    return bytes;
  };
  // The same PE header with its signature at 0x80 instead of right after the DOS header.
  const std::string further_on = with(with(std::string(0x80, '\0') + pe.substr(0x40), 0, "MZ"), 0x3C, "\x80");
  const Case cases[] = {
      {"ELF position-independent executable", System::LinuxX86_64, elf, true},
      {"ELF executable of fixed address", System::LinuxX86_64, with(elf, 16, std::string("\x02\x00", 2)), true},
      {"ELF with a body", System::LinuxX86_64, elf + "code", true},
      {"ELF object file", System::LinuxX86_64, with(elf, 16, std::string("\x01\x00", 2)), false},
      {"ELF core file", System::LinuxX86_64, with(elf, 16, std::string("\x04\x00", 2)), false},
      {"ELF of class 32", System::LinuxX86_64, with(elf, 4, "\x01"), false},
      {"ELF big-endian", System::LinuxX86_64, with(elf, 5, "\x02"), false},
      {"ELF for AArch64", System::LinuxX86_64, with(elf, 18, std::string("\xb7\x00", 2)), false},
      {"ELF for i386", System::LinuxX86_64, with(elf, 18, std::string("\x03\x00", 2)), false},
      {"ELF machine in the high byte", System::LinuxX86_64, with(elf, 18, std::string("\x00\x3e", 2)), false},
      {"ELF header cut short", System::LinuxX86_64, elf.substr(0, 63), false},
      {"ELF magic broken", System::LinuxX86_64, with(elf, 1, "e"), false},
      {"empty file", System::LinuxX86_64, "", false},
      {"shell script", System::LinuxX86_64, "#!/bin/sh\necho hello\n" + std::string(64, ' '), false},
      {"PE on Linux", System::LinuxX86_64, pe, false},

      {"PE for x64", System::WindowsX64, pe, true},
      {"PE with a body", System::WindowsX64, pe + "code", true},
      {"PE signature further on", System::WindowsX64, further_on, true},
      {"PE for i386", System::WindowsX64, with(pe, 0x44, std::string("\x4c\x01", 2)), false},
      {"PE for ARM64", System::WindowsX64, with(pe, 0x44, std::string("\x64\xaa", 2)), false},
      {"PE signature broken", System::WindowsX64, with(pe, 0x42, "X"), false},
      {"DOS program without a PE header", System::WindowsX64, with(std::string(0x40, '\0'), 0, "MZ"), false},
      {"e_lfanew past the end", System::WindowsX64, with(pe, 0x3C, std::string("\xff\xff\xff\xff", 4)), false},
      {"COFF header cut short", System::WindowsX64, pe.substr(0, pe.size() - 1), false},
      {"MZ broken", System::WindowsX64, with(pe, 0, "ZM"), false},
      {"empty file", System::WindowsX64, "", false},
      {"ELF on Windows", System::WindowsX64, elf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_executable_for(bytes_of(c.bytes), c.system), c.taken);
  }
}

}  // namespace
}  // namespace kestrova::self_update
