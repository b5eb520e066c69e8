#include "uikit/fonts.h"

// The font files are assembled straight into read-only data: .incbin reads them when this file is
// compiled (CMake names the folder and rebuilds this file when a font changes), for ELF and PE alike.

// PE assemblers know no .pushsection, so the data goes to .rodata and the assembler is sent back to
// .text, where the compiler expects it at the top of the file.
#define LC_INCBIN(name, file)                                                                        \
  asm(".section .rodata\n.balign 16\n.globl " #name "\n" #name ":\n.incbin \"" LC_INTER_DIR "/" file \
      "\"\n.globl " #name "_end\n" #name "_end:\n.text\n")

LC_INCBIN(lc_inter_regular, "Inter-Regular.otf");
LC_INCBIN(lc_inter_medium, "Inter-Medium.otf");
LC_INCBIN(lc_inter_semibold, "Inter-SemiBold.otf");
LC_INCBIN(lc_inter_bold, "Inter-Bold.otf");

extern "C" {
extern const uint8_t lc_inter_regular[], lc_inter_regular_end[];
extern const uint8_t lc_inter_medium[], lc_inter_medium_end[];
extern const uint8_t lc_inter_semibold[], lc_inter_semibold_end[];
extern const uint8_t lc_inter_bold[], lc_inter_bold_end[];
}

namespace lc::uikit {

std::span<const uint8_t> InterFont(Weight w) {
  switch (w) {
    case Weight::Regular:
      return {lc_inter_regular, lc_inter_regular_end};
    case Weight::Medium:
      return {lc_inter_medium, lc_inter_medium_end};
    case Weight::SemiBold:
      return {lc_inter_semibold, lc_inter_semibold_end};
    case Weight::Bold:
      return {lc_inter_bold, lc_inter_bold_end};
  }
  return {};
}

}  // namespace lc::uikit
