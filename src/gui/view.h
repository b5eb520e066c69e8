#pragma once
// What the window shows, as one immutable snapshot: the model (model.h) builds a new View on every
// refresh and publishes it whole; the pages read the newest one each frame without a lock and
// never change it. Rates are bytes per second, byte counts signed 64-bit; the pages format them.
//
// Views compare deeply (every row, series and rule), which is how the model decides whether the
// window needs a new frame.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "gui/history.h"
#include "links/speed.h"
#include "policy/rules.h"
#include "usage/days.h"

namespace lc::gui {

// A value shared by several views and never changed: copies are cheap and compare by what they
// point at. Null only where the owner says so.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(std::shared_ptr<const T> p) : p_(std::move(p)) {}

  [[nodiscard]] const T& operator*() const { return *p_; }
  [[nodiscard]] const T* operator->() const { return p_.get(); }
  [[nodiscard]] const T* get() const { return p_.get(); }
  [[nodiscard]] const std::shared_ptr<const T>& shared() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  friend bool operator==(const Ref& a, const Ref& b) {
    if (a.p_ == b.p_) return true;
    return a.p_ != nullptr && b.p_ != nullptr && *a.p_ == *b.p_;
  }

 private:
  std::shared_ptr<const T> p_;
};

enum class SvcState : uint8_t { Off = 0, On = 1 };

// A program: one per rule (the rule rows), or one per metered program that no enabled rule matches
// (the other rows).
struct AppRow {
  std::string Key{};   // rule row: the rule's exe in lower case; other row: the program's path in lower case
  std::string Name{};  // rule row: the last element of the rule's exe; other row: the meter's name
  std::string Exe{};   // the executable's full path when known, else empty
  double Down = 0, Up = 0;
  int64_t TotalDown = 0, TotalUp = 0;  // the matching meters' byte totals (rule rows)
  int64_t Flows = 0;                   // connections open now
  std::vector<std::string> Via{};      // adapters with connections open now, first seen first (rule rows)
  Ref<policy::Rule> Rule{};            // rule rows only
  int RuleIdx = -1;                    // the rule's position in the rules file; -1 for other rows
  bool Running = false;                // has a meter, or is in the running-programs list
  bool OpenOnly = false;               // running by the list, but without a meter: nothing routed yet
  Series DownSeries{}, UpSeries{};     // the last minute (rule rows)
  usage::Bytes Today{}, Month{};       // usage (rule rows)
  usage::ByAdapter TodayVia{};         // today's usage per adapter (rule rows); empty when none
  int64_t CapUsed = 0;                 // bytes counted against the rule's data cap, when it has one
  double peak = 0;                     // the largest sample of the last minute; orders the rows

  friend bool operator==(const AppRow&, const AppRow&) = default;
};

struct AdapterRow {
  std::string Name{};
  std::string IP{};         // IPv4 address, else IPv6 address, else empty
  std::string State{};      // link state ("up", "no internet", "checking"); empty for discovered rows
  double Down = 0, Up = 0;  // the interface's measured rates
  int64_t Flows = 0;        // connections open on it now
  bool Present = false;
  std::string Kind{};  // "internet", "local network" or "virtual/VPN"
  std::string Conn{};  // "ethernet", "wifi", "tether" or "virtual"
  usage::Bytes Today{}, Month{};
  Series DownSeries{}, UpSeries{};
  double Latency = 0;  // milliseconds

  friend bool operator==(const AdapterRow&, const AdapterRow&) = default;
};

struct View {
  SvcState Svc = SvcState::Off;  // routing on or off
  Time Since{};                  // the routing run's start, from the status record
  Time Updated{};                // the status record's time (a new record always makes a new view)
  std::vector<AppRow> Apps{};    // one per rule: running first, then by peak, then by name
  std::vector<AppRow> Others{};  // metered programs no enabled rule matches, busiest first
  std::vector<AdapterRow> Adapters{};
  std::string Default{};              // the rules file's default adapter, else the automatic choice
  bool DefaultAuto = false;           // Default is the automatic choice
  double TotalDown = 0, TotalUp = 0;  // summed link rates of all adapters
  Series NetDown{}, NetUp{};          // the machine's last minute
  // The rules as last loaded, in file order (never null).
  Ref<std::vector<policy::Rule>> Rules{std::make_shared<const std::vector<policy::Rule>>()};
  policy::SpeedTable AdapterLimits{};  // per-adapter speed limits of the rules file
  bool Demo = false;
  bool Waiting = false;  // routing is on, but no fresh status record yet
  // Why the rules file on disk is not the one in force (it does not read or validate); empty when
  // it is. The last good rules stay in force meanwhile.
  std::string RulesError{};

  // Whether routing is on.
  [[nodiscard]] bool Routing() const { return Svc == SvcState::On; }
  // The per-adapter limit of the adapter (name compared ignoring case); zero when none.
  [[nodiscard]] links::Speed AdapterLimit(std::string_view name) const;
  // Fills Default with the automatic choice among the adapters when the rules file names none.
  void SettleDefault();

  friend bool operator==(const View&, const View&) = default;
};

}  // namespace lc::gui
