#include "gui/model.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>

#include "base/file.h"
#include "base/os_error.h"
#include "base/text.h"
#include "gui/demo.h"
#include "nics/nics.h"
#include "procmap/procmap.h"
#include "usage/days.h"

namespace lc::gui {

namespace {

// How often the slow sources are read at most.
constexpr Duration kDiscoverEvery = std::chrono::seconds(3);
constexpr Duration kProcsEvery = std::chrono::seconds(3);
constexpr Duration kUsageEvery = std::chrono::seconds(5);

// The largest rules file read, as the rules file's own reader takes it: a damaged file is refused
// before it costs memory.
constexpr size_t kMaxRulesBytes = size_t{64} << 20;

// The match table is dropped when it grows past this: programs come and go, rules stay few.
constexpr size_t kMaxMatches = 4096;

bool due(const std::optional<SteadyTime>& last, SteadyTime now, Duration every) { return !last || now - *last > every; }

// The last element of a rule's exe, backslashes and slashes both separators.
std::string lastElement(std::string_view exe) {
  while (!exe.empty() && (exe.back() == '\\' || exe.back() == '/')) exe.remove_suffix(1);
  const size_t cut = exe.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? exe : exe.substr(cut + 1));
}

// usage.json's report as of now: empty for a missing file, none for one that does not read or
// decode (then the last good report stays).
std::optional<usage::Report> readUsage(const std::string& path, Time now) {
  Result<std::string> text = ReadFileLimited(PathFromUtf8(path), usage::MaxFileBytes);
  if (!text) {
    if (IsNotExist(text.error())) return usage::Report{};
    return std::nullopt;
  }
  Result<usage::Days> days = usage::DecodeDays(*text);
  if (!days) return std::nullopt;
  return usage::MakeReport(*days, now);
}

std::string defaultUsagePath() { return PathToUtf8(PathFromUtf8(policy::DefaultPath()).parent_path() / "usage.json"); }

const usage::Report kNoUsage{};

// The running-programs source: the given one, else the system's list; none in demo mode, where the
// programs are made up.
std::function<std::vector<std::string>()> runningPrograms(bool demo, std::function<std::vector<std::string>()> given) {
  if (demo) return nullptr;
  if (given) return given;
  return [] { return procmap::Running(); };
}

}  // namespace

