#include "gui/demo.h"

#include <cmath>
#include <filesystem>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"

namespace lc::gui {

namespace {

const std::string kWifi = "WiFi";
const std::string kEthernet = "Ethernet 4";

struct DemoProgram {
  const char* name;
  const char* exe;
  double base, up, phase;
  int64_t wifi, ethernet;  // open connections on each adapter
  int64_t today;           // today's download before the demo started
};

// The six made-up programs, in the order the records list them.
const DemoProgram kPrograms[] = {
    {"brave.exe", "C:\\Program Files\\BraveSoftware\\Brave-Browser\\Application\\brave.exe", 2600000, 240000, 0, 0, 11,
     1800000000},
    {"steam.exe", "C:\\Program Files (x86)\\Steam\\steam.exe", 9500000, 120000, 1.7, 6, 5, 6400000000},
    {"curl.exe", "C:\\Windows\\System32\\curl.exe", 140000, 20000, 3.1, 1, 0, 3000000},
    {"Discord.exe", "C:\\Users\\you\\AppData\\Local\\Discord\\app-1.0.9\\Discord.exe", 42000, 31000, 4.4, 4, 0,
     90000000},
    {"qbittorrent.exe", "C:\\Program Files\\qBittorrent\\qbittorrent.exe", 1600000, 650000, 5.2, 22, 19, 2200000000},
    {"svchost.exe", "C:\\Windows\\System32\\svchost.exe", 22000, 4000, 6.0, 3, 0, 50000000},
};

struct DemoAdapter {
  const std::string& name;
  const char* ip;
  int64_t active;
  int64_t base;  // the usage figures' base, bytes
};
const DemoAdapter kAdapters[] = {
    {kWifi, "192.168.0.247", 36, 9400000000},
    {kEthernet, "172.20.10.4", 35, 5100000000},
};

// The history's programs: 30-day totals in GB and the adapters they used.
struct HistoryProgram {
  const char* exe;
  const char* name;
  double gb;
  std::vector<std::string> adapters;
};

}  // namespace

Result<DemoFolder> MakeDemoFolder(bool routingOff) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Errorf("demo: no temporary folder: {}", ec.message()));
  std::random_device rd;
  std::filesystem::path dir;
  // A name nobody can guess, created by us: an existing folder or link of that name is never used.
  for (int attempt = 0;; attempt++) {
    const uint64_t tail = (uint64_t{rd()} << 32) | rd();
    dir = tmp / fmt::format("lanecaster-demo-{:016x}", tail);
    if (std::filesystem::create_directory(dir, ec)) break;
    if (attempt == 9 || (ec && ec != std::errc::file_exists)) {
      return Fail(Errorf("demo: could not create a folder in {}: {}", PathToUtf8(tmp),
                         ec ? ec.message() : "the names are taken"));
    }
  }
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  if (Error e = WriteFileAtomic(dir / "rules.json", DemoRules, 0644)) return Fail(Wrap("demo", e));
  return DemoFolder{
      .dir = PathToUtf8(dir),
      .rulesPath = PathToUtf8(dir / "rules.json"),
      .settingsPath = PathToUtf8(dir / "ui.json"),
      .telemetryPath = PathToUtf8(dir / "telemetry.json"),
      .ctl = std::make_shared<MemCtl>(!routingOff),
  };
}

Uniform SeededUniform(uint64_t seed) {
  // The engine's output is fixed by the standard; the conversion to [0, 1) is ours, so that no
  // library's distribution decides the figures.
  auto engine = std::make_shared<std::mt19937_64>(seed);
  return [engine] { return static_cast<double>((*engine)() >> 11) * 0x1.0p-53; };
}

DemoData::DemoData(Uniform random) : random_(std::move(random)) {}

