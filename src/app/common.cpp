#include "app/common.h"

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/file.h"
#include "base/folders.h"
#include "base/log.h"
#include "base/text.h"
#include "base/value_text.h"
#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/executable.h"

namespace lc::app {

using namespace std::chrono_literals;

Error weightFlags::Set(std::string_view text) {
  size_t eq = text.rfind('=');
  if (eq == std::string_view::npos || eq == 0) return Errorf("want \"Name=3\", got {}", Quote(text));
  auto w = ParseFloat(text.substr(eq + 1));
  // Written so that NaN fails too.
  if (!w || !(*w > 0)) return Errorf("weight must be > 0 in {}", Quote(text));
  weights[std::string(text.substr(0, eq))] = *w;
  return Error{};
}

Error configDirFlag::Set(std::string_view text) {
  if (text.empty()) return MakeError("the folder must not be empty");
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(PathFromUtf8(text), ec);
  if (ec) return Errorf("cannot tell where {} is: {}", text, ec.message());
  dir = PathToUtf8(abs);
  return platform::SetEnvironment("LANECASTER_DIR", dir);
}

void RegisterCommon(FlagSet& fs, CommonFlags& c) {
  fs.String(&c.include, "include", "", "comma-separated adapter names to use (default: all non-virtual)");
  fs.Var(&c.weights, "weight", "fixed adapter weight, repeatable: -weight \"Wi-Fi=3\"");
  fs.Duration(&c.rescan, "rescan", 3s, "adapter re-scan interval");
  fs.Duration(&c.stats, "stats", 5s, "stats print interval (0 = off)");
  fs.Bool(&c.autoWeight, "auto-weight", true, "weight adapters by measured throughput (off when -weight is given)");
  fs.String(&c.ipv6, "ipv6", "auto",
            "auto: IPv6 only if every adapter has it (else apps use IPv4 on all adapters); on: always; off: never");
  fs.Int(&c.mtu, "mtu", 9000, "MTU of the virtual adapter (1280-65535); larger means fewer packets and less CPU");
  fs.String(&c.rules, "rules", "",
            "per-app routing rules (JSON); default: the rules.json in your config folder, if present");
  fs.String(&c.pprof, "pprof", "",
            "serve the built-in profiler's diagnostic pages on this loopback address, e.g. 127.0.0.1:6060");
  fs.String(&c.logFile, "log", "", "write output to this file instead of the console");
  fs.String(&c.stateDir, "state-dir", DefaultDir(), "where status/off marker files live");
  fs.Var(&c.configDir, "config-dir",
         "folder of the rules, usage and settings files (default: LANECASTER_DIR, else lanecaster in your "
         "application data)");
}

std::vector<std::string> IncludeList(std::string_view include) {
  std::vector<std::string> names;
  for (std::string_view piece : Split(include, ',')) {
    std::string_view name = TrimSpace(piece);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

Result<nics::Discovery> NicsDetailed(const CommonFlags& c) {
  return nics::DiscoverNicsDetailed(IncludeList(c.include), c.weights.weights);
}

Error PrepareStateAndLog(const CommonFlags& c) {
  // An unelevated command cannot always create the folder (an elevated run made it); it still
  // works, it only cannot publish or receive markers there.
  if (Error e = Prepare(c.stateDir); e && platform::IsElevated()) return e;
  if (!c.logFile.empty()) {
    auto f = platform::CreateOutputFile(c.logFile);
    if (!f) return f.error();
    // The file stays open for the life of the process.
    static std::unique_ptr<log::StreamWriter> writer;
    writer = std::make_unique<log::StreamWriter>(*f);
    log::SetOutput(writer.get());
    platform::RedirectStd(*f);
  }
  return Error{};
}

std::string describeNic(const nics::Nic& n) {
  std::string s = n.Name;
  if (n.IP) s += "  v4 " + n.IP->to_string();
  if (n.IP6) s += "  v6 " + n.IP6->to_string();
  if (n.Kind != nics::Kind::Internet) {
    s += fmt::format("  [{}: used only when a rule names it]", nics::KindString(n.Kind));
  }
  s += fmt::format("  ({})", nics::ConnString(n.Conn));
  return s;
}

}  // namespace lc::app
