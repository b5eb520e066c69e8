#include "platform/http.h"

#include <windows.h>

#include <winhttp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lc::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// WinHTTP's own errors keep their code and are told in WinHTTP's words (its message table, where the
// system's has nothing for them), never as a bare number of the system's.
TEST(HttpWindows, WinHttpErrorsHaveTheirOwnText) {
  HttpClient hc(HttpOptions{std::chrono::seconds(5)});
  HttpRequest req;
  req.url = "http://127.0.0.1:1/";
  auto got = hc.Fetch(req, 100);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Root().code, ERROR_WINHTTP_CANNOT_CONNECT);
  EXPECT_THAT(got.error().message, Not(HasSubstr("windows error")));
  // Windows has the text; a WinHTTP without a message table (Wine's) still names the error as its.
  wchar_t text[256];
  bool hasText =
      FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, GetModuleHandleW(L"winhttp.dll"),
                     ERROR_WINHTTP_CANNOT_CONNECT, 0, text, 256, nullptr) > 0;
  if (!hasText) {
    EXPECT_THAT(got.error().message, HasSubstr("WinHTTP error 12029"));
  }
}

}  // namespace
}  // namespace lc::platform
