#pragma once
// The command-line flag parser of the commands that take flags.
//
// A flag is one or two dashes and its name, then its value after an equals sign or as the next
// word: -include "Wi-Fi", --include=Wi-Fi. A boolean flag given alone is true, -name=false turns
// it off (it never takes the next word). Parsing stops at the first word that is not a flag, at a
// lone "-", and after "--". -h and -help ask for the flag list unless the set defines them.
//
// Parsing does not print or exit: it reports how the command must end when it cannot go on (the
// text for standard error and the exit status), so commands decide and tests can look.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lc::app {

// A flag's value: set from the command-line text, shown as text in the flag list.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  // Sets the value from text; the error message says what is wrong with it.
  [[nodiscard]] virtual Error Set(std::string_view text) = 0;
  // The current value as text.
  [[nodiscard]] virtual std::string String() const = 0;
  // The text of the type's zero value; a default that equals it is not shown in the flag list.
  [[nodiscard]] virtual std::string ZeroString() const { return ""; }
  // The type's name in the flag list ("string", "duration", "int"; empty for booleans).
  [[nodiscard]] virtual std::string_view TypeName() const { return "value"; }
  // Boolean flags may stand alone.
  [[nodiscard]] virtual bool IsBool() const { return false; }
  // Text defaults are shown quoted in the flag list.
  [[nodiscard]] virtual bool IsText() const { return false; }
};

// How parsing ended a command: the text for standard error and the exit status (0 after the flag
// list was asked for, 2 after a mistake).
struct FlagExit {
  int status = 2;
  std::string message;
};

// A named set of flags; the name (the command's) heads the flag list.
class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each call adds a flag whose value lives in *target, set to value now.
  void String(std::string* target, std::string_view name, std::string value, std::string_view help);
  void Bool(bool* target, std::string_view name, bool value, std::string_view help);
  void Int(int* target, std::string_view name, int value, std::string_view help);
  void Duration(std::chrono::nanoseconds* target, std::string_view name, std::chrono::nanoseconds value,
                std::string_view help);
  // A flag of the caller's own type; the caller keeps value alive while the set is used. Its
  // current text is the default shown.
  void Var(FlagValue* value, std::string_view name, std::string_view help);

  // Parses the words after the command word. Nothing when the command goes on; then Args() holds
  // the words after the flags.
  [[nodiscard]] std::optional<FlagExit> Parse(std::span<const std::string> words);
  [[nodiscard]] std::span<const std::string> Args() const { return args_; }

  // The value of the flag with this name (without dashes), or null when the set has none.
  [[nodiscard]] const FlagValue* Lookup(std::string_view name) const {
    const Flag* f = find(name);
    return f != nullptr ? f->value : nullptr;
  }

  // "Usage of <name>:" and every flag, sorted by name, with its type, help text and default.
  [[nodiscard]] std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    FlagValue* value;
    std::string defValue;
  };
  void add(FlagValue* value, std::string_view name, std::string_view help);
  [[nodiscard]] const Flag* find(std::string_view name) const;
  // Parses the flag at words[i]; advances i past it and its value. Sets done at the end of the flags.
  [[nodiscard]] std::optional<FlagExit> parseOne(std::span<const std::string> words, size_t& i, bool& done);
  [[nodiscard]] FlagExit fail(const std::string& problem) const;

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::unique_ptr<FlagValue>> owned_;
  std::vector<std::string> args_;
};

}  // namespace lc::app
