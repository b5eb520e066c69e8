#pragma once
// The adapter and program rows of the status file: each row is one JSON object whose keys are the
// record's field names, in field order. One table of fields per record serves both directions.
//
//   nlohmann::ordered_json j = scheduler.Snapshot();      // writes rows
//   Result<links::SlotStats> row = SlotStatsFromJSON(j[0]);  // reads one back

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "links/stats.h"
#include "shaping/meter.h"

namespace lc::state {

// The JSON object of a row; the program row leaves Via out when it is empty.
[[nodiscard]] nlohmann::ordered_json SlotRow(const links::SlotStats& s);
[[nodiscard]] nlohmann::ordered_json AppRow(const shaping::AppStats& s);

// Reads a row back; missing keys stay zero, a key of the wrong type is an error.
[[nodiscard]] Result<links::SlotStats> SlotStatsFromJSON(const nlohmann::json& j);
[[nodiscard]] Result<shaping::AppStats> AppStatsFromJSON(const nlohmann::json& j);

}  // namespace lc::state

// So that rows go into documents directly: j["Slots"] = snapshot.
template <>
struct nlohmann::adl_serializer<lc::links::SlotStats> {
  template <class Json>
  static void to_json(Json& j, const lc::links::SlotStats& s) {
    j = Json(lc::state::SlotRow(s));
  }
};
template <>
struct nlohmann::adl_serializer<lc::shaping::AppStats> {
  template <class Json>
  static void to_json(Json& j, const lc::shaping::AppStats& s) {
    j = Json(lc::state::AppRow(s));
  }
};
