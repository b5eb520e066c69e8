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

}  // namespace
}  // namespace lc::dial
