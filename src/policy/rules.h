#pragma once
// The rules file: the user's default adapter, one rule per program and speed caps per adapter, in
// one JSON file that the window and the `limit` command edit and the router follows.
//
// Reading is strict: a key that the records below do not define, at any depth, refuses the whole
// file, and so does any validation failure (the first one found, naming the rule by number and exe).
// A missing file is never an error: it reads as no rules, no default adapter and no caps. Writing
// validates first and goes through a temporary file and a rename, so a refused or interrupted save
// leaves the previous file whole.
//
// Matching: a rule's exe is a bare file name (chrome.exe matches that file in any folder), a path
// (that executable only) or an application bundle (Viewer.app matches every executable inside it).
// Paths compare by their normalised key: spaces trimmed, backslashes made slashes, cleaned
// lexically (repeated separators, "." and ".." elements, a trailing separator), lower-cased; so
// C:\Program Files\App\..\Tool\TOOL.exe and c:/program files/tool/tool.exe are the same program.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "links/speed.h"
#include "net/ip.h"

namespace lc::policy {

using links::Speed;
// Speed caps by adapter name (the scheduler's and the meters' table type).
using SpeedTable = std::map<std::string, Speed>;

// The largest program cap ("limit_down_mbit", "limit_up_mbit") and data cap ("cap_gb") a rule takes.
inline constexpr double MaxRuleNumber = 10000000;
// The largest rules file read, and the most rules it may hold: far above any real file (a few
// kilobytes, tens of rules), so that a damaged or hostile one is refused before it costs memory.
inline constexpr size_t MaxFileBytes = size_t{4} << 20;
inline constexpr size_t MaxRules = 10000;
// The most entries of lists ("balance", "failover", "dns") and speed-cap tables in the whole file,
// for the same reason: a rule names a few adapters, not thousands.
inline constexpr size_t MaxEntries = 100000;
// One gigabyte of data cap.
inline constexpr int64_t BytesPerGB = int64_t{1} << 30;

// One program's rule, as the file holds it (nothing trimmed).
struct Rule {
  std::string Name{};                   // display name
  std::string Exe{};                    // file name, path or bundle; required
  std::string Adapter{};                // the pinned adapter, or "merge"
  std::vector<std::string> Balance{};   // two or more adapters to spread over (instead of Adapter)
  std::vector<std::string> Failover{};  // backups of the pinned adapter in order; "default" stands for the default
  std::string OnDown{};                 // "block" (or empty) or "merge": when the pinned adapter and backups are down
  bool Disabled = false;                // kept in the file, never matches
  std::vector<std::string> DNS{};       // up to four DNS servers for the program's queries
  double LimitDown = 0;                 // download cap, Mbit/s, 0 = none
  double LimitUp = 0;                   // upload cap, Mbit/s, 0 = none
  SpeedTable AdapterLimits{};           // the program's caps on particular adapters
  double CapGB = 0;                     // data cap, GB, 0 = none
  std::string CapPer{};                 // "day" or "month" (empty: month)
  bool Fastest = false;                 // the fastest adapter of the pool

  // A short text of where the program goes: "Wi-Fi + Ethernet, together", "any adapter",
  // "Ethernet, backup Wi-Fi, default (Cellular)". defaultName may be empty.
  [[nodiscard]] std::string DescribeWith(std::string_view defaultName) const;
  // The DNS entries that parse as addresses, in order, IPv4-mapped ones as IPv4.
  [[nodiscard]] std::vector<net::IP> DNSAddrs() const;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// The whole file.
struct File {
  std::string DefaultAdapter{};  // stands for "default" in backup lists; never "merge"
  std::vector<Rule> Rules{};     // in matching order
  SpeedTable AdapterLimits{};    // caps on all traffic of an adapter

  friend bool operator==(const File&, const File&) = default;
};

// A validated rule set. Immutable once built: share it as shared_ptr<const Set>.
class Set {
 public:
  std::string Default;       // the default adapter, trimmed
  SpeedTable AdapterLimits;  // the file's caps that cap something, names trimmed