state::Status DemoData::Next(Time now) {
  if (apps_.empty()) {
    start_ = now;
    for (const DemoProgram& p : kPrograms) {
      App a{.name = p.name, .exe = p.exe, .base = p.base, .up = p.up, .phase = p.phase, .today = p.today};
      if (p.wifi > 0) a.via[kWifi] = p.wifi;
      if (p.ethernet > 0) a.via[kEthernet] = p.ethernet;
      apps_.push_back(std::move(a));
    }
  }
  t_ += 0.5;

  state::Status s{.PID = 1, .Mode = "demo", .Since = start_, .Updated = now};
  std::map<std::string, std::pair<double, double>> link;  // adapter to its summed rates
  for (const App& a : apps_) {
    const double r1 = random_();
    const double r2 = random_();
    double down = (0.55 + 0.45 * std::sin(0.7 * t_ + a.phase) + 0.25 * r1) * a.base;
    // steam's download comes in bursts: every other stretch of 20 clock units it nearly stops.
    if (a.name == "steam.exe" && static_cast<int64_t>(std::floor(t_ / 20)) % 2 == 1) down *= 0.08;
    const double up = (0.6 + 0.5 * r2) * a.up;
    Pair& tot = tot_[a.exe];
    tot.down += static_cast<int64_t>(down / 2);
    tot.up += static_cast<int64_t>(up / 2);

    shaping::AppStats st{
        .Name = a.name, .Exe = a.exe, .Down = down, .Up = up, .TotalDown = tot.down, .TotalUp = tot.up, .Via = a.via};
    for (const auto& [name, n] : a.via) st.Flows += n;
    s.Apps.push_back(std::move(st));

    // The program's rates split over the adapters by its connections on each.
    const auto count = [&](const std::string& name) {
      auto it = a.via.find(name);
      return it == a.via.end() ? int64_t{0} : it->second;
    };
    const int64_t w = count(kWifi) + count(kEthernet);
    if (w > 0) {
      for (const std::string* name : {&kWifi, &kEthernet}) {
        const double share = static_cast<double>(count(*name)) / static_cast<double>(w);
        link[*name].first += down * share;
        link[*name].second += up * share;
      }
    }
  }

  for (const DemoAdapter& d : kAdapters) {
    const auto [down, up] = link[d.name];
    s.NICs.push_back(links::SlotStats{
        .Name = d.name, .IP = d.ip, .State = "up", .Present = true, .Active = d.active, .LinkIn = down, .LinkOut = up});
    Pair& ad = ad_[d.name];
    ad.down += static_cast<int64_t>(down / 2);
    ad.up += static_cast<int64_t>(up / 2);
  }

  for (const App& a : apps_) {
    const Pair& tot = tot_[a.exe];
    usage::AppUsage u;
    u.Exe = a.exe;
    u.Name = a.name;
    u.Today = {a.today + tot.down, a.today / 9 + tot.up};
    u.Month = {9 * u.Today.Down + 4000000000, 9 * u.Today.Up + 300000000};
    int64_t sum = 0;
    for (const auto& [name, n] : a.via) sum += n;
    for (const auto& [name, n] : a.via) u.TodayVia[name] = {u.Today.Down * n / sum, u.Today.Up * n / sum};
    s.Usage.Apps.push_back(std::move(u));
  }
  for (const DemoAdapter& d : kAdapters) {
    const Pair& ad = ad_[d.name];
    usage::AdapterUsage u;
    u.Name = d.name;
    u.Today = {d.base + ad.down, d.base / 12 + ad.up};
    u.Month = {ad.down + 14 * d.base, d.base + ad.up};
    s.Usage.Adapters.push_back(std::move(u));
  }
  return s;
}

usage::History DemoHistory(Time now) {
  const HistoryProgram programs[] = {
      {"C:\\Program Files (x86)\\Steam\\steam.exe", "steam.exe", 38, {kWifi, kEthernet}},
      {"C:\\Program Files\\BraveSoftware\\Brave-Browser\\Application\\brave.exe", "brave.exe", 21, {kEthernet}},
      {"C:\\Users\\Demo\\AppData\\Local\\Discord\\app\\Discord.exe", "Discord.exe", 6.5, {kWifi}},
      {"C:\\Windows\\System32\\curl.exe", "curl.exe", 1.2, {kWifi}},
      {"C:\\Program Files\\qBittorrent\\qbittorrent.exe", "qbittorrent.exe", 52, {kWifi, kEthernet}},
      {"C:\\Windows\\System32\\svchost.exe", "svchost.exe", 3.1, {kWifi}},
  };
  const CivilTime today = ToLocal(now);
  std::vector<usage::Row> rows;
  for (int i = 0; i < 30; i++) {
    // Noon of the day i calendar days back, so that a change of summer time cannot skip a date.
    const std::string date = LocalDate(FromLocal(today.year, today.month, today.day - i, 12));
    for (int k = 0; k < 6; k++) {
      const HistoryProgram& p = programs[k];
      const double day = (((7 * i + 3 * k) % 10) / 10.0 + 0.5) * (p.gb / 30) * 1073741824.0;
      const auto n = static_cast<double>(p.adapters.size());
      for (const std::string& adapter : p.adapters) {
        const auto down = static_cast<int64_t>(day / n);
        rows.push_back(
            usage::Row{.Date = date, .Exe = p.exe, .Name = p.name, .Adapter = adapter, .Down = down, .Up = down / 9});
      }
    }
  }
  return usage::NewHistory(rows);
}

ModelOptions ReplayOptions(const StepClock& clock, uint64_t seed, const DemoFolder& folder) {
  return ModelOptions{
      .now = clock.Wall(),
      .steady = clock.Monotonic(),
      .discover =
          [] {
            return std::vector<AdapterRow>{
                {.Name = kWifi, .IP = "192.168.0.247", .Present = true, .Kind = "internet", .Conn = "wifi"},
                {.Name = kEthernet, .IP = "172.20.10.4", .Present = true, .Kind = "internet", .Conn = "ethernet"},
            };
          },
      .procs = nullptr,
      .usagePath = PathToUtf8(PathFromUtf8(folder.dir) / "usage.json"),
      .demoSeed = seed,
  };
}

void Replay(Model& model, StepClock& clock, int records) {
  for (int i = 0; i < records; i++) {
    clock.Advance(std::chrono::milliseconds(500));
    model.Refresh();
  }
}

}  // namespace lc::gui
