#include "dial/notes.h"

namespace lc::dial {

RouteNotes::RouteNotes(SteadyFunc now) : now_(now ? std::move(now) : SteadyFunc(SteadyNow)) {}

void RouteNotes::SetPrinter(NotePrinter p) {
  std::lock_guard lock(mu);
  printer = std::move(p);
}

bool RouteNotes::hasPrinter() {
  std::lock_guard lock(mu);
  return static_cast<bool>(printer);
}

void RouteNotes::note(std::string text) {
  SteadyTime now = now_();
  NotePrinter print;
  {
    std::lock_guard lock(mu);
    if (!printer) return;
    auto it = last.find(text);
    if (it != last.end() && now - it->second < NoteQuiet) return;
    if (now - swept >= NoteQuiet) {
      std::erase_if(last, [&](const auto& entry) { return now - entry.second >= NoteQuiet; });
      swept = now;
    }
    last.insert_or_assign(text, now);
    print = printer;
  }
  text += '\n';
  print(text);
}

size_t RouteNotes::Remembered() {
  std::lock_guard lock(mu);
  return last.size();
}

RouteNotes& ProcessNotes() {
  static RouteNotes notes;
  return notes;
}

void SetLogf(NotePrinter printer) { ProcessNotes().SetPrinter(std::move(printer)); }

}  // namespace lc::dial
