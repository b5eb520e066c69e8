#include "platform/elevation.h"

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include "base/text.h"

namespace lc::platform {
namespace {

// The system's splitter gives back exactly the arguments that were joined.
TEST(WindowsArgs, SplitterReadsBackWhatWasJoined) {
  const std::vector<std::string> args{"autostart",
                                      "",
                                      "two words",
                                      "tab\there",
                                      "say \"hi\"",
                                      "C:\\path\\",
                                      "C:\\Program Files\\",
                                      "back\\\\\"quote",
                                      "x\\ \"y\"",
                                      "\\\\server\\share",
                                      "Réseau 😀"};
  // The first word is the program, which the splitter reads by other rules.
  std::u16string line = ToUtf16("lanecaster.exe " + JoinWindowsArgs(args));
  int n = 0;
  wchar_t** words = CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &n);
  ASSERT_NE(words, nullptr);
  std::vector<std::string> back;
  for (int i = 1; i < n; i++) back.push_back(FromUtf16(reinterpret_cast<const char16_t*>(words[i])));
  LocalFree(words);
  EXPECT_EQ(back, args);
}

}  // namespace
}  // namespace lc::platform
