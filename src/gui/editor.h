#pragma once
// The rule editor: the side panel in which the user adds a program, changes how one program's
// connections are routed, or removes its rule. This header holds its state and the decisions
// behind it (opening, naming a program, turning the form into a rule and saving it); the panel
// that draws it is in editor_page.cpp.

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gui/view.h"
#include "links/speed.h"
#include "policy/rules.h"
#include "uikit/ui.h"

namespace lc::gui {

// The characters a number field takes.
inline constexpr std::string_view NumberChars = "0123456789.";

// A pair of speed fields, Mbit/s.
struct CapFields {
  uikit::TextFieldState down, up;
};
// A pair prefilled with each direction in shortest decimal form when above 0.
[[nodiscard]] CapFields NewCapFields(const links::Speed& s);
// The pair as a Speed; an empty field means no limit that way. Errors read
// "<prefix>, download: <why>".
[[nodiscard]] Result<links::Speed> ReadSpeed(const CapFields& f, std::string_view prefix);
// A form amount: empty gives 0, else a decimal number of at least 0; the error names the field.
[[nodiscard]] Result<double> ParseAmount(std::string_view text, std::string_view field);

struct DnsPreset {
  std::string_view key, label;
  std::array<std::string_view, 2> servers;
};
inline constexpr std::array<DnsPreset, 3> DnsPresets{{
    {"cloudflare", "Cloudflare (1.1.1.1)", {"1.1.1.1", "1.0.0.1"}},
    {"google", "Google (8.8.8.8)", {"8.8.8.8", "8.8.4.4"}},
    {"quad9", "Quad9 (9.9.9.9)", {"9.9.9.9", "149.112.112.112"}},
}};

// One open editor; replaced on every opening.
struct Editor {
  bool isNew = false;
  std::string name;                   // the panel's title
  std::string exe;                    // the row's executable path; may be empty
  bool hadRule = false;               // the row has a rule
  int ruleIdx = -1;                   // the rule's position in the rules file, -1 when none
  std::string ruleExe;                // the rule's exe as the file has it
  std::vector<std::string> adapters;  // the adapters offered
  std::vector<std::string> extra;     // adapters the rule names, offered even when absent
  uikit::TextFieldState program;      // adding: the program's name or path

  std::string mode = "auto";                 // "auto", "pin" or "balance"
  std::string pin;                           // the adapter of "pin"
  std::string fail;                          // the fallback of "pin": "none", "default" or "list"
  std::map<std::string, bool> backup, pool;  // per offered adapter: a backup ("list"), a member ("balance")
  bool anyOther = false;                     // "Use any other adapter"
  bool exact = false;                        // "Only this exact file"

  bool fastest = false;
  uikit::TextFieldState limDown, limUp, capGB;
  std::string capPer = "month";  // "month" or "day"
  std::string dns = "system";    // "system", a preset key, or "custom"
  uikit::TextFieldState dnsCustom;
  std::map<std::string, CapFields> adLimits;  // per-adapter caps, built when that section first shows
  std::vector<std::string> adNames;           // their names in display order
  policy::SpeedTable adLoaded;                // the rule's per-adapter caps when the editor opened

  std::string err;  // the footer's error
  std::string key;  // the row's program key
  std::string iconPath;
  std::string pickedPath;  // the path last chosen with Browse

  uikit::ScrollState list;
  float contentH = 0;  // the items' height at the last frame
};

// "none" for no backups, "default" for the single entry "default" (any case), else "list".
[[nodiscard]] std::string FailChoice(const std::vector<std::string>& failover);
// The view's present adapters, then the extra names; empty names and repeats (any case) left out.
[[nodiscard]] std::vector<std::string> AdapterNames(const View& v, const std::vector<std::string>& extra);
// The adapter's name with "  (VPN)" or "  (local network only)" after it for those kinds.
[[nodiscard]] std::string LabelFor(const View& v, std::string_view name);
// Up to 8 names of running programs without a rule that have a known path, sorted.
[[nodiscard]] std::vector<std::string> Suggestions(const View& v);

// An editor for the row with this key, or for a new rule when key is empty. seen: the remembered
// paths of programs (for the icon); may be null.
[[nodiscard]] Editor OpenEditor(const View& v, std::string_view key, const std::map<std::string, std::string>* seen);
// Offers the adapters of the view now: tick boxes for new names, a pin when "pin" has none.
void SyncAdapters(Editor& e, const View& v);
// Builds the per-adapter caps section's pairs the first time it shows.
void BuildAdapterCaps(Editor& e, const View& v);

// A shortcut's target path; Windows reads it through the shell's link interfaces.
using ShortcutReader = std::function<Result<std::string>(const std::string& path)>;
[[nodiscard]] Result<std::string> ResolveShortcut(const std::string& path);
// What the user typed or chose as the program a rule names: a name (".exe" added when it has no
// extension), a path to an .exe, or a shortcut to one; anything else is refused with a message.
[[nodiscard]] Result<std::string> NormalizeProgram(std::string_view text,
                                                   const ShortcutReader& readShortcut = ResolveShortcut);

// What a save needs from outside the form.
struct SaveHooks {
  bool demo = false;
  bool routing = false;
  // Writes the rule list (the model's SaveRules).
  std::function<Error(std::vector<policy::Rule>)> save{};
  // Remembers the path chosen with Browse for a new rule's program key; may be empty.
  std::function<void(std::string_view key, std::string_view path)> remember{};
};
// What a save (or removal) ended with.
struct SaveOutcome {
  bool closed = false;  // the panel closes
  std::string toast{};  // said when not empty
};
// Turns the form into a rule, checks it and saves the whole list, or removes the rule. A failure
// lands in e.err, the panel stays open and nothing is written.
SaveOutcome SaveRule(Editor& e, const View& v, bool remove, const SaveHooks& hooks);

}  // namespace lc::gui
