#include "dial/notes.h"

#include <gtest/gtest.h>

#include "support/links.h"

namespace lc::dial {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(RouteNotes, OncePerFiveSecondsPerText) {
  FakeClock clock;
  RouteNotes notes(clock.Func());
  notes.Note("dropped: {}", 1);  // no printer: nothing, and nothing remembered
  std::vector<std::string> out;
  notes.SetPrinter([&](std::string_view line) { out.emplace_back(line); });
  notes.Note("failover: {}, using {} instead", "x", "\"b\"");
  notes.Note("failover: {}, using {} instead", "x", "\"b\"");
  notes.Note("other");
  clock.Advance(5s - 1ns);
  notes.Note("failover: {}, using {} instead", "x", "\"b\"");
  notes.Note("dropped: {}", 1);
  clock.Advance(1ns);
  notes.Note("failover: {}, using {} instead", "x", "\"b\"");
  EXPECT_EQ(out, (std::vector<std::string>{"failover: x, using \"b\" instead\n", "other\n", "dropped: 1\n",
                                           "failover: x, using \"b\" instead\n"}));
}

// Texts name destinations: a failing adapter under many destinations gives a text each. The table
// keeps only those of the last quiet time, however many there were.
TEST(RouteNotes, ForgetsTextsOlderThanTheQuietTime) {
  FakeClock clock;
  RouteNotes notes(clock.Func());
  notes.SetPrinter([](std::string_view) {});
  for (int i = 0; i < 1000; i++) notes.Note("failover: dial tcp 203.0.113.{}:443: i/o timeout", i);
  EXPECT_EQ(notes.Remembered(), 1000u);
  clock.Advance(5s);
  notes.Note("failover: one more");
  EXPECT_EQ(notes.Remembered(), 1u);
  // The quieting itself is kept: the text just printed stays quiet.
  std::vector<std::string> out;
  notes.SetPrinter([&](std::string_view line) { out.emplace_back(line); });
  notes.Note("failover: one more");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace lc::dial
