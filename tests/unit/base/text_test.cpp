#include "base/text.h"

#include <gtest/gtest.h>

namespace lc {
namespace {

TEST(Text, CaseFoldingAndTrimming) {
  EXPECT_TRUE(EqualFold("Wi-Fi", "WI-FI"));
  EXPECT_TRUE(EqualFold("\xC3\x89thernet", "\xC3\xA9THERNET"));  // É / é
  EXPECT_TRUE(EqualFold("\xD0\x9C\xD0\x9E\xD0\x91", "\xD0\xBC\xD0\xBE\xD0\xB1"));  // Cyrillic
  EXPECT_FALSE(EqualFold("Wi-Fi", "Wi-Fi 2"));
  EXPECT_FALSE(EqualFold("merge", "merg"));
  EXPECT_EQ(ToLower("C:\\Program Files\\Steam.EXE"), "c:\\program files\\steam.exe");
  EXPECT_EQ(TrimSpace(" \t Wi-Fi \n"), "Wi-Fi");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break and ideographic spaces
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, SplitKeepsEmptyPieces) {
  auto parts = Split(",a,,b", ',');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], "");
  EXPECT_EQ(parts[3], "b");
  EXPECT_EQ(Split("", ',').size(), 1u);
}

TEST(Text, Utf16RoundTrip) {
  std::string s = "Wi-Fi \xC3\xA9 \xF0\x9F\x98\x80";
  std::u16string w = ToUtf16(s);
  EXPECT_EQ(w.size(), 10u);  // the emoji takes a surrogate pair
  EXPECT_EQ(FromUtf16(w), s);
  EXPECT_EQ(FromUtf16(u"\xD800x"), "\xEF\xBF\xBDx");  // a lone surrogate becomes U+FFFD
}

}  // namespace
}  // namespace lc
