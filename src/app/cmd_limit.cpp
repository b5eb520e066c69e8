// The `limit` command: lists, sets and removes the per-adapter speed caps of the rules file.

#include <fmt/format.h>

#include "app/commands.h"
#include "app/flags.h"
#include "base/text.h"
#include "base/value_text.h"
#include "links/speed.h"
#include "policy/rules.h"

namespace lc::app {

namespace {

constexpr std::string_view kLimitUsage =
    "usage: lanecaster limit [-rules file] [<adapter> <down Mbit/s> [<up Mbit/s>]|off]\n";

// name padded with spaces to width characters (not bytes), so that columns line up for names
// outside ASCII too.
std::string padRight(std::string_view name, size_t width) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); chars++) i += std::max<size_t>(1, DecodeUtf8(name.substr(i)).second);
  std::string out(name);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace

int cmdLimit(std::string_view, std::span<const std::string> args, const Io& io) {
  FlagSet fs("limit");
  std::string rules;
  fs.String(&rules, "rules", "", "rules file (default: the usual one)");
  if (auto exit = fs.Parse(args)) {
    io.err(exit->message);
    return exit->status;
  }
  const std::string path = rules.empty() ? policy::DefaultPath() : rules;
  // Read first, so that a damaged file is reported before anything else; a change reads it again
  // under the lock.
  Result<policy::File> f = policy::LoadFile(path);
  if (!f) return die(io, f.error());

  std::span<const std::string> words = fs.Args();
  if (words.empty()) {
    if (f->AdapterLimits.empty()) {
      io.out("No adapter has a speed limit. Set one with: lanecaster limit <adapter> <down Mbit/s> [<up Mbit/s>]\n");
      return 0;
    }
    // The table is ordered by name already.
    std::string out;
    for (const auto& [name, cap] : f->AdapterLimits) {
      out += padRight(Printable(name), 20) + " " + policy::describeCap(cap) + "\n";
    }
    io.out(out);
    return 0;
  }
  if (words.size() != 2 && words.size() != 3) {
    io.err(kLimitUsage);
    return 2;
  }

  Result<double> down = links::ParseLimit(words[1]);
  if (!down) return die(io, down.error());
  double up = *down;
  if (words.size() == 3) {
    Result<double> u = links::ParseLimit(words[2]);
    if (!u) return die(io, u.error());
    up = *u;
  }
  const std::string name(TrimSpace(words[0]));
  const links::Speed cap{*down, up};

  // Read, changed and saved under the file's lock, so that another `limit` or the window saving at
  // the same moment neither loses this change nor has its own lost.
  Error e = policy::EditFile(path, [&](policy::File& current) {
    // The adapter's entry is replaced whatever case it was stored under.
    policy::SpeedTable caps;
    for (const auto& [n, s] : current.AdapterLimits) {
      if (!EqualFold(n, name)) caps[n] = s;
    }
    if (links::Limits(cap)) caps[name] = cap;
    current.AdapterLimits = std::move(caps);
    return Error{};
  });
  if (e) return die(io, e);

  if (links::Limits(cap)) {
    io.out(fmt::format("{}: limited to {}.\n", Printable(name), policy::describeCap(cap)));
  } else {
    io.out(fmt::format("{}: no speed limit.\n", Printable(name)));
  }
  return 0;
}

}  // namespace lc::app
