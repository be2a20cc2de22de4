#include "kestrova/release_format/embedded_version.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "kestrova/text/text.hpp"

namespace kestrova::self_update {
namespace {

using Bytes = std::vector<std::byte>;

// No header table, note area or resource this reads is larger in a build of ours; what claims more
// is not read.
constexpr std::size_t MAX_READ_BYTES = 64 * 1024;
constexpr std::size_t MAX_NOTE_AREAS = 64;  // Note sections (or segments) looked into.

// ---- Little-endian fields of a buffer, each checked against its end ----------------------------

struct View {
  std::span<const std::byte> bytes;

  bool has(std::uint64_t offset, std::uint64_t size) const {
    return offset <= bytes.size() && size <= bytes.size() - offset;
  }
  template <typename T>
  std::optional<T> at(std::uint64_t offset) const {
    if (!has(offset, sizeof(T))) {
      return std::nullopt;
    }
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value |= static_cast<T>(static_cast<T>(std::to_integer<std::uint8_t>(bytes[offset + i])) << (8 * i));
    }
    return value;
  }
  std::span<const std::byte> part(std::uint64_t offset, std::uint64_t size) const {
    return has(offset, size) ? bytes.subspan(offset, size) : std::span<const std::byte>();
  }
};

// Exactly `size` bytes at `offset`, or nothing when the file ends first or `size` is over the limit.
std::expected<std::optional<Bytes>, Error> read_exactly(const ReadAt& read_at, std::uint64_t offset,
                                                        std::uint64_t size) {
  if (size > MAX_READ_BYTES) {
    return std::nullopt;
  }
  Bytes bytes(size);
  if (bytes.empty()) {
    return bytes;
  }
  // A read gives fewer bytes than asked only where the file ends.
  const auto got = read_at(offset, bytes);
  if (!got) {
    return std::unexpected(got.error());
  }
  if (*got < bytes.size()) {
    return std::nullopt;
  }
  return bytes;
}

bool is_version_text(std::string_view text) {
  return !text.empty() && text.size() <= MAX_EMBEDDED_VERSION_BYTES && text::is_valid_utf8(text) &&
         std::ranges::none_of(text, [](char c) { return (c >= 0 && c <= ' ') || c == 0x7f; });
}

constexpr std::uint64_t align4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

// ---- ELF ---------------------------------------------------------------------------------------

constexpr std::uint16_t ET_EXEC = 2, ET_DYN = 3, EM_X86_64 = 62;
constexpr std::uint32_t SHT_NOTE = 7, PT_NOTE = 4;
constexpr std::size_t ELF64_HEADER = 64, ELF64_SECTION_HEADER = 64, ELF64_PROGRAM_HEADER = 56;

// The version note among the notes of `area`, if one is there and well formed.
std::optional<std::string> version_in_notes(View area) {
  std::uint64_t at = 0;
  while (area.has(at, 12)) {
    const std::uint64_t name_size = *area.at<std::uint32_t>(at);
    const std::uint64_t desc_size = *area.at<std::uint32_t>(at + 4);
    const std::uint32_t type = *area.at<std::uint32_t>(at + 8);
    const std::uint64_t name_at = at + 12;
    const std::uint64_t desc_at = name_at + align4(name_size);
    if (!area.has(name_at, align4(name_size)) || !area.has(desc_at, desc_size)) {
      return std::nullopt;
    }
    const auto name = area.part(name_at, name_size);
    const std::string_view owner(reinterpret_cast<const char*>(name.data()), name.size());
    if (type == VERSION_NOTE_TYPE && owner.size() == VERSION_NOTE_OWNER.size() + 1 && owner.back() == '\0' &&
        owner.starts_with(VERSION_NOTE_OWNER)) {
      const auto desc = area.part(desc_at, desc_size);
      std::string version(reinterpret_cast<const char*>(desc.data()), desc.size());
      while (!version.empty() && version.back() == '\0') {
        version.pop_back();
      }
      return is_version_text(version) ? std::optional(std::move(version)) : std::nullopt;
    }
    at = desc_at + align4(desc_size);
  }
  return std::nullopt;
}

struct Area {
  std::uint64_t offset, size;
};

// The file areas that hold notes: the note sections, else (a file without section headers) the
// note segments.
std::expected<std::vector<Area>, Error> note_areas(const ReadAt& read_at, View header) {
  std::vector<Area> areas;
  const std::uint64_t section_table = *header.at<std::uint64_t>(40);
  const std::uint16_t section_size = *header.at<std::uint16_t>(58);
  const std::uint16_t sections = *header.at<std::uint16_t>(60);
  if (section_table != 0 && section_size == ELF64_SECTION_HEADER && sections != 0) {
    const auto table = read_exactly(read_at, section_table, std::uint64_t{sections} * section_size);
    if (!table) {
      return std::unexpected(table.error());
    }
    if (*table) {
      const View view{**table};
      for (std::uint64_t i = 0; i < sections && areas.size() < MAX_NOTE_AREAS; ++i) {
        const std::uint64_t entry = i * section_size;
        if (*view.at<std::uint32_t>(entry + 4) == SHT_NOTE) {
          areas.push_back({*view.at<std::uint64_t>(entry + 24), *view.at<std::uint64_t>(entry + 32)});
        }
      }
      return areas;
    }
  }
  const std::uint64_t program_table = *header.at<std::uint64_t>(32);
  const std::uint16_t program_size = *header.at<std::uint16_t>(54);
  const std::uint16_t programs = *header.at<std::uint16_t>(56);
  if (program_table == 0 || program_size != ELF64_PROGRAM_HEADER) {
    return areas;
  }
  const auto table = read_exactly(read_at, program_table, std::uint64_t{programs} * program_size);
  if (!table) {
    return std::unexpected(table.error());
  }
  if (*table) {
    const View view{**table};
    for (std::uint64_t i = 0; i < programs && areas.size() < MAX_NOTE_AREAS; ++i) {
      const std::uint64_t entry = i * program_size;
      if (*view.at<std::uint32_t>(entry) == PT_NOTE) {
        areas.push_back({*view.at<std::uint64_t>(entry + 8), *view.at<std::uint64_t>(entry + 32)});
      }
    }
  }
  return areas;
}

std::expected<ExecutableInfo, Error> read_elf(const ReadAt& read_at, View header) {
  ExecutableInfo info{.system = ExecutableSystem::Other};
  // 64-bit, little-endian, an executable (also a position-independent one) for x86-64.
  const auto bytes = header.bytes;
  if (bytes[4] != std::byte{2} || bytes[5] != std::byte{1} || !header.has(0, ELF64_HEADER)) {
    return info;
  }
  const std::uint16_t type = *header.at<std::uint16_t>(16);
  if (*header.at<std::uint16_t>(18) != EM_X86_64 || (type != ET_EXEC && type != ET_DYN)) {
    return info;
  }
  info.system = ExecutableSystem::LinuxX86_64;
  const auto areas = note_areas(read_at, header);
  if (!areas) {
    return std::unexpected(areas.error());
  }
  for (const Area& area : *areas) {
    const auto notes = read_exactly(read_at, area.offset, area.size);
    if (!notes) {
      return std::unexpected(notes.error());
    }
    if (*notes) {
      if (auto version = version_in_notes(View{**notes})) {
        info.version = std::move(version);
        break;
      }
    }
  }
  return info;
}

// ---- PE ----------------------------------------------------------------------------------------

constexpr std::uint16_t MACHINE_AMD64 = 0x8664, PE32_PLUS = 0x20b;
constexpr std::uint32_t RT_VERSION = 16;
constexpr std::uint32_t HIGH_BIT = 0x8000'0000U;
constexpr std::size_t MAX_SECTIONS = 96;  // The format's own limit.
constexpr std::size_t MAX_RESOURCE_ENTRIES = 4096;

// Appends `code` as UTF-8.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The NUL-terminated UTF-16 text at `at`, no further than `end`, in UTF-8, and where it ends (after
// its NUL); nothing when it is not terminated before `end` or not well-formed UTF-16.
struct Utf16Text {
  std::string text;
  std::uint64_t end;
};
std::optional<Utf16Text> utf16_text(View view, std::uint64_t at, std::uint64_t end) {
  std::string text;
  while (at + 2 <= end) {
    const auto unit = view.at<std::uint16_t>(at);
    if (!unit) {
      return std::nullopt;
    }
    at += 2;
    if (*unit == 0) {
      return Utf16Text{std::move(text), at};
    }
    if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      return std::nullopt;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      const auto low = view.at<std::uint16_t>(at);
      if (!low || *low < 0xDC00 || *low > 0xDFFF || at + 2 > end) {
        return std::nullopt;
      }
      at += 2;
      append_utf8(text, 0x10000 + ((std::uint32_t{*unit} - 0xD800) << 10) + (*low - 0xDC00));
    } else {
      append_utf8(text, *unit);
    }
  }
  return std::nullopt;
}

