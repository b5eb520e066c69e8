#include "app/list.h"

#include <fmt/format.h>

#include "app/commands.h"
#include "app/common.h"

namespace lc::app {

std::string listText(const nics::Discovery& d) {
  std::string out;
  if (d.usable.empty()) out += "No usable adapters found.\n";
  for (const nics::Nic& n : d.usable) out += fmt::format("USE   {}  (index {})\n", describeNic(n), n.Index);
  for (const nics::Skip& s : d.skipped) out += fmt::format("skip  {}: {}\n", s.Name, s.Reason);
  return out;
}

int cmdList(std::string_view, std::span<const std::string> args, const Io& io) {
  FlagSet fs("list");
  CommonFlags c;
  RegisterCommon(fs, c);
  if (auto exit = fs.Parse(args)) {
    io.err(exit->message);
    return exit->status;
  }
  auto d = NicsDetailed(c);
  if (!d) return die(io, d.error());
  io.out(listText(*d));
  return 0;
}

}  // namespace lc::app
