#pragma once
// Small text helpers shared by every subsystem: UTF-8 decoding, case folding, trimming and the
// UTF-8/UTF-16 conversions the Windows calls need.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lc {

inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the first character of text: the code point and its length in bytes. Invalid UTF-8
// (bad sequences, overlong forms, surrogates, values above U+10FFFF) gives kInvalidRune and 1.
// An empty text gives kInvalidRune and 0.
[[nodiscard]] std::pair<char32_t, size_t> DecodeUtf8(std::string_view text);
void AppendUtf8(std::string& out, char32_t r);

// The lower-case form of a character for the scripts adapter names and paths use (ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic); other characters are returned unchanged.
[[nodiscard]] char32_t ToLowerRune(char32_t r);
[[nodiscard]] std::string ToLower(std::string_view text);
[[nodiscard]] std::string AsciiLower(std::string_view text);
// Whether a and b are equal ignoring case (by ToLowerRune).
[[nodiscard]] bool EqualFold(std::string_view a, std::string_view b);

// Trims white space (ASCII and the Unicode spaces) at both ends.
[[nodiscard]] std::string_view TrimSpace(std::string_view text);
// Splits at every occurrence of sep (an empty text gives one empty piece).
[[nodiscard]] std::vector<std::string_view> Split(std::string_view text, char sep);

// A byte count for messages, in the largest binary unit that divides it: "64 MiB", "1 KiB",
// "1000 bytes".
[[nodiscard]] std::string FormatSize(uint64_t bytes);

// UTF-16 for the Windows calls. Invalid input is replaced with U+FFFD.
[[nodiscard]] std::u16string ToUtf16(std::string_view utf8);
[[nodiscard]] std::string FromUtf16(std::u16string_view utf16);

}  // namespace lc
