#include "state/status.h"

#include <array>
#include <filesystem>
#include <random>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/value_text.h"
#include "state/marker_file.h"
#include "state/status_rows.h"

namespace lc::state {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kMarkers = {MarkerQuit, MarkerOff, MarkerOn, MarkerOpen};
// Far above any real status file (a few kilobytes per adapter and program).
constexpr size_t kMaxStatusBytes = size_t{16} << 20;

std::filesystem::path statusPath(const std::string& stateDir) { return PathFromUtf8(stateDir) / "status.json"; }

// The marker's path; nothing for a name that is not a marker, so that no name reaches a path.
std::optional<std::filesystem::path> markerPath(const std::string& stateDir, std::string_view name) {
  for (std::string_view m : kMarkers) {
    if (m == name) return PathFromUtf8(stateDir) / "ctl" / std::string(m);
  }
  return std::nullopt;
}

// What stands at a marker's name when it is not a marker file ("a folder", "a pipe"), or nothing
// when the name is free or holds a file. A link counts as a file: deleting it deletes only the link.
std::string notAMarker(const std::filesystem::path& p) {
  std::error_code ec;
  switch (std::filesystem::symlink_status(p, ec).type()) {
    case std::filesystem::file_type::directory:
      return "a folder";
    case std::filesystem::file_type::fifo:
      return "a pipe";
    case std::filesystem::file_type::socket:
      return "a socket";
    case std::filesystem::file_type::block:
    case std::filesystem::file_type::character:
      return "a device";
    default:
      return {};
  }
}

// Clears a marker's name of something that is not a marker, which another user may have put there
// (the ctl folder is open to all) to keep the owner's markers out. A folder's contents are never
// walked, where a link swapped in could lead a removal elsewhere: an empty one is removed, a full
// one moved aside within ctl.
void clearNotAMarker(const std::filesystem::path& p) {
  std::error_code ec;
  if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::directory) {
    std::filesystem::remove(p, ec);
    return;
  }
  if (std::filesystem::remove(p, ec)) return;
  std::filesystem::path aside = p;
  aside += fmt::format(".not-a-marker-{:08x}", std::random_device{}());
  std::filesystem::rename(p, aside, ec);
}

// ---- Writing

ordered_json bytesJSON(const usage::Bytes& b) { return ordered_json{{"Down", b.Down}, {"Up", b.Up}}; }

// A list as an array, or null when it is empty.
template <class T, class F>
ordered_json listJSON(const std::vector<T>& items, F row) {
  if (items.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const T& item : items) a.push_back(row(item));
  return a;
}

ordered_json reportJSON(const usage::Report& r) {
  ordered_json j = ordered_json::object();
  j["Day"] = r.Day;
  j["Apps"] = listJSON(r.Apps, [](const usage::AppUsage& a) {
    ordered_json o = ordered_json::object();
    o["Exe"] = a.Exe;
    o["Name"] = a.Name;
    o["Today"] = bytesJSON(a.Today);
    o["Month"] = bytesJSON(a.Month);
    if (a.TodayVia.empty()) {
      o["TodayVia"] = nullptr;
    } else {
      ordered_json via = ordered_json::object();
      for (const auto& [name, b] : a.TodayVia) via[name] = bytesJSON(b);
      o["TodayVia"] = std::move(via);
    }
    return o;
  });
  j["Adapters"] = listJSON(r.Adapters, [](const usage::AdapterUsage& a) {
    return ordered_json{{"Name", a.Name}, {"Today", bytesJSON(a.Today)}, {"Month", bytesJSON(a.Month)}};
  });
  return j;
}

// ---- Reading: a missing or null member leaves the field at zero; a member of another type is an
// error.

Error readTime(const json& j, const char* key, Time& out) {
  std::string text;
  if (Error e = ReadJsonMember(j, "status", key, text)) return e;
  if (text.empty()) return Error{};
  Result<Time> t = ParseRFC3339(text);
  if (!t) return Wrap(fmt::format("status: {}", key), t.error());
  out = *t;
  return Error{};
}

// The array member key of j, each element read by one; null or missing leaves out empty.
template <class T, class F>
Error readList(const json& j, std::string_view what, const char* key, std::vector<T>& out, F one) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Error{};
  if (!it->is_array()) return Errorf("{}: \"{}\" must be a list, not {}", what, key, JsonKindName(*it));
  for (const json& item : *it) {
    Result<T> v = one(item);
    if (!v) return v.error();
    out.push_back(std::move(*v));
  }
  return Error{};
}

// A byte pair {"Down":n,"Up":n}; what names it in errors.
Error readPair(const json& v, const std::string& what, usage::Bytes& out) {
  if (v.is_null()) return Error{};
  if (!v.is_object()) return Errorf("{} must be an object, not {}", what, JsonKindName(v));
  if (Error e = ReadJsonMember(v, what, "Down", out.Down)) return e;
  return ReadJsonMember(v, what, "Up", out.Up);
}

Error readBytes(const json& j, std::string_view what, const char* key, usage::Bytes& out) {
  auto it = j.find(key);
  if (it == j.end()) return Error{};
  return readPair(*it, fmt::format("{}: {}", what, key), out);
}

