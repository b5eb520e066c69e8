#pragma once
// The flags that the commands app, run, socks and list share, and what they drive: the adapter
// discovery with the include list and fixed weights, the set-up of the state folder and the log
// file, and the one-line description of an adapter.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"
#include "base/error.h"
#include "nics/nics.h"

namespace lc::app {

// The -weight flag: repeatable "Name=3" entries, by exact adapter name.
class weightFlags : public FlagValue {
 public:
  // Takes the text before the last "=" as the name (untrimmed) and the rest as a weight above 0;
  // a later entry for a name replaces the earlier one.
  [[nodiscard]] Error Set(std::string_view text) override;
  [[nodiscard]] std::string String() const override { return ""; }

  nics::Weights weights;
};

// The -config-dir flag: the configuration folder for this process, made absolute and put in
// LANECASTER_DIR as soon as it is parsed, so that every file of that folder is found there.
class configDirFlag : public FlagValue {
 public:
  [[nodiscard]] Error Set(std::string_view text) override;
  [[nodiscard]] std::string String() const override { return dir; }
  [[nodiscard]] bool IsText() const override { return true; }
  [[nodiscard]] std::string_view TypeName() const override { return "string"; }

  std::string dir;
};

// The common options of one command invocation.
struct CommonFlags {
  std::string include;                // raw -include value
  weightFlags weights;                // -weight entries
  std::chrono::nanoseconds rescan{};  // adapter re-scan period; 0 or less: off
  std::chrono::nanoseconds stats{};   // statistics print period; 0 or less: off
  bool autoWeight = true;             // -auto-weight: weight adapters by measured throughput
  std::string logFile;                // -log
  std::string stateDir;               // -state-dir
  std::string ipv6;                   // -ipv6 mode word
  int mtu = 0;                        // MTU of the virtual adapter
  std::string pprof;                  // loopback address of the profiling pages
  std::string rules;                  // rules file path; empty: the default one
  configDirFlag configDir;            // -config-dir; empty: LANECASTER_DIR or the user's folder
};

// Adds the common flags to a command's flag set, with their defaults.
void RegisterCommon(FlagSet& fs, CommonFlags& c);

// The -include names: split at commas, trimmed, empty pieces dropped.
[[nodiscard]] std::vector<std::string> IncludeList(std::string_view include);

// Adapter discovery with the include list and weights of the common flags.
[[nodiscard]] Result<nics::Discovery> NicsDetailed(const CommonFlags& c);

// Prepares the state folder (a failure matters only to an elevated process) and, with -log,
// sends the log printer and the standard streams to that file.
[[nodiscard]] Error PrepareStateAndLog(const CommonFlags& c);

// "Wi-Fi  v4 192.168.1.20  v6 2001:db8::20  (wifi)", with "  [local network: used only when a rule
// names it]" before the medium for adapters that are not internet adapters.
[[nodiscard]] std::string describeNic(const nics::Nic& n);

}  // namespace lc::app
