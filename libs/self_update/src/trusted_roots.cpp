/*
 * Embeds a PEM file in the executable at build time and offers it as a view of the data or as one
 * shared string. Two assembler labels bound the bytes.
 */
#include "trusted_roots.hpp"

#include <cstddef>

#ifndef KESTROVA_CA_BUNDLE_PATH
#error "KESTROVA_CA_BUNDLE_PATH must name the PEM file to embed"
#endif

// The file's bytes go into read-only data as they stand; the assembler reads it at build time.
asm(".section .rodata.kestrova_trusted_roots,\"a\",@progbits\n"
    ".hidden kestrova_trusted_roots_begin\n"
    ".hidden kestrova_trusted_roots_end\n"
    ".globl kestrova_trusted_roots_begin\n"
    ".globl kestrova_trusted_roots_end\n"
    "kestrova_trusted_roots_begin:\n"
    ".incbin \"" KESTROVA_CA_BUNDLE_PATH "\"\n"
    "kestrova_trusted_roots_end:\n"
    ".previous\n");

extern "C" {
// Declared as arrays so that each name yields its label's address; a pointer would load PEM bytes
// as an address.
extern const char kestrova_trusted_roots_begin[] __attribute__((visibility("hidden")));
extern const char kestrova_trusted_roots_end[] __attribute__((visibility("hidden")));
}

namespace kestrova::self_update {

std::string_view embedded_trusted_roots() {
  return {kestrova_trusted_roots_begin, static_cast<std::size_t>(kestrova_trusted_roots_end - kestrova_trusted_roots_begin)};
}

std::shared_ptr<const std::string> embedded_trusted_roots_text() {
  // Copied at the first call; later calls share the same string.
  static const auto text = std::make_shared<const std::string>(embedded_trusted_roots());
  return text;
}

}  // namespace kestrova::self_update
