#include "app/relaunch.h"

#include <algorithm>
#include <filesystem>

#include "base/file.h"

namespace lc::app {

namespace {

std::string absolute(std::string_view path) {
  if (path.empty()) return std::string(path);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(PathFromUtf8(path), ec);
  return ec ? std::string(path) : PathToUtf8(abs);
}

bool isPathFlag(std::string_view name) { return std::ranges::find(PathFlags, name) != std::end(PathFlags); }

}  // namespace

std::vector<std::string> ElevatedArgs(std::string_view word, std::span<const std::string> args, const FlagSet& fs,
                                      std::string_view stateDir, std::string_view configDir) {
  std::vector<std::string> out{std::string(word)};
  size_t i = 0;
  // The flags, read the way the parser reads them; the first word that is not a flag ends them.
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w.size() < 2 || w[0] != '-' || w == "--") break;
    std::string_view name = std::string_view(w).substr(w[1] == '-' ? 2 : 1);
    size_t eq = name.find('=');
    std::string_view bare = name.substr(0, eq);
    const FlagValue* flag = fs.Lookup(bare);
    i++;
    if (eq != std::string_view::npos && isPathFlag(bare)) {
      // Built piece by piece: GCC 12 warns falsely about overlapping copies in a chain of +.
      std::string word = "-";
      word.append(bare).append("=").append(absolute(name.substr(eq + 1)));
      out.push_back(std::move(word));
    } else if (eq != std::string_view::npos) {
      out.push_back(w);
    } else if (flag == nullptr || flag->IsBool() || i >= args.size()) {
      out.push_back(w);
    } else {
      out.push_back(w);
      out.push_back(isPathFlag(bare) ? absolute(args[i]) : args[i]);
      i++;
    }
  }
  // Later flags win: these name the folders this process uses, whatever was given above.
  out.insert(out.end(), {"-state-dir", absolute(stateDir), "-config-dir", absolute(configDir)});
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return out;
}

}  // namespace lc::app
