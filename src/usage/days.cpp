#include "usage/days.h"

#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/value_text.h"

namespace lc::usage {

using nlohmann::json;
using nlohmann::ordered_json;

std::string ProgramKey(std::string_view exe) { return ToLower(exe); }

namespace {

ordered_json encodePair(const Bytes& b) {
  ordered_json out = ordered_json::object();
  out["Down"] = b.Down;
  out["Up"] = b.Up;
  return out;
}

ordered_json encodeTable(const ByAdapter& table) {
  ordered_json out = ordered_json::object();
  for (const auto& [name, bytes] : table) out[name] = encodePair(bytes);
  return out;
}

}  // namespace

std::string EncodeDays(const Days& days) {
  ordered_json root = ordered_json::object();
  root["version"] = 1;
  ordered_json& outDays = root["days"] = ordered_json::object();
  for (const auto& [key, day] : days) {
    ordered_json d = ordered_json::object();
    if (!day.apps.empty()) {
      ordered_json& apps = d["apps"] = ordered_json::object();
      for (const auto& [appKey, app] : day.apps) {
        ordered_json a = ordered_json::object();
        a["exe"] = app.exe;
        a["name"] = app.name;
        if (!app.via.empty()) a["via"] = encodeTable(app.via);
        apps[appKey] = std::move(a);
      }
    }
    if (!day.adapters.empty()) d["adapters"] = encodeTable(day.adapters);
    outDays[key] = std::move(d);
  }
  // Paths that are not valid UTF-8 (possible on Linux) are written with U+FFFD in their place
  // rather than failing the whole file.
  return root.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// The member called name: the exact spelling if present, else one that matches ignoring ASCII
// case; null when there is none.
const json* member(const json& object, std::string_view name) {
  auto exact = object.find(name);
  if (exact != object.end()) return &*exact;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (AsciiLower(it.key()) == AsciiLower(name)) return &*it;
  }
  return nullptr;
}

bool isNull(const json* v) { return v == nullptr || v->is_null(); }

// Messages say where in the file ("day \"2025-03-01\", program \"c:/a.exe\", \"exe\"") and what was
// wanted in place of what was found.
Error typeError(std::string_view where, std::string_view want, const json& got) {
  return Errorf("usage.json: {} must be {}, not {}", where, want, JsonKindName(got));
}

Result<int64_t> decodeCount(const json* v, std::string_view where) {
  if (isNull(v)) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    int64_t n = v->get<int64_t>();
    if (n < 0) return Fail(Errorf("usage.json: {} must be a count of bytes, not the negative number {}", where, n));
    return n;
  }
  if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  if (v->is_number()) return Fail(Errorf("usage.json: {} must be a whole count of bytes below 2^63", where));
  return Fail(typeError(where, "a count of bytes", *v));
}

Result<std::string> decodeText(const json* v, std::string_view where) {
  if (isNull(v)) return std::string();
  if (!v->is_string()) return Fail(typeError(where, "text", *v));
  return v->get<std::string>();
}

Result<ByAdapter> decodeTable(const json* v, std::string_view where) {
  ByAdapter out;
  if (isNull(v)) return out;
  if (!v->is_object()) return Fail(typeError(where, "an object", *v));
  for (auto it = v->begin(); it != v->end(); ++it) {
    std::string at = fmt::format("{}, adapter {}", where, Quote(it.key()));
    Bytes b;
    if (!it->is_null()) {
      if (!it->is_object()) return Fail(typeError(at, "a pair of byte counts", *it));
      auto down = decodeCount(member(*it, "Down"), at + ", \"Down\"");
      if (!down) return Fail(down.error());
      auto up = decodeCount(member(*it, "Up"), at + ", \"Up\"");
      if (!up) return Fail(up.error());
      b = Bytes{*down, *up};
    }
    out[it.key()] = b;
  }
  return out;
}

Result<DayRecord> decodeDay(const json& v, const std::string& where) {
  DayRecord day;
  if (v.is_null()) return day;
  if (!v.is_object()) return Fail(typeError(where, "an object", v));
  const json* apps = member(v, "apps");
  if (!isNull(apps)) {
    if (!apps->is_object()) return Fail(typeError(where + ", \"apps\"", "an object", *apps));
    for (auto it = apps->begin(); it != apps->end(); ++it) {
      std::string at = fmt::format("{}, program {}", where, Quote(it.key()));
      AppRecord app;
      if (!it->is_null()) {
        if (!it->is_object()) return Fail(typeError(at, "an object", *it));
        auto exe = decodeText(member(*it, "exe"), at + ", \"exe\"");
        if (!exe) return Fail(exe.error());
        auto name = decodeText(member(*it, "name"), at + ", \"name\"");
        if (!name) return Fail(name.error());
        auto via = decodeTable(member(*it, "via"), at + ", \"via\"");
        if (!via) return Fail(via.error());
        app = AppRecord{std::move(*exe), std::move(*name), std::move(*via)};
      }
      day.apps[it.key()] = std::move(app);
    }
  }
  auto adapters = decodeTable(member(v, "adapters"), where + ", \"adapters\"");
  if (!adapters) return Fail(adapters.error());
  day.adapters = std::move(*adapters);
  return day;
}

}  // namespace

Result<Days> DecodeDays(std::string_view text) {
  auto parsed = ParseJsonBounded(text, "usage.json", JsonLimits{.maxBytes = MaxFileBytes, .maxDepth = 64});
  if (!parsed) return Fail(parsed.error());
  const json& root = *parsed;
  Days days;
  if (root.is_null()) return days;
  if (!root.is_object()) {
    return Fail(Errorf("usage.json: the file must hold one JSON object, not {}", JsonKindName(root)));
  }
  const json* jd = member(root, "days");
  if (isNull(jd)) return days;
  if (!jd->is_object()) return Fail(typeError("\"days\"", "an object", *jd));
  for (auto it = jd->begin(); it != jd->end(); ++it) {
    auto day = decodeDay(*it, "day " + Quote(it.key()));
    if (!day) return Fail(day.error());
    days[it.key()] = std::move(*day);
  }
  return days;
}

}  // namespace lc::usage
