#include "platform/autostart.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/elevation.h"

namespace lc::platform {

Result<int> RunAutostart(std::string_view word, const AutostartOps& ops, const Printer& out) {
  if (word == "status") {
    out(ops.enabled() ? "autostart is ON (starts at sign-in, no UAC prompt).\n" : "autostart is OFF.\n");
    return 0;
  }
  // The elevated copy does the work and prints its own line; its exit status is the command's.
  if (ops.needsElevation()) return ops.relaunch();
  if (word == "off") {
    if (!ops.enabled()) {
      out("autostart is already OFF.\n");
      return 0;
    }
    if (Error e = ops.set(false)) return Fail(e);
    out("autostart is OFF.\n");
    return 0;
  }
  if (Error e = ops.set(true)) return Fail(e);
  out("autostart is ON: Lanecaster starts at sign-in without a UAC prompt.\n");
  return 0;
}

Result<int> Autostart(std::string_view word, const Printer& out) {
  std::string w(word);
  AutostartOps ops{
      AutostartEnabled,
      SetAutostart,
      AutostartNeedsElevation,
      [w] {
        const std::vector<std::string> args{"autostart", w};
        return RunElevated(args);
      },
  };
  return RunAutostart(word, ops, out);
}

std::string TaskUser(std::string_view domain, std::string_view name) {
  if (domain.empty()) return std::string(name);
  return std::string(domain) + "\\" + std::string(name);
}

std::string EscapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string TaskXML(std::string_view user, std::string_view exe) {
  std::string u = EscapeXML(user);
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
  out += "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n";
  out +=
      "  <RegistrationInfo><Description>Starts Lanecaster (per-app network routing) in the tray at "
      "sign-in.</Description></RegistrationInfo>\n";
  out += "  <Triggers><LogonTrigger><Enabled>true</Enabled><UserId>" + u +
         "</UserId><Delay>PT10S</Delay></LogonTrigger></Triggers>\n";
  out += "  <Principals><Principal id=\"Author\"><UserId>" + u +
         "</UserId><LogonType>InteractiveToken</LogonType><RunLevel>HighestAvailable</RunLevel></Principal>"
         "</Principals>\n";
  out += "  <Settings>\n";
  out += "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n";
  out += "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n";
  out += "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n";
  out += "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n";
  out += "    <AllowHardTerminate>true</AllowHardTerminate>\n";
  out += "    <StartWhenAvailable>true</StartWhenAvailable>\n";
  out += "    <RestartOnFailure><Interval>PT1M</Interval><Count>5</Count></RestartOnFailure>\n";
  // Without it the scheduler starts the program below normal priority, as it does background jobs.
  out += "    <Priority>5</Priority>\n";
  out += "    <Enabled>true</Enabled>\n";
  out += "  </Settings>\n";
  out += "  <Actions Context=\"Author\"><Exec><Command>" + EscapeXML(exe) +
         "</Command><Arguments>app -minimized</Arguments></Exec></Actions>\n";
  out += "</Task>";
  return out;
}

std::string DesktopEntry(std::string_view exe) {
  // The path is one quoted argument of Exec: inside the quotes ", `, $ and \ take a backslash;
  // then the value as a whole escapes backslashes (and line breaks) once more, and % stands for
  // itself only when doubled.
  std::string quoted = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      case '\t':
        value += "\\t";
        break;
      case '%':
        value += "%%";
        break;
      default:
        value += c;
    }
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Lanecaster\n"
         "Comment=Starts Lanecaster (per-app network routing) in the tray at sign-in.\n"
         "Exec=" +
         value +
         " app -minimized\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-Delay=10\n";
}

}  // namespace lc::platform
