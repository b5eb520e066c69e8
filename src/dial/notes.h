#pragma once
// Route notes: the short lines that tell the user about failover decisions. The same text is
// printed at most once per 5 seconds, so a failing adapter under many new flows gives one line,
// not thousands. The table of texts has its own mutex; printing happens after it is released.
// Texts carry destinations, so the table forgets those printed longer ago than the quiet time (a
// sweep at most once per quiet time); it holds only what the last seconds printed.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"

namespace lc::dial {

// Prints one whole line (its line break included).
using NotePrinter = std::function<void(std::string_view line)>;

// How long a note's text stays quiet after it was printed.
inline constexpr Duration NoteQuiet = std::chrono::seconds(5);

class RouteNotes {
 public:
  // now: the clock that spaces the notes; empty: SteadyNow.
  explicit RouteNotes(SteadyFunc now = {});
  RouteNotes(const RouteNotes&) = delete;
  RouteNotes& operator=(const RouteNotes&) = delete;

  // Installs the printer (none: notes are dropped). Set while the program sets itself up.
  void SetPrinter(NotePrinter printer);

  // routeNote: formats the text and prints it with a line break, unless no printer is installed or
  // the same text was printed less than 5 seconds ago.
  template <class... Args>
  void Note(fmt::format_string<Args...> format, Args&&... args) {
    if (!hasPrinter()) return;
    note(fmt::format(format, std::forward<Args>(args)...));
  }
  void note(std::string text);

  // How many texts the table remembers (for tests and diagnostics).
  [[nodiscard]] size_t Remembered();

 private:
  bool hasPrinter();

  const SteadyFunc now_;
  std::mutex mu;                                     // guards the fields below
  NotePrinter printer;                               // none by default
  std::unordered_map<std::string, SteadyTime> last;  // text -> when it was last printed
  SteadyTime swept{};                                // the last sweep of texts older than the quiet time
};

// The process-wide notes, on the steady clock.
[[nodiscard]] RouteNotes& ProcessNotes();

// Installs the process-wide note printer (Logf); the routing modes install the log printer, the
// SOCKS5 mode none.
void SetLogf(NotePrinter printer);

}  // namespace lc::dial