// One block of a VS_VERSIONINFO tree: wLength, wValueLength, wType, the key, then (each at a
// 32-bit boundary) the value and the children.
struct VersionBlock {
  std::string key;
  std::uint64_t value_at, end;  // The value (or the first child), and the end of the block.
  std::uint16_t value_length, type;
};
std::optional<VersionBlock> version_block(View view, std::uint64_t at, std::uint64_t parent_end) {
  const auto length = view.at<std::uint16_t>(at);
  if (!length || *length < 6 || at + *length > parent_end) {
    return std::nullopt;
  }
  const std::uint64_t end = at + *length;
  auto key = utf16_text(view, at + 6, end);
  if (!key) {
    return std::nullopt;
  }
  return VersionBlock{std::move(key->text), align4(key->end), end, *view.at<std::uint16_t>(at + 2),
                      *view.at<std::uint16_t>(at + 4)};
}

// The children of `block`, which start after `value_bytes` of value, each at a 32-bit boundary.
template <typename Visit>
void for_each_child(View view, const VersionBlock& block, std::uint64_t value_bytes, Visit visit) {
  std::uint64_t at = align4(block.value_at + value_bytes);
  for (std::size_t n = 0; at < block.end && n < MAX_RESOURCE_ENTRIES; ++n) {
    const auto child = version_block(view, at, block.end);
    if (!child) {
      return;
    }
    visit(*child);
    at = align4(child->end);
  }
}

