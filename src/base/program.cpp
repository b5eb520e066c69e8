#include "base/program.h"

#include "base/text.h"

namespace lc {

std::string Bundle(std::string_view exe) {
  std::string slashed(exe);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // ".app/" is ASCII, and no other character lower-cases to one of its letters, so searching the
  // ASCII-lowered text finds the same place as lower-casing the whole text; the ASCII lowering
  // keeps every byte where it was, so the place holds in the original too.
  size_t at = AsciiLower(slashed).find(".app/");
  if (at == std::string::npos) return {};
  return slashed.substr(0, at + 4);
}

}  // namespace lc
