#include "state/status_rows.h"

#include <map>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/value_text.h"
#include "links/speed_json.h"

namespace lc::state {

namespace {

using links::SlotStats;
using shaping::AppStats;

// One field of a row: its key and where it lives in the record.
template <class Row, class T>
struct Field {
  const char* key;
  T Row::*member;
};
template <class Row, class T>
constexpr Field<Row, T> field(const char* key, T Row::*member) {
  return {key, member};
}

const auto kSlotFields = std::make_tuple(
    field("Name", &SlotStats::Name), field("Latency", &SlotStats::Latency), field("Kind", &SlotStats::Kind),
    field("Conn", &SlotStats::Conn), field("IP", &SlotStats::IP), field("IP6", &SlotStats::IP6),
    field("State", &SlotStats::State), field("State6", &SlotStats::State6), field("Weight", &SlotStats::Weight),
    field("Weight6", &SlotStats::Weight6), field("Present", &SlotStats::Present), field("Active", &SlotStats::Active),
    field("Total", &SlotStats::Total), field("Failed", &SlotStats::Failed), field("BytesIn", &SlotStats::BytesIn),
    field("BytesOut", &SlotStats::BytesOut), field("RateIn", &SlotStats::RateIn), field("RateOut", &SlotStats::RateOut),
    field("LinkIn", &SlotStats::LinkIn), field("LinkOut", &SlotStats::LinkOut), field("Peak", &SlotStats::Peak),
    field("Peak6", &SlotStats::Peak6), field("Limit", &SlotStats::Limit));

const auto kAppFields = std::make_tuple(field("Name", &AppStats::Name), field("Exe", &AppStats::Exe),
                                        field("Down", &AppStats::Down), field("Up", &AppStats::Up),
                                        field("TotalDown", &AppStats::TotalDown), field("TotalUp", &AppStats::TotalUp),
                                        field("Flows", &AppStats::Flows), field("Via", &AppStats::Via));

using Flows = std::map<std::string, int64_t>;

// ---- Writing: one member per field; an empty table is left out.

void put(nlohmann::ordered_json& j, const char* key, double v) { j[key] = OrderedJsonNumber(v); }
void put(nlohmann::ordered_json& j, const char* key, const links::Speed& v) { j[key] = links::ToOrderedJSON(v); }
void put(nlohmann::ordered_json& j, const char* key, const Flows& v) {
  if (v.empty()) return;
  nlohmann::ordered_json via = nlohmann::ordered_json::object();
  for (const auto& [name, n] : v) via[name] = n;
  j[key] = std::move(via);
}
template <class T>
void put(nlohmann::ordered_json& j, const char* key, const T& v) {
  j[key] = v;
}

template <class Row, class Fields>
nlohmann::ordered_json write(const Row& row, const Fields& fields) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  std::apply([&](const auto&... f) { (put(j, f.key, row.*f.member), ...); }, fields);
  return j;
}

// ---- Reading: a member that is there and not null must have the field's type; a missing one
// leaves the field at zero.

Error get(const nlohmann::json& j, std::string_view what, const char* key, links::Speed& out) {
  auto it = j.find(key);
  if (it == j.end()) return Error{};
  Result<links::Speed> s = links::FromJSON(*it);
  if (!s) return Wrap(fmt::format("{}: {}", what, key), s.error());
  out = *s;
  return Error{};
}
Error get(const nlohmann::json& j, std::string_view what, const char* key, Flows& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error{};
  if (!it->is_object()) return Errorf("{}: \"{}\" must be an object, not {}", what, key, JsonKindName(*it));
  for (const auto& [name, n] : it->items()) {
    if (!n.is_number_integer()) {
      return Errorf("{}: \"{}\" for {} must be a whole number, not {}", what, key, Quote(name),
                    n.is_number() ? n.dump() : std::string(JsonKindName(n)));
    }
    out[name] = n.get<int64_t>();
  }
  return Error{};
}
template <class T>
Error get(const nlohmann::json& j, std::string_view what, const char* key, T& out) {
  return ReadJsonMember(j, what, key, out);
}

template <class Row, class Fields>
Result<Row> read(const nlohmann::json& j, std::string_view what, const Fields& fields) {
  if (!j.is_object()) return Fail(Errorf("{} must be an object, not {}", what, JsonKindName(j)));
  Row row;
  Error err;
  auto one = [&](const auto& f) {
    if (!err) err = get(j, what, f.key, row.*f.member);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, fields);
  if (err) return Fail(std::move(err));
  return row;
}

}  // namespace

nlohmann::ordered_json SlotRow(const SlotStats& s) { return write(s, kSlotFields); }
nlohmann::ordered_json AppRow(const AppStats& s) { return write(s, kAppFields); }

Result<SlotStats> SlotStatsFromJSON(const nlohmann::json& j) { return read<SlotStats>(j, "slot stats", kSlotFields); }
Result<AppStats> AppStatsFromJSON(const nlohmann::json& j) { return read<AppStats>(j, "app stats", kAppFields); }

}  // namespace lc::state