// ProductVersion, else FileVersion, from the StringFileInfo of the VS_VERSIONINFO resource in `view`.
std::optional<std::string> version_in_version_info(View view) {
  const auto root = version_block(view, 0, view.bytes.size());
  if (!root || root->key != "VS_VERSION_INFO") {
    return std::nullopt;
  }
  std::optional<std::string> product, file;
  for_each_child(view, *root, root->value_length, [&](const VersionBlock& info) {
    if (info.key != "StringFileInfo") {
      return;
    }
    for_each_child(view, info, 0, [&](const VersionBlock& table) {
      for_each_child(view, table, 0, [&](const VersionBlock& string) {
        // The value's length is in characters for text, in bytes by some tools: the text ends at
        // its NUL or the block's end, whichever comes first.
        std::optional<std::string>& slot = string.key == "ProductVersion" ? product : file;
        if ((string.key != "ProductVersion" && string.key != "FileVersion") || slot) {
          return;
        }
        if (string.value_length == 0) {
          return;
        }
        std::string text;
        const auto value = utf16_text(view, string.value_at, string.end);
        if (value) {
          text = value->text;
        } else if (string.end - string.value_at <= 2 * MAX_EMBEDDED_VERSION_BYTES) {
          // Not terminated: the text runs to the block's end.
          std::vector<std::byte> padded(view.bytes.begin() + static_cast<std::ptrdiff_t>(string.value_at),
                                        view.bytes.begin() + static_cast<std::ptrdiff_t>(string.end));
          padded.resize(padded.size() + 2);
          const auto whole = utf16_text(View{padded}, 0, padded.size());
          if (!whole) {
            return;
          }
          text = whole->text;
        }
        if (is_version_text(text)) {
          slot = std::move(text);
        }
      });
    });
  });
  return product ? product : file;
}

