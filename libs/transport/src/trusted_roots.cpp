#include "kestrova/transport/trusted_roots.hpp"

#include <cstddef>

#ifndef KESTROVA_CA_BUNDLE_PATH
#error "KESTROVA_CA_BUNDLE_PATH must name the PEM file to embed"
#endif

// The file's bytes go into read-only data as they stand; the assembler reads it at build time.
// The section is spelled as the object format wants it: ELF's flags on Linux, PE's on Windows
// (data, read-only), where symbols have no hidden visibility either.
#if defined(_WIN32)
#define KESTROVA_ROOTS_SECTION ".section .rdata$kestrova_trusted_roots,\"dr\"\n"
#define KESTROVA_ROOTS_HIDDEN ""
#define KESTROVA_ROOTS_VISIBILITY
#define KESTROVA_ROOTS_SECTION_END ".text\n"  // PE's assembler has no ".previous".
#else
#define KESTROVA_ROOTS_SECTION ".section .rodata.kestrova_trusted_roots,\"a\",@progbits\n"
#define KESTROVA_ROOTS_HIDDEN ".hidden kestrova_trusted_roots_begin\n.hidden kestrova_trusted_roots_end\n"
#define KESTROVA_ROOTS_VISIBILITY __attribute__((visibility("hidden")))
#define KESTROVA_ROOTS_SECTION_END ".previous\n"
#endif
asm(KESTROVA_ROOTS_SECTION
    KESTROVA_ROOTS_HIDDEN
    ".globl kestrova_trusted_roots_begin\n"
    ".globl kestrova_trusted_roots_end\n"
    "kestrova_trusted_roots_begin:\n"
    ".incbin \"" KESTROVA_CA_BUNDLE_PATH "\"\n"
    "kestrova_trusted_roots_end:\n"
    KESTROVA_ROOTS_SECTION_END);

extern "C" {
extern const char kestrova_trusted_roots_begin[] KESTROVA_ROOTS_VISIBILITY;
extern const char kestrova_trusted_roots_end[] KESTROVA_ROOTS_VISIBILITY;
}

namespace kestrova::self_update {

std::string_view embedded_trusted_roots() {
  return {kestrova_trusted_roots_begin, static_cast<std::size_t>(kestrova_trusted_roots_end - kestrova_trusted_roots_begin)};
}

std::shared_ptr<const std::string> embedded_trusted_roots_text() {
  static const auto text = std::make_shared<const std::string>(embedded_trusted_roots());
  return text;
}

}  // namespace kestrova::self_update
