#include "platform/elevation.h"

namespace lc::platform {

Error RelaunchTray(std::span<const std::string> args, bool hidden) {
  if (Error e = RelaunchElevated(args, hidden)) return Wrap("could not start elevated (UAC declined?)", std::move(e));
  return Error{};
}

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  // Inside quotes, backslashes are literal except in a run that ends at a double quote: 2n
  // backslashes and a quote read as n backslashes and the end of the quotes, 2n+1 and a quote as n
  // backslashes and a literal quote.
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      backslashes++;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: the run before it is doubled so that it stays literal.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string JoinWindowsArgs(std::span<const std::string> args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += QuoteWindowsArg(a);
  }
  return out;
}

std::vector<std::string> ElevationCommand(std::string_view exe, std::span<const std::string> args, bool useSudo) {
  std::vector<std::string> cmd;
  if (useSudo) {
    // "--": the program's own arguments are never read as sudo's options.
    cmd = {"sudo", "--"};
  } else {
    cmd = {"pkexec"};
  }
  cmd.emplace_back(exe);
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace lc::platform