struct Section {
  std::uint32_t virtual_address, virtual_size, raw_size, raw_offset;
};

// The file offset of `size` bytes at `rva`, when one section holds them all in the file.
std::optional<std::uint64_t> file_offset(const std::vector<Section>& sections, std::uint64_t rva, std::uint64_t size) {
  for (const Section& section : sections) {
    const std::uint64_t extent = std::min(section.virtual_size == 0 ? section.raw_size : section.virtual_size,
                                          section.raw_size);
    if (rva >= section.virtual_address && rva - section.virtual_address <= extent &&
        size <= extent - (rva - section.virtual_address)) {
      return std::uint64_t{section.raw_offset} + (rva - section.virtual_address);
    }
  }
  return std::nullopt;
}

// The entry of the resource directory at `at` in `tree` that has `id`, or (without one) its first
// entry; its offset field.
std::optional<std::uint32_t> resource_entry(View tree, std::uint64_t at, std::optional<std::uint32_t> id) {
  const auto named = tree.at<std::uint16_t>(at + 12);
  const auto numbered = tree.at<std::uint16_t>(at + 14);
  if (!named || !numbered) {
    return std::nullopt;
  }
  const std::uint64_t count = std::min<std::uint64_t>(std::uint64_t{*named} + *numbered, MAX_RESOURCE_ENTRIES);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t entry = at + 16 + 8 * i;
    const auto name = tree.at<std::uint32_t>(entry);
    const auto offset = tree.at<std::uint32_t>(entry + 4);
    if (!name || !offset) {
      return std::nullopt;
    }
    if (!id || *name == *id) {
      return offset;
    }
  }
  return std::nullopt;
}

