#include "platform/elevation.h"

namespace lc::platform {

Error RelaunchTray(std::span<const std::string> args, bool hidden) {
  if (Error e = RelaunchElevated(args, hidden)) return Wrap("could not start elevated (UAC declined?)", std::move(e));
  return Error{};
}

std::string ProgramFolderWarningText(std::string_view what, std::string_view who, std::string_view fix) {
  return fmt::format(
      "warning: {} can be changed without administrator rights ({} may change it), so a program run by any "
      "user could put code there that then runs with administrator rights. {}\n",
      what, who, fix);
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

std::u16string_view CommandTail(std::u16string_view line) {
  size_t end = 0;
  if (!line.empty() && line[0] == u'"') {
    // The name is everything up to the closing quote; nothing inside it is an escape.
    end = line.find(u'"', 1);
    end = end == std::u16string_view::npos ? line.size() : end + 1;
  } else {
    end = line.find_first_of(u" \t");
    if (end == std::u16string_view::npos) end = line.size();
  }
  return line.substr(end);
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