  [[nodiscard]] size_t Len() const { return rules.size(); }
  [[nodiscard]] const std::vector<Rule>& Rules() const { return rules; }
  [[nodiscard]] const Rule& At(size_t i) const { return rules[i]; }

  // The index of the first enabled rule that matches the executable path (disabled rules count in
  // the index); none for an empty path or without a match.
  [[nodiscard]] std::optional<size_t> MatchIndex(std::string_view exe) const;

 private:
  friend Result<Set> newSet(std::string_view defaultAdapter, std::vector<Rule> rules, const SpeedTable& caps);

  std::vector<Rule> rules;        // as read, in file order, disabled ones included
  std::vector<std::string> keys;  // norm of each rule's exe
};

// The normalised program key of an executable path or a rule's exe.
[[nodiscard]] std::string norm(std::string_view exe);

// Validates the file's values and builds the set; the first failure is the error.
[[nodiscard]] Result<Set> newSet(std::string_view defaultAdapter, std::vector<Rule> rules, const SpeedTable& caps);

// The rules file: config.json in the configuration folder when it exists there, else rules.json.
[[nodiscard]] std::string DefaultPath();
// The same for a given folder.
[[nodiscard]] std::string DefaultPathIn(const std::string& dir);

// Decodes and validates a file's text; path names it in decoding errors ("<path>: <why>").
[[nodiscard]] Result<Set> parse(std::string_view path, std::string_view text);

// What load read.
struct Loaded {
  Set set;
  std::optional<std::string> text;  // the file's bytes; none when the file is missing
};
// Reads and parses the file at path. A missing file gives an empty set and no text.
[[nodiscard]] Result<Loaded> load(const std::string& path);

// The rules of the file (none for a missing one).
[[nodiscard]] Result<std::vector<Rule>> LoadRules(const std::string& path);
// The file's validated values: the default trimmed, the caps that cap something, names trimmed.
// A missing file gives an empty File.
[[nodiscard]] Result<File> LoadFile(const std::string& path);

// The file's JSON text: keys in the file's order, empty values left out (an empty rule list is
// written as []), two-space indentation, a line break at the end.
[[nodiscard]] std::string EncodeFile(const File& f);
// Validates, then writes the file through a temporary file and a rename (the folder is created
// when missing), under the file's lock (base/shared_file.h). Nothing is written when validation
// fails.
[[nodiscard]] Error SaveFile(const std::string& path, const File& f);
// A change of the file that no other writer can interleave with: under the file's lock, reads it
// with LoadFile (its error is returned and nothing written), lets change edit the values (its error
// likewise) and saves them as SaveFile does. The `limit` command and the window change the file
// this way, so that two changes at once both land.
[[nodiscard]] Error EditFile(const std::string& path, const std::function<Error(File&)>& change);
// Saves rules, keeping the default adapter and caps of the file now at path (none when it cannot be
// read or is invalid), under the file's lock.
[[nodiscard]] Error SaveRules(const std::string& path, std::vector<Rule> rules);

// The effective backup chain of a pinned adapter: "default" (any case) becomes defaultName; empty
// entries, the pinned adapter and repeats (trimmed, any case) are dropped.
[[nodiscard]] std::vector<std::string> ResolveFailover(const std::vector<std::string>& backups, std::string_view pinned,
                                                       std::string_view defaultName);

// Whether a backup entry is the word "default" (trimmed, any case).
[[nodiscard]] bool IsDefaultWord(std::string_view entry);

// A cap for people: the Speed text, plus " each way" when both directions are equal
// ("50 Mbit/s each way", "↓20 ↑5 Mbit/s").
[[nodiscard]] std::string describeCap(const Speed& s);
// "none", or each adapter by name as "<name> <Speed text>", joined with ", ".
[[nodiscard]] std::string describeLimits(const SpeedTable& caps);

}  // namespace lc::policy
