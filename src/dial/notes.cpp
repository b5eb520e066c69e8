#include "dial/notes.h"

namespace lc::dial {

RouteNotes::RouteNotes(NowFunc now) : now_(now ? std::move(now) : NowFunc(SystemNow)) {}

void RouteNotes::SetPrinter(NotePrinter p) {
  std::lock_guard lock(mu);
  printer = std::move(p);
}

bool RouteNotes::hasPrinter() {
  std::lock_guard lock(mu);
  return static_cast<bool>(printer);
}

void RouteNotes::note(std::string text) {
  Time now = now_();
  NotePrinter print;
  {
    std::lock_guard lock(mu);
    if (!printer) return;
    auto it = last.find(text);
    if (it != last.end() && now - it->second < NoteQuiet) return;
    last.insert_or_assign(text, now);
    print = printer;
  }
  text += '\n';
  print(text);
}

RouteNotes& ProcessNotes() {
  static RouteNotes notes;
  return notes;
}

void SetLogf(NotePrinter printer) { ProcessNotes().SetPrinter(std::move(printer)); }

}  // namespace lc::dial