std::expected<ExecutableInfo, Error> read_pe(const ReadAt& read_at, View dos) {
  ExecutableInfo info{.system = ExecutableSystem::Other};
  const auto pe_at = dos.at<std::uint32_t>(0x3c);
  if (!pe_at) {
    return ExecutableInfo{};
  }
  // The signature, the COFF header and the optional header up to its data directories.
  const auto headers = read_exactly(read_at, *pe_at, 4 + 20 + 240);
  if (!headers) {
    return std::unexpected(headers.error());
  }
  if (!*headers) {
    return ExecutableInfo{};
  }
  const View pe{**headers};
  if (std::memcmp(pe.bytes.data(), "PE\0\0", 4) != 0) {
    return ExecutableInfo{};
  }
  const std::uint16_t section_count = *pe.at<std::uint16_t>(6);
  const std::uint16_t optional_size = *pe.at<std::uint16_t>(20);
  if (*pe.at<std::uint16_t>(4) != MACHINE_AMD64 || *pe.at<std::uint16_t>(24) != PE32_PLUS) {
    return info;
  }
  info.system = ExecutableSystem::WindowsX64;
  // The resource table is the third data directory.
  const std::uint32_t directories = *pe.at<std::uint32_t>(24 + 108);
  if (directories < 3 || optional_size < 112 + 3 * 8 || section_count > MAX_SECTIONS) {
    return info;
  }
  const std::uint32_t resource_rva = *pe.at<std::uint32_t>(24 + 112 + 16);
  const std::uint32_t resource_size = *pe.at<std::uint32_t>(24 + 112 + 20);
  const auto table = read_exactly(read_at, std::uint64_t{*pe_at} + 24 + optional_size, section_count * 40ULL);
  if (!table) {
    return std::unexpected(table.error());
  }
  if (!*table || resource_rva == 0) {
    return info;
  }
  std::vector<Section> sections;
  const View section_view{**table};
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const std::uint64_t at = i * 40;
    sections.push_back({*section_view.at<std::uint32_t>(at + 12), *section_view.at<std::uint32_t>(at + 8),
                        *section_view.at<std::uint32_t>(at + 16), *section_view.at<std::uint32_t>(at + 20)});
  }
  // The resource tree: type, then name, then language; the data entry's address is an RVA.
  const std::uint64_t tree_size = std::min<std::uint64_t>(resource_size, MAX_READ_BYTES);
  const auto tree_at = file_offset(sections, resource_rva, tree_size);
  if (!tree_at) {
    return info;
  }
  const auto tree_bytes = read_exactly(read_at, *tree_at, tree_size);
  if (!tree_bytes) {
    return std::unexpected(tree_bytes.error());
  }
  if (!*tree_bytes) {
    return info;
  }
  const View tree{**tree_bytes};
  std::optional<std::uint32_t> entry = resource_entry(tree, 0, RT_VERSION);
  for (int level = 0; level < 2 && entry; ++level) {
    if ((*entry & HIGH_BIT) == 0) {
      return info;
    }
    entry = resource_entry(tree, *entry & ~HIGH_BIT, std::nullopt);
  }
  if (!entry || (*entry & HIGH_BIT) != 0) {
    return info;
  }
  const auto data_rva = tree.at<std::uint32_t>(*entry);
  const auto data_size = tree.at<std::uint32_t>(*entry + 4);
  if (!data_rva || !data_size) {
    return info;
  }
  const auto data_at = file_offset(sections, *data_rva, *data_size);
  if (!data_at) {
    return info;
  }
  const auto data = read_exactly(read_at, *data_at, *data_size);
  if (!data) {
    return std::unexpected(data.error());
  }
  if (*data) {
    info.version = version_in_version_info(View{**data});
  }
  return info;
}

}  // namespace

std::string_view system_name(ExecutableSystem system) {
  switch (system) {
    case ExecutableSystem::NotAnExecutable:
      return "not an executable";
    case ExecutableSystem::LinuxX86_64:
      return "linux-x86_64";
    case ExecutableSystem::WindowsX64:
      return "windows-x64";
    case ExecutableSystem::Other:
      return "other";
  }
  return "other";
}

std::expected<ExecutableInfo, Error> read_executable_info(const ReadAt& read_at) {
  std::array<std::byte, ELF64_HEADER> start{};
  const auto read = read_at(0, start);  // Fewer bytes only when the file is shorter.
  if (!read) {
    return std::unexpected(read.error());
  }
  const std::size_t got = *read;
  const View header{std::span<const std::byte>(start.data(), got)};
  if (got >= 6 && std::memcmp(start.data(), "\x7f" "ELF", 4) == 0) {
    return read_elf(read_at, header);
  }
  if (got >= 0x40 && std::memcmp(start.data(), "MZ", 2) == 0) {
    return read_pe(read_at, header);
  }
  return ExecutableInfo{};
}

ExecutableInfo read_executable_info(std::span<const std::byte> file) {
  const ReadAt from_memory = [file](std::uint64_t offset, std::span<std::byte> into) -> std::expected<std::size_t, Error> {
    if (offset >= file.size()) {
      return 0;
    }
    const std::size_t n = std::min<std::uint64_t>(into.size(), file.size() - offset);
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
    return n;
  };
  // Memory never fails to be read.
  return read_executable_info(from_memory).value_or(ExecutableInfo{});
}

}  // namespace kestrova::self_update