std::vector<AdapterRow> DiscoverAdapters() {
  Result<nics::Discovery> d = nics::DiscoverNicsDetailed({}, {});
  if (!d) return {};
  std::vector<AdapterRow> rows;
  rows.reserve(d->usable.size());
  for (const nics::Nic& n : d->usable) {
    AdapterRow r{.Name = n.Name,
                 .Present = true,
                 .Kind = std::string(nics::KindString(n.Kind)),
                 .Conn = std::string(nics::ConnString(n.Conn))};
    if (n.IP) {
      r.IP = n.IP->to_string();
    } else if (n.IP6) {
      r.IP = n.IP6->to_string();
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// The slow sources read by one refresh, to be stored by its fold.
struct Model::Sources {
  SteadyTime at{};
  std::shared_ptr<const std::vector<AdapterRow>> disc;
  std::shared_ptr<const std::vector<std::string>> open;
  bool usageRead = false;
  std::optional<usage::Report> usage;  // none after a read: keep the last good report
};

Model::Model(std::string stateDir, std::string rulesPath, std::shared_ptr<Controller> ctl, bool demo, ModelOptions opts)
    : dir_(std::move(stateDir)),
      rulesPath_(std::move(rulesPath)),
      usagePath_(opts.usagePath.empty() ? defaultUsagePath() : std::move(opts.usagePath)),
      demo_(demo),
      ctl_(std::move(ctl)),
      now_(opts.now ? std::move(opts.now) : NowFunc(SystemNow)),
      steady_(opts.steady ? std::move(opts.steady) : SteadyFunc(SteadyNow)),
      discover_(opts.discover ? std::move(opts.discover) : DiscoverAdapters),
      procs_(runningPrograms(demo, std::move(opts.procs))),
      shownEvery_(opts.shownEvery),
      hiddenEvery_(opts.hiddenEvery) {
  auto first = std::make_shared<View>();
  first->Demo = demo_;
  publish(std::move(first));
  if (demo_) {
    const uint64_t seed =
        opts.demoSeed ? *opts.demoSeed : (uint64_t{std::random_device{}()} << 32) | std::random_device{}();
    demoState_ = std::make_unique<DemoData>(SeededUniform(seed));
  }
}

Model::~Model() = default;

void Model::SetInvalidate(std::function<void()> invalidate) {
  std::lock_guard lock(cbMu_);
  invalidate_ = std::move(invalidate);
}

void Model::SetHidden(std::function<bool()> hidden) {
  std::lock_guard lock(cbMu_);
  hidden_ = std::move(hidden);
}

void Model::Wake() {
  {
    std::lock_guard lock(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_all();
}

void Model::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const std::shared_ptr<const View> before = Latest();
    refresh(true);
    const std::shared_ptr<const View> after = Latest();
    std::function<void()> invalidate;
    std::function<bool()> hidden;
    {
      std::lock_guard lock(cbMu_);
      invalidate = invalidate_;
      hidden = hidden_;
    }
    if (invalidate && after != before && *after != *before) invalidate();
    const Duration wait = hidden && hidden() ? hiddenEvery_ : shownEvery_;
    std::unique_lock lock(wakeMu_);
    wakeCv_.wait_for(lock, stop, wait, [this] { return woken_; });
    woken_ = false;
  }
}

void Model::Refresh() { refresh(true); }

bool Model::Routing() const {
  if (ctl_) return ctl_->Routing();
  return state::Read(dir_, now_()).has_value();
}

void Model::refresh(bool fetch) {
  // The switch and the status file first, with no lock held: both are cheap, and the status record
  // decides which slow sources are wanted.
  bool routing = false;
  std::optional<state::Status> status;
  if (ctl_) {
    routing = ctl_->Routing();
    if (routing && !demo_) status = state::Read(dir_, now_());
  } else {
    status = state::Read(dir_, now_());
    routing = status.has_value();
    if (demo_) status.reset();  // the demo's records replace the file's
  }
  const bool haveStatus = routing && (demo_ || status);

  Sources src;
  std::unique_lock fetching(fetchMu_, std::defer_lock);
  if (fetch) {
    fetching.lock();
    src.at = steady_();
    bool wantDisc = false, wantUsage = false, wantProcs = false;
    {
      std::lock_guard lock(mu_);
      wantDisc = !haveStatus && due(discAt_, src.at, kDiscoverEvery);
      wantUsage = !haveStatus && due(usageAt_, src.at, kUsageEvery);
      wantProcs = procs_ && due(procAt_, src.at, kProcsEvery);
    }
    // The system and the disk are asked with no lock held, so the window never waits for them.
    if (wantDisc) src.disc = std::make_shared<const std::vector<AdapterRow>>(discover_());
    if (wantProcs) src.open = std::make_shared<const std::vector<std::string>>(procs_());
    if (wantUsage) {
      src.usageRead = true;
      src.usage = readUsage(usagePath_, now_());
    }
  }

  std::lock_guard lock(mu_);
  refreshLocked(routing, std::move(status), src);
}

void Model::refreshLocked(bool routing, std::optional<state::Status> status, Sources& src) {
  reloadRulesLocked();
  if (routing && demo_) status = demoState_->Next(now_());

  if (src.disc) {
    disc_ = std::move(src.disc);
    discAt_ = src.at;
  }
  if (src.open) {
    open_ = std::move(src.open);
    procAt_ = src.at;
  }
  if (src.usageRead) {
    if (src.usage) usageRep_ = std::make_shared<const usage::Report>(std::move(*src.usage));
    usageAt_ = src.at;
  }

  auto v = std::make_shared<View>();
  v->Svc = routing ? SvcState::On : SvcState::Off;
  v->Rules = rules_;
  v->Demo = demo_;
  v->Waiting = routing && !status && !demo_;
  v->Default = rulesSet_->Default;
  v->AdapterLimits = rulesSet_->AdapterLimits;
  v->RulesError = rulesError_;

  // Rule rows, in file order until the sort: row j is rule j.
  const std::vector<policy::Rule>& rules = *rules_;
  std::vector<AppRow>& apps = v->Apps;
  apps.resize(rules.size());
  for (size_t j = 0; j < rules.size(); j++) {
    AppRow& row = apps[j];
    const policy::Rule& rule = rules[j];
    row.Key = ToLower(rule.Exe);
    row.Name = lastElement(rule.Exe);
    row.Rule = Ref<policy::Rule>(std::shared_ptr<const policy::Rule>(rules_.shared(), &rule));
    row.RuleIdx = static_cast<int>(j);
    if (rule.Exe.find_first_of("\\/") != std::string::npos) row.Exe = rule.Exe;
  }

  bool fresh = false;
  const usage::Report* report = &kNoUsage;
  if (status) {
    v->Since = status->Since;
    v->Updated = status->Updated;
    if (status->Updated > lastStatus_) {
      fresh = true;
      lastStatus_ = status->Updated;
    }
    v->Adapters.reserve(status->NICs.size());
    for (const links::SlotStats& s : status->NICs) {
      AdapterRow a{.Name = s.Name,
                   .IP = s.IP,
                   .State = s.State,
                   .Down = s.LinkIn,
                   .Up = s.LinkOut,
                   .Flows = s.Active,
                   .Present = s.Present,
                   .Kind = s.Kind,
                   .Conn = s.Conn,
                   .Latency = s.Latency};
      if (s.IP.empty()) {
        a.IP = s.IP6;
        a.State = s.State6;
      }
      v->TotalDown += s.LinkIn;
      v->TotalUp += s.LinkOut;
      v->Adapters.push_back(std::move(a));
    }
    if (fresh) net_.Push(v->TotalDown, v->TotalUp);

    for (const shaping::AppStats& m : status->Apps) {
      if (std::optional<size_t> j = matchLocked(m.Exe)) {
        // Several meters matched by one rule (copies of a program in different folders) add up.
        AppRow& row = apps[*j];
        row.Running = true;
        row.Down += m.Down;
        row.Up += m.Up;
        row.TotalDown += m.TotalDown;
        row.TotalUp += m.TotalUp;
        row.Flows += m.Flows;
        for (const auto& [adapter, n] : m.Via) {
          if (n > 0 && std::find(row.Via.begin(), row.Via.end(), adapter) == row.Via.end()) row.Via.push_back(adapter);
        }
        if (row.Exe.empty()) row.Exe = m.Exe;
      } else if (!m.Exe.empty()) {
        v->Others.push_back(AppRow{.Key = ToLower(m.Exe),
                                   .Name = m.Name,
                                   .Exe = m.Exe,
                                   .Down = m.Down,
                                   .Up = m.Up,
                                   .Flows = m.Flows,
                                   .RuleIdx = -1,
                                   .Running = true});
      }
    }
    report = &status->Usage;
  } else {
    if (disc_) v->Adapters = *disc_;
    if (usageRep_) report = usageRep_.get();
  }

  // Program usage.
  for (const usage::AppUsage& u : report->Apps) {
    std::optional<size_t> j = matchLocked(u.Exe);
    if (!j) continue;
    AppRow& row = apps[*j];
    row.Today += u.Today;
    row.Month += u.Month;
    for (const auto& [adapter, bytes] : u.TodayVia) row.TodayVia[adapter] += bytes;
  }

  // Adapter usage and histories. Adapter histories are never dropped: an adapter that comes back
  // finds its minute.
  std::map<std::string, const usage::AdapterUsage*> adUsage;
  for (const usage::AdapterUsage& a : report->Adapters) adUsage.try_emplace(ToLower(a.Name), &a);
  for (AdapterRow& a : v->Adapters) {
    const std::string key = ToLower(a.Name);
    if (auto it = adUsage.find(key); it != adUsage.end()) {
      a.Today = it->second->Today;
      a.Month = it->second->Month;
    }
    History& h = adHist_[key];
    if (fresh) h.Push(a.Down, a.Up);
    a.DownSeries = h.DownSeries();
    a.UpSeries = h.UpSeries();
  }

  // Running programs: a rule's program that is open but has routed nothing yet.
  if (procs_ && open_) {
    for (const std::string& path : *open_) {
      std::optional<size_t> j = matchLocked(path);
      if (!j) continue;
      AppRow& row = apps[*j];
      if (!row.Running) {
        row.Running = true;
        row.OpenOnly = true;
      }
      if (row.Exe.empty()) row.Exe = path;
    }
  }

  // Row histories. Two rules of one program share a key and so one history, which takes one sample
  // per record: the rates of the key's rows together (only one of them can match a meter).
  std::map<std::string, std::pair<double, double>> samples;
  for (const AppRow& row : apps) {
    auto& s = samples[row.Key];
    s.first += row.Down;
    s.second += row.Up;
  }
  for (const auto& [key, rate] : samples) {
    History& h = hist_[key];
    if (fresh) h.Push(rate.first, rate.second);
  }
  std::erase_if(hist_, [&](const auto& entry) { return !samples.contains(entry.first); });
  for (AppRow& row : apps) {
    const History& h = hist_[row.Key];
    row.DownSeries = h.DownSeries();
    row.UpSeries = h.UpSeries();
    row.peak = h.Peak();
  }

  // Data caps.
  for (AppRow& row : apps) {
    if (row.Rule->CapGB <= 0) continue;
    row.CapUsed = row.Rule->CapPer == "day" ? row.Today.Total() : row.Month.Total();
  }

  v->NetDown = net_.DownSeries();
  v->NetUp = net_.UpSeries();

  // Running programs first, then the busiest of the last minute, then by name.
  std::vector<std::string> lowered(apps.size());
  std::vector<size_t> order(apps.size());
  for (size_t i = 0; i < apps.size(); i++) lowered[i] = ToLower(apps[i].Name);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (apps[a].Running != apps[b].Running) return apps[a].Running;
    if (apps[a].peak != apps[b].peak) return apps[a].peak > apps[b].peak;
    return lowered[a] < lowered[b];
  });
  std::vector<AppRow> sorted;
  sorted.reserve(apps.size());
  for (size_t i : order) sorted.push_back(std::move(apps[i]));
  apps = std::move(sorted);
  std::stable_sort(v->Others.begin(), v->Others.end(),
                   [](const AppRow& a, const AppRow& b) { return a.Down + a.Up > b.Down + b.Up; });

  v->SettleDefault();
  publish(std::move(v));
}

void Model::reloadRulesLocked() {
  const auto setRules = [this](std::vector<policy::Rule> rules, policy::Set set) {
    rules_ = Ref<std::vector<policy::Rule>>(std::make_shared<const std::vector<policy::Rule>>(std::move(rules)));
    rulesSet_ = std::make_shared<const policy::Set>(std::move(set));
    matches_.clear();
  };

  Result<std::string> text = ReadFileLimited(PathFromUtf8(rulesPath_), kMaxRulesBytes);
  const bool missing = !text && IsNotExist(text.error());
  if (!text && !missing) {
    // Unreadable for now (locked, too large, no permission): the last good rules stay.
    rulesError_ = Wrap("per-app rules", text.error()).message;
    rulesForce_ = true;  // read afresh once it reads, whatever its text
    if (!rulesSet_) setRules({}, policy::Set{});
    return;
  }
  std::optional<std::string> raw;
  if (text) raw = std::move(*text);
  if (rulesSet_ && !rulesForce_ && raw == rulesRaw_) return;
  rulesForce_ = false;
  rulesRaw_ = raw;

  if (!raw) {
    setRules({}, policy::Set{});
    rulesError_.clear();
    return;
  }
  Result<policy::Set> set = policy::parse(rulesPath_, *raw);
  if (!set) {
    rulesError_ = Wrap("per-app rules", set.error()).message;
    if (!rulesSet_) setRules({}, policy::Set{});
    return;
  }
  std::vector<policy::Rule> rules = set->Rules();
  setRules(std::move(rules), std::move(*set));
  rulesError_.clear();
}

std::optional<size_t> Model::matchLocked(const std::string& exe) {
  if (auto it = matches_.find(exe); it != matches_.end()) return it->second;
  if (matches_.size() >= kMaxMatches) matches_.clear();
  std::optional<size_t> j = rulesSet_->MatchIndex(exe);
  matches_.emplace(exe, j);
  return j;
}

// The window's writes. They go through the rules file's own reader, validation and writer (temporary
// file and rename), exactly as the `limit` command's do, so the router's watcher sees a whole file.

Error Model::written(Error e) {
  if (e) return e;
  {
    std::lock_guard lock(mu_);
    rulesForce_ = true;
    reloadRulesLocked();
  }
  refresh(false);
  std::function<void()> invalidate;
  {
    std::lock_guard lock(cbMu_);
    invalidate = invalidate_;
  }
  if (invalidate) invalidate();
  return {};
}

Error Model::SaveRules(std::vector<policy::Rule> rules) {
  return written(policy::SaveRules(rulesPath_, std::move(rules)));
}

Error Model::SetDefault(std::string_view name) {
  return written(policy::EditFile(rulesPath_, [&](policy::File& f) -> Error {
    f.DefaultAdapter = std::string(name);
    return {};
  }));
}

Error Model::SetAdapterLimits(const policy::SpeedTable& limits) {
  return written(policy::EditFile(rulesPath_, [&](policy::File& f) -> Error {
    policy::SpeedTable merged;
    for (const auto& [name, speed] : f.AdapterLimits) {
      const bool given =
          std::any_of(limits.begin(), limits.end(), [&](const auto& l) { return EqualFold(l.first, name); });
      if (!given) merged[name] = speed;
    }
    // Only a pair of zeros means "no limit"; anything else, a negative rate too, goes to validation.
    for (const auto& [name, speed] : limits) {
      if (speed.Down != 0 || speed.Up != 0) merged[name] = speed;
    }
    f.AdapterLimits = std::move(merged);
    return {};
  }));
}

}  // namespace lc::gui
