#include "kestrova/release_format/embedded_version.hpp"

#include <gtest/gtest.h>

#include <kestrova/build_settings.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/text/text.hpp"

namespace kestrova::self_update {
namespace {

using Bytes = std::vector<std::byte>;

void put(Bytes& out, std::uint64_t at, std::uint64_t value, std::size_t size) {
  if (out.size() < at + size) {
    out.resize(at + size);
  }
  for (std::size_t i = 0; i < size; ++i) {
    out[at + i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
  }
}
void put_text(Bytes& out, std::uint64_t at, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    put(out, at + i, static_cast<unsigned char>(text[i]), 1);
  }
}
void pad4(Bytes& out) { out.resize((out.size() + 3) & ~std::size_t{3}); }

// One ELF note as the linker lays it out.
Bytes note(std::string_view owner, std::uint32_t type, std::string_view descriptor) {
  Bytes out;
  put(out, 0, owner.size() + 1, 4);
  put(out, 4, descriptor.size(), 4);
  put(out, 8, type, 4);
  put_text(out, 12, owner);
  out.resize(12 + owner.size() + 1);
  pad4(out);
  put_text(out, out.size(), descriptor);
  pad4(out);
  return out;
}

Bytes concatenated(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

enum class NoteTable { Sections, ProgramHeadersOnly };

// A small x86-64 ELF executable whose one note area holds `notes`: found through a section header
// of type SHT_NOTE, or (without section headers) through a PT_NOTE program header.
Bytes elf_with(const Bytes& notes, NoteTable table = NoteTable::Sections) {
  Bytes out;
  put_text(out, 0, "\x7f" "ELF");
  put(out, 4, 2, 1);   // 64-bit
  put(out, 5, 1, 1);   // little-endian
  put(out, 6, 1, 1);   // version
  put(out, 16, 3, 2);  // ET_DYN
  put(out, 18, 62, 2);  // x86-64
  put(out, 52, 64, 2);  // header size
  const std::uint64_t notes_at = 64 + 56;
  put(out, 32, 64, 8);  // one program header, right after this header
  put(out, 54, 56, 2);
  put(out, 56, 1, 2);
  put(out, 64, 4, 4);  // PT_NOTE
  put(out, 64 + 8, notes_at, 8);
  put(out, 64 + 32, notes.size(), 8);
  out.resize(notes_at);
  out.insert(out.end(), notes.begin(), notes.end());
  pad4(out);
  if (table == NoteTable::Sections) {
    // A null section, then the note section.
    const std::uint64_t sections_at = (out.size() + 7) & ~std::uint64_t{7};
    put(out, 40, sections_at, 8);
    put(out, 58, 64, 2);
    put(out, 60, 2, 2);
    put(out, sections_at + 64 + 4, 7, 4);  // SHT_NOTE
    put(out, sections_at + 64 + 24, notes_at, 8);
    put(out, sections_at + 64 + 32, notes.size(), 8);
  }
  return out;
}

std::string utf16(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xff);
    out += static_cast<char>(c >> 8);
  }
  out += std::string(2, '\0');
  return out;
}

// One VS_VERSIONINFO block: its length, value length and type, the key, its value and children,
// each at a 32-bit boundary.
Bytes version_block(std::u16string_view key, std::uint16_t type, const Bytes& value, std::uint16_t value_length,
                    const Bytes& children = {}) {
  Bytes out(6);
  put_text(out, 6, utf16(key));
  pad4(out);
  out.insert(out.end(), value.begin(), value.end());
  pad4(out);
  out.insert(out.end(), children.begin(), children.end());
  put(out, 0, out.size(), 2);
  put(out, 2, value_length, 2);
  put(out, 4, type, 2);
  return out;
}

Bytes utf16_bytes(std::u16string_view text) {
  Bytes out;
  put_text(out, 0, utf16(text));
  return out;
}

Bytes string_entry(std::u16string_view key, std::u16string_view value) {
  return version_block(key, 1, utf16_bytes(value), static_cast<std::uint16_t>(value.size() + 1));
}

// A VS_VERSIONINFO resource with these String entries in its StringFileInfo.
Bytes version_info(std::initializer_list<Bytes> strings) {
  const Bytes table = version_block(u"040904b0", 1, {}, 0, concatenated(strings));
  const Bytes string_file_info = version_block(u"StringFileInfo", 1, {}, 0, table);
  Bytes fixed(52);
  put(fixed, 0, 0xFEEF04BD, 4);
  return version_block(u"VS_VERSION_INFO", 0, fixed, 52, string_file_info);
}

// A small PE32+ file for x64 with one section, .rsrc, holding RT_VERSION / 1 / 0x409 -> `resource`.
Bytes pe_with(const Bytes& resource, std::uint16_t machine = 0x8664) {
  constexpr std::uint64_t PE_AT = 0x40, OPTIONAL_AT = PE_AT + 24, OPTIONAL_SIZE = 240;
  constexpr std::uint64_t SECTIONS_AT = OPTIONAL_AT + OPTIONAL_SIZE, RAW_AT = 0x200;
  constexpr std::uint32_t RVA = 0x1000;
  Bytes out;
  put_text(out, 0, "MZ");
  put(out, 0x3c, PE_AT, 4);
  put_text(out, PE_AT, std::string_view("PE\0\0", 4));
  put(out, PE_AT + 4, machine, 2);
  put(out, PE_AT + 6, 1, 2);  // one section
  put(out, PE_AT + 20, OPTIONAL_SIZE, 2);
  put(out, OPTIONAL_AT, 0x20b, 2);
  put(out, OPTIONAL_AT + 108, 16, 4);  // data directories
  // The resource tree: three directories of one entry each, then the data entry, then the data.
  Bytes tree;
  put(tree, 12, 0, 2);
  put(tree, 14, 1, 2);
  put(tree, 16, 16, 4);                // RT_VERSION
  put(tree, 20, 0x8000'0000U | 24, 4);  // -> the next directory
  put(tree, 24 + 14, 1, 2);
  put(tree, 24 + 16, 1, 4);
  put(tree, 24 + 20, 0x8000'0000U | 48, 4);
  put(tree, 48 + 14, 1, 2);
  put(tree, 48 + 16, 0x409, 4);
  put(tree, 48 + 20, 72, 4);  // -> the data entry
  put(tree, 72, RVA + 88, 4);
  put(tree, 76, resource.size(), 4);
  tree.resize(88);
  tree.insert(tree.end(), resource.begin(), resource.end());
  put(out, OPTIONAL_AT + 112 + 16, RVA, 4);
  put(out, OPTIONAL_AT + 112 + 20, tree.size(), 4);
  put_text(out, SECTIONS_AT, ".rsrc");
  put(out, SECTIONS_AT + 8, tree.size(), 4);
  put(out, SECTIONS_AT + 12, RVA, 4);
  put(out, SECTIONS_AT + 16, tree.size(), 4);
  put(out, SECTIONS_AT + 20, RAW_AT, 4);
  out.resize(RAW_AT);
  out.insert(out.end(), tree.begin(), tree.end());
  return out;
}

struct Case {
  std::string name;
  Bytes file;
  ExecutableSystem system;
  std::optional<std::string> version;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExecutableInfo info = read_executable_info(c.file);
    EXPECT_EQ(system_name(info.system), system_name(c.system));
    EXPECT_EQ(info.version, c.version);
  }
}

Bytes cut(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

#if defined(KESTROVA_VOICEBOT_PATH)
TEST(EmbeddedVersionTest, TheBuiltExecutableCarriesItsVersion) {
  const auto file = text::read_file(KESTROVA_VOICEBOT_PATH);
  ASSERT_TRUE(file.has_value());
  const auto bytes = std::as_bytes(std::span(*file));
  const ExecutableInfo info = read_executable_info(bytes);
  EXPECT_EQ(info.system, ExecutableSystem::LinuxX86_64);
  EXPECT_EQ(info.version, std::string(build_settings::VERSION));
}
#endif

TEST(EmbeddedVersionTest, ReadsTheElfNote) {
  const Bytes version = note("Kestrova", 1, "0.3.0");
  const Bytes build_id = note("GNU", 3, "0123456789abcdef0123");
  const Bytes whole = elf_with(concatenated({build_id, version}));
  check({
      {"after another note", whole, ExecutableSystem::LinuxX86_64, "0.3.0"},
      {"program headers only", elf_with(version, NoteTable::ProgramHeadersOnly), ExecutableSystem::LinuxX86_64,
       "0.3.0"},
      {"a descriptor padded with NULs", elf_with(note("Kestrova", 1, std::string("1.2\0\0", 5))),
       ExecutableSystem::LinuxX86_64, "1.2"},
      {"absent", elf_with(build_id), ExecutableSystem::LinuxX86_64, std::nullopt},
      {"no notes at all", elf_with({}), ExecutableSystem::LinuxX86_64, std::nullopt},
      {"another owner", elf_with(note("Kestrov", 1, "0.3.0")), ExecutableSystem::LinuxX86_64, std::nullopt},
      {"an owner that only starts alike", elf_with(note("Kestrova2", 1, "0.3.0")), ExecutableSystem::LinuxX86_64,
       std::nullopt},
      {"another type", elf_with(note("Kestrova", 2, "0.3.0")), ExecutableSystem::LinuxX86_64, std::nullopt},
      {"an empty version", elf_with(note("Kestrova", 1, "")), ExecutableSystem::LinuxX86_64, std::nullopt},
      {"a control character", elf_with(note("Kestrova", 1, "0.3\n")), ExecutableSystem::LinuxX86_64, std::nullopt},
      {"too long", elf_with(note("Kestrova", 1, std::string(MAX_EMBEDDED_VERSION_BYTES + 1, '1'))),
       ExecutableSystem::LinuxX86_64, std::nullopt},
      // Cut inside the notes, inside the section table, inside the ELF header.
      {"truncated in the note", cut(whole, 64 + 56 + build_id.size() + 14), ExecutableSystem::LinuxX86_64,
       std::nullopt},
      // The program headers still lead to the note.
      {"truncated in the section table", cut(whole, whole.size() - 10), ExecutableSystem::LinuxX86_64, "0.3.0"},
      {"truncated in the header", cut(whole, 40), ExecutableSystem::Other, std::nullopt},
      {"empty", {}, ExecutableSystem::NotAnExecutable, std::nullopt},
      {"text", utf16_bytes(u"#!/bin/sh"), ExecutableSystem::NotAnExecutable, std::nullopt},
  });
}

TEST(EmbeddedVersionTest, ANoteWhoseSizesOverrunItsAreaIsNotRead) {
  Bytes lying = note("Kestrova", 1, "0.3.0");
  put(lying, 4, 0xFFFF'FFF0U, 4);  // The descriptor's size, far past the area.
  Bytes huge_area = elf_with(note("Kestrova", 1, "0.3.0"));
  put(huge_area, 64 + 32, std::uint64_t{1} << 40, 8);           // The program header's size...
  put(huge_area, huge_area.size() - 64 + 32, std::uint64_t{1} << 40, 8);  // ...and the section's.
  check({
      {"descriptor overrun", elf_with(lying), ExecutableSystem::LinuxX86_64, std::nullopt},
      {"area larger than any read", huge_area, ExecutableSystem::LinuxX86_64, std::nullopt},
  });
}

TEST(EmbeddedVersionTest, ReadsTheVersionResource) {
  const Bytes both = version_info({string_entry(u"FileVersion", u"0.2.9"), string_entry(u"ProductVersion", u"0.3.0")});
  const Bytes whole = pe_with(both);
  check({
      {"ProductVersion first", whole, ExecutableSystem::WindowsX64, "0.3.0"},
      {"FileVersion alone", pe_with(version_info({string_entry(u"CompanyName", u"Kestrova"),
                                                  string_entry(u"FileVersion", u"0.2.9")})),
       ExecutableSystem::WindowsX64, "0.2.9"},
      {"beyond the BMP, in UTF-8", pe_with(version_info({string_entry(u"ProductVersion", u"1.0-\U0001F680")})),
       ExecutableSystem::WindowsX64, "1.0-\xF0\x9F\x9A\x80"},
      {"a lone surrogate", pe_with(version_info({string_entry(u"ProductVersion", u"1.0\xD800")})),
       ExecutableSystem::WindowsX64, std::nullopt},
      {"no version strings", pe_with(version_info({string_entry(u"CompanyName", u"Kestrova")})),
       ExecutableSystem::WindowsX64, std::nullopt},
      {"not a version resource", pe_with(utf16_bytes(u"something else")), ExecutableSystem::WindowsX64,
       std::nullopt},
      {"truncated in the resource", cut(whole, whole.size() - 8), ExecutableSystem::WindowsX64, std::nullopt},
      {"truncated in the headers", cut(whole, 0x80), ExecutableSystem::NotAnExecutable, std::nullopt},
      {"another machine", pe_with(both, 0x14c), ExecutableSystem::Other, std::nullopt},
  });
}

TEST(EmbeddedVersionTest, AFailedReadIsAnError) {
  const ReadAt failing = [](std::uint64_t, std::span<std::byte>) -> std::expected<std::size_t, Error> {
    return std::unexpected(make_error("Input/output error"));
  };
  const auto info = read_executable_info(failing);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message, "Input/output error");
}

}  // namespace
}  // namespace kestrova::self_update
