// The JSON form of SlotStats: one object whose keys are the field names, in field order.

#include "base/json.h"
#include "engine/scheduler.h"

namespace lc::engine {

namespace {

// Keys are inserted in field order. ordered_json keeps that order, while plain nlohmann::json
// stores its keys sorted.
template <class Json>
Json toJSON(const SlotStats& s) {
  // Only floating-point fields go through JsonNumberAs; the others are assigned directly.
  auto num = [](double v) { return JsonNumberAs<Json>(v); };
  Json j = Json::object();
  j["Name"] = s.Name;
  j["Latency"] = num(s.Latency);
  j["Kind"] = s.Kind;
  j["Conn"] = s.Conn;
  j["IP"] = s.IP;
  j["IP6"] = s.IP6;
  j["State"] = s.State;
  j["State6"] = s.State6;
  j["Weight"] = num(s.Weight);
  j["Weight6"] = num(s.Weight6);
  j["Present"] = s.Present;
  j["Active"] = s.Active;
  j["Total"] = s.Total;
  j["Failed"] = s.Failed;
  j["BytesIn"] = s.BytesIn;
  j["BytesOut"] = s.BytesOut;
  j["RateIn"] = num(s.RateIn);
  j["RateOut"] = num(s.RateOut);
  j["LinkIn"] = num(s.LinkIn);
  j["LinkOut"] = num(s.LinkOut);
  j["Peak"] = num(s.Peak);
  j["Peak6"] = num(s.Peak6);
  // Limit goes through Speed's to_json, so it may be a bare number or a down/up object.
  j["Limit"] = s.Limit;
  return j;
}

// Reads one member into out when present; a member of the wrong type is an error.
template <class T>
Error read(const nlohmann::json& j, const char* key, T& out) {
  // The "slot stats" label is passed along so that an error names both the record and the key.
  return ReadJsonMember(j, "slot stats", key, out);
}

}  // namespace

void to_json(nlohmann::json& j, const SlotStats& s) { j = toJSON<nlohmann::json>(s); }
void to_json(nlohmann::ordered_json& j, const SlotStats& s) { j = toJSON<nlohmann::ordered_json>(s); }

Result<SlotStats> SlotStatsFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(MakeError("slot stats: not an object"));
  SlotStats s;
  // The braced list evaluates every read before the loop checks any result, so all present members
  // are filled. Only the first error in list order is returned. Absent members keep SlotStats
  // defaults.
  for (Error e : {read(j, "Name", s.Name),         read(j, "Latency", s.Latency), read(j, "Kind", s.Kind),
                  read(j, "Conn", s.Conn),         read(j, "IP", s.IP),           read(j, "IP6", s.IP6),
                  read(j, "State", s.State),       read(j, "State6", s.State6),   read(j, "Weight", s.Weight),
                  read(j, "Weight6", s.Weight6),   read(j, "Present", s.Present), read(j, "Active", s.Active),
                  read(j, "Total", s.Total),       read(j, "Failed", s.Failed),   read(j, "BytesIn", s.BytesIn),
                  read(j, "BytesOut", s.BytesOut), read(j, "RateIn", s.RateIn),   read(j, "RateOut", s.RateOut),
                  read(j, "LinkIn", s.LinkIn),     read(j, "LinkOut", s.LinkOut), read(j, "Peak", s.Peak),
                  read(j, "Peak6", s.Peak6)}) {
    if (e) return Fail(e);
  }
  // Limit is read on its own through Speed's FromJSON, which accepts a number, an object or null.
  // A missing Limit keeps the default.
  if (auto it = j.find("Limit"); it != j.end()) {
    Result<Speed> limit = FromJSON(*it);
    if (!limit) return Fail(Wrap("slot stats: Limit", limit.error()));
    s.Limit = *limit;
  }
  return s;
}

}  // namespace lc::engine
