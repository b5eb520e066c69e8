#include "base/program.h"

#include <gtest/gtest.h>

namespace lc {
namespace {

TEST(Bundle, NamesTheBundleFolder) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"D:\\Tools\\Viewer.app\\bin\\viewer.exe", "D:/Tools/Viewer.app"},
      {"C:\\Windows\\notepad.exe", ""},
      {"/opt/X.APP/Contents/x", "/opt/X.APP"},
      {"C:\\a.app", ""},                                         // no separator after it
      {"C:\\my.apps\\x.app\\y.app\\z.exe", "C:/my.apps/x.app"},  // the first one
      {"C:\\Ünï.app\\x.exe", "C:/Ünï.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Bundle(c.in), c.want);
  }
}

}  // namespace
}  // namespace lc