Result<usage::AppUsage> appUsageFromJSON(const json& j) {
  constexpr std::string_view what = "status: Usage: Apps";
  if (!j.is_object()) return Fail(Errorf("{} must be an object, not {}", what, JsonKindName(j)));
  usage::AppUsage a;
  if (Error e = ReadJsonMember(j, what, "Exe", a.Exe)) return Fail(e);
  if (Error e = ReadJsonMember(j, what, "Name", a.Name)) return Fail(e);
  if (Error e = readBytes(j, what, "Today", a.Today)) return Fail(e);
  if (Error e = readBytes(j, what, "Month", a.Month)) return Fail(e);
  auto via = j.find("TodayVia");
  if (via != j.end() && !via->is_null()) {
    if (!via->is_object()) {
      return Fail(Errorf("{}: \"TodayVia\" must be an object, not {}", what, JsonKindName(*via)));
    }
    for (const auto& [name, b] : via->items()) {
      if (Error e = readPair(b, fmt::format("{}: TodayVia {}", what, Quote(name)), a.TodayVia[name])) return Fail(e);
    }
  }
  return a;
}

Result<usage::AdapterUsage> adapterUsageFromJSON(const json& j) {
  constexpr std::string_view what = "status: Usage: Adapters";
  if (!j.is_object()) return Fail(Errorf("{} must be an object, not {}", what, JsonKindName(j)));
  usage::AdapterUsage a;
  if (Error e = ReadJsonMember(j, what, "Name", a.Name)) return Fail(e);
  if (Error e = readBytes(j, what, "Today", a.Today)) return Fail(e);
  if (Error e = readBytes(j, what, "Month", a.Month)) return Fail(e);
  return a;
}

Error readReport(const json& j, usage::Report& out) {
  auto it = j.find("Usage");
  if (it == j.end() || it->is_null()) return Error{};
  if (!it->is_object()) return Errorf("status: \"Usage\" must be an object, not {}", JsonKindName(*it));
  if (Error e = ReadJsonMember(*it, "status: Usage", "Day", out.Day)) return e;
  if (Error e = readList(*it, "status: Usage", "Apps", out.Apps, appUsageFromJSON)) return e;
  return readList(*it, "status: Usage", "Adapters", out.Adapters, adapterUsageFromJSON);
}

}  // namespace

std::string EncodeStatus(const Status& s) {
  ordered_json j = ordered_json::object();
  j["PID"] = s.PID;
  j["Mode"] = s.Mode;
  j["V6"] = s.V6;
  j["Since"] = FormatRFC3339(s.Since);
  j["Updated"] = FormatRFC3339(s.Updated);
  j["NICs"] = listJSON(s.NICs, SlotRow);
  j["Apps"] = listJSON(s.Apps, AppRow);
  j["Usage"] = reportJSON(s.Usage);
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Status> DecodeStatus(std::string_view text) {
  Result<json> parsed = ParseJsonBounded(text, "status.json", JsonLimits{kMaxStatusBytes, 64});
  if (!parsed) return Fail(parsed.error());
  const json& j = *parsed;
  if (!j.is_object()) return Fail(Errorf("status: the file must hold one JSON object, not {}", JsonKindName(j)));
  Status s;
  if (Error e = ReadJsonMember(j, "status", "PID", s.PID)) return Fail(e);
  if (Error e = ReadJsonMember(j, "status", "Mode", s.Mode)) return Fail(e);
  if (Error e = ReadJsonMember(j, "status", "V6", s.V6)) return Fail(e);
  if (Error e = readTime(j, "Since", s.Since)) return Fail(e);
  if (Error e = readTime(j, "Updated", s.Updated)) return Fail(e);
  if (Error e = readList(j, "status", "NICs", s.NICs, SlotStatsFromJSON)) return Fail(e);
  if (Error e = readList(j, "status", "Apps", s.Apps, AppStatsFromJSON)) return Fail(e);
  if (Error e = readReport(j, s.Usage)) return Fail(e);
  return s;
}

void Write(const std::string& stateDir, const Status& s) {
  // Failures are left for the next tick; readers count a file that stops changing as off.
  (void)WriteFileReplace(statusPath(stateDir), EncodeStatus(s), 0644);
}

std::optional<Status> Read(const std::string& stateDir, Time now) {
  Result<std::string> text = ReadFileLimited(statusPath(stateDir), kMaxStatusBytes);
  if (!text) return std::nullopt;
  Result<Status> s = DecodeStatus(*text);
  if (!s) return std::nullopt;
  // A file from the future is no fresher than an old one: nothing running writes it.
  if (s->Updated > now || now - s->Updated > Freshness) return std::nullopt;
  return std::move(*s);
}

void Clear(const std::string& stateDir) {
  std::error_code ec;
  std::filesystem::remove(statusPath(stateDir), ec);
}

Error SendMarker(const std::string& stateDir, std::string_view name) {
  std::optional<std::filesystem::path> p = markerPath(stateDir, name);
  if (!p) return Errorf("unknown control marker {}", Quote(name));
  if (Error e = MakeDirs(p->parent_path(), 0755)) return e;
  if (std::string what = notAMarker(*p); !what.empty()) {
    return Errorf(
        "{} is {}, not a marker file (another user may have put it there; a running instance removes it, "
        "so try again)",
        PathToUtf8(*p), what);
  }
  return CreateMarkerFile(*p);
}

bool TakeMarker(const std::string& stateDir, std::string_view name) {
  std::optional<std::filesystem::path> p = markerPath(stateDir, name);
  if (!p) return false;
  if (!notAMarker(*p).empty()) {
    clearNotAMarker(*p);
    return false;
  }
  return DeleteMarkerFile(*p);
}

void ClearMarkers(const std::string& stateDir) {
  for (std::string_view m : kMarkers) (void)TakeMarker(stateDir, m);
}

}  // namespace lc::state
