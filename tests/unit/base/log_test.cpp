#include "base/log.h"

#include <string>

#include <gtest/gtest.h>

namespace lc::log {
namespace {

class Capture : public Writer {
 public:
  void Write(std::string_view message) override { text += message; }
  std::string text;
};

// A name in a log line (a program's file name, an adapter from a file) cannot recolour the terminal
// or rewrite the line: what would act on a terminal is written escaped; text, tabs and the line
// breaks of the log's own lines stay.
TEST(Log, WhatWouldActOnATerminalIsEscaped) {
  Capture out;
  SetOutput(&out);
  Printf("route tcp {} -> {}\n", "evil\x1b[2J\r.exe", "Wi-Fi");
  Printf("caps: {}\tok \xE2\x86\x93\n", "R\xC3\xA9seau\xC2\x9B\x7F\xFF");
  SetOutput(nullptr);
  EXPECT_EQ(out.text,
            "route tcp evil\\x1b[2J\\x0d.exe -> Wi-Fi\n"
            "caps: R\xC3\xA9seau\\u009b\\x7f\\xff\tok \xE2\x86\x93\n");
}

}  // namespace
}  // namespace lc::log
