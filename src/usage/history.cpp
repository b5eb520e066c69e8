#include "usage/history.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "base/file.h"

namespace lc::usage {

std::vector<Row> History::Rows(std::string_view from, std::string_view to) const {
  std::vector<Row> rows;
  if (from > to) return rows;
  for (auto it = days_.lower_bound(from); it != days_.end() && std::string_view(it->first) <= to; ++it) {
    for (const auto& [key, rec] : it->second.apps) {
      for (const auto& [adapter, bytes] : rec.via) {
        rows.push_back(Row{it->first, rec.exe, rec.name, adapter, bytes.Down, bytes.Up});
      }
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.Date, a.Name, a.Adapter) < std::tie(b.Date, b.Name, b.Adapter);
  });
  return rows;
}

std::vector<AppTotal> History::Apps(std::string_view from, std::string_view to) const {
  std::vector<AppTotal> apps;
  std::map<std::string, size_t> at;  // program key -> index in apps
  for (const Row& row : Rows(from, to)) {
    auto [it, added] = at.try_emplace(ProgramKey(row.Exe), apps.size());
    if (added) {
      apps.emplace_back();
      apps.back().Exe = row.Exe;
      apps.back().Name = row.Name;
    }
    AppTotal& app = apps[it->second];
    Bytes b{row.Down, row.Up};
    app.Total += b;
    app.Via[row.Adapter] += b;
  }
  std::stable_sort(apps.begin(), apps.end(), [](const AppTotal& a, const AppTotal& b) {
    if (a.Total.Total() != b.Total.Total()) return a.Total.Total() > b.Total.Total();
    return a.Name < b.Name;
  });
  return apps;
}

History ReadHistory(const std::filesystem::path& path) {
  auto text = ReadFileLimited(path, MaxFileBytes);
  if (!text) return History();
  auto days = DecodeDays(*text);
  if (!days) return History();
  return History(std::move(*days));
}

History NewHistory(std::span<const Row> rows) {
  Days days;
  for (const Row& row : rows) {
    DayRecord& day = days[row.Date];
    auto [it, added] = day.apps.try_emplace(ProgramKey(row.Exe));
    if (added) {
      it->second.exe = row.Exe;
      it->second.name = row.Name;
    }
    Bytes b{row.Down, row.Up};
    it->second.via[row.Adapter] += b;
    day.adapters[row.Adapter] += b;
  }
  return History(std::move(days));
}

}  // namespace lc::usage
