#include "telemetry/telemetry.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/folders.h"
#include "base/json.h"
#include "base/shared_file.h"
#include "base/stop_sleep.h"
#include "platform/sysinfo.h"

namespace lc::telemetry {

namespace {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
constexpr auto kDueAfter = std::chrono::seconds(72000);
constexpr size_t kAnswerLimit = 1024;

std::mutex logMu;
std::function<void(std::string_view)> logFn;  // guarded by logMu

}  // namespace

void SetLog(std::function<void(std::string_view)> log) {
  std::lock_guard lock(logMu);
  logFn = std::move(log);
}

void Log(std::string_view line) {
  std::lock_guard lock(logMu);
  if (logFn) logFn(line);
}

std::string DefaultPath() { return PathToUtf8(PathFromUtf8(Dir()) / "telemetry.json"); }

std::string EndpointURL() { return "https://" LC_STATS_HOST "/v1/ping"; }

namespace {

constexpr size_t kMaxStateBytes = 1 << 20;

// An installation ID as Set makes it: 32 lowercase hexadecimal digits.
bool validID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The file's values. A missing, unreadable or damaged file reads as not asked. An ID that is not one
// Set would make is dropped, and a "yes" without a good ID reads as not asked: a report needs a real
// ID, and agreeing again makes one.
State::Values readValues(const std::string& path) {
  State::Values v;
  Result<std::string> text = ReadFileLimited(PathFromUtf8(path), kMaxStateBytes);
  if (!text) return v;
  Result<nlohmann::json> j = ParseJsonBounded(*text, "telemetry.json", JsonLimits{kMaxStateBytes, 64});
  if (!j || !j->is_object()) return v;
  std::string choice, id, lastSent;
  if (ReadJsonMember(*j, "telemetry.json", "choice", choice) || ReadJsonMember(*j, "telemetry.json", "id", id) ||
      ReadJsonMember(*j, "telemetry.json", "last_sent", lastSent)) {
    return v;
  }
  Time sent{};
  if (!lastSent.empty() && lastSent != kZeroTime) {
    Result<Time> t = ParseRFC3339(lastSent);
    if (!t) return v;
    sent = *t;
  }
  if (!validID(id)) id.clear();
  if (choice == "yes" && id.empty()) return v;
  v.choice = std::move(choice);
  v.id = std::move(id);
  v.lastSent = sent;
  return v;
}

std::string encodeValues(const State::Values& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!v.choice.empty()) j["choice"] = v.choice;
  if (!v.id.empty()) j["id"] = v.id;
  j["last_sent"] = IsZero(v.lastSent) ? std::string(kZeroTime) : FormatRFC3339(v.lastSent);
  return j.dump(2);
}

}  // namespace

std::shared_ptr<State> State::Open(std::string path, NowFunc now) {
  auto state = std::make_shared<State>(std::move(path), std::move(now));
  if (!state->path_.empty()) state->v_ = readValues(state->path_);
  return state;
}

bool State::Asked() const {
  std::lock_guard lock(mu_);
  return !v_.choice.empty();
}

bool State::Enabled() const {
  std::lock_guard lock(mu_);
  return v_.choice == "yes";
}

std::string State::ID() const {
  std::lock_guard lock(mu_);
  return v_.id;
}

Time State::LastSent() const {
  std::lock_guard lock(mu_);
  return v_.lastSent;
}

Error State::update(const std::function<Error(Values&)>& change) {
  if (path_.empty()) return change(v_);
  // Another process (the `stats` command, the window, a routing process) may change the file at
  // any moment: the change applies to what the file holds now, under its lock, and what is saved
  // becomes this state.
  std::filesystem::path p = PathFromUtf8(path_);
  Result<FileLock> lock = FileLock::Acquire(p);
  if (!lock) return lock.error();
  Values v = readValues(path_);
  if (Error e = change(v)) return e;
  if (Error e = WriteFileAtomic(p, encodeValues(v), 0644)) return e;
  v_ = std::move(v);
  return Error{};
}

void State::refresh() {
  if (path_.empty()) return;
  Values v = readValues(path_);
  std::lock_guard lock(mu_);
  v_ = std::move(v);
}

Error State::Set(bool agree) {
  std::lock_guard lock(mu_);
  return update([&](Values& v) {
    if (!agree) {
      v.choice = "no";
      return Error{};
    }
    if (v.id.empty()) {
      unsigned char bytes[16];
      if (Error e = platform::RandomBytes(bytes)) return e;
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string id;
      for (unsigned char b : bytes) {
        id += kDigits[b >> 4];
        id += kDigits[b & 15];
      }
      v.id = id;
    }
    v.choice = "yes";
    return Error{};
  });
}

bool State::dueLocked() const {
  return v_.choice == "yes" && (IsZero(v_.lastSent) || now_() - v_.lastSent > kDueAfter);
}

bool State::due() const {
  std::lock_guard lock(mu_);
  return dueLocked();
}

Error State::SendTo(std::stop_token stop, const platform::HttpClient& hc, const std::string& url, const Facts& facts) {
  platform::HttpRequest req;
  {
    std::lock_guard lock(mu_);
    if (v_.choice != "yes") return MakeError(std::string(kOffError));
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["v"] = 1;
    report["id"] = v_.id;
    report["app"] = facts.App;
    report["os"] = platform::OsName();
    if (std::string build = platform::OsBuild(); !build.empty()) report["os_build"] = build;
    report["arch"] = "amd64";
    report["rules"] = facts.Rules;
    report["adapters"] = facts.Adapters;
    report["routing"] = facts.Routing;
    req.body = report.dump();
  }
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Lanecaster/" + facts.App}};
  // The answer's body means nothing to us; a little of it is read so the exchange ends cleanly.
  Result<platform::HttpResponse> resp = hc.Fetch(req, kAnswerLimit, stop);
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299) return Errorf("the statistics server answered {}", resp->statusLine);
  std::lock_guard lock(mu_);
  const Time sent = now_();
  return update([&](Values& v) {
    v.lastSent = sent;
    return Error{};
  });
}

void State::RunWith(std::stop_token stop, const FactsFunc& facts, const std::string& url, Duration first,
                    Duration every, const platform::HttpOptions& http) {
  if (!SleepFor(stop, first)) return;
  for (;;) {
    // The user may have changed the choice from another process (`lanecaster stats off`).
    refresh();
    if (due()) {
      Facts f = facts();
      platform::HttpClient hc(http);
      Error e = SendTo(stop, hc, url, f);
      if (e && e.message != kOffError && !stop.stop_requested()) Log("usage statistics not sent: " + e.message + "\n");
    }
    if (!SleepFor(stop, every)) return;
  }
}

void State::Run(std::stop_token stop, const FactsFunc& facts) {
  RunWith(stop, facts, EndpointURL(), std::chrono::seconds(30), std::chrono::seconds(300),
          platform::HttpOptions{std::chrono::seconds(15)});
}

std::jthread Start(std::shared_ptr<State> state, FactsFunc facts, std::function<void(std::string_view)> printer) {
  SetLog(std::move(printer));
  return std::jthread(
      [state = std::move(state), facts = std::move(facts)](std::stop_token stop) { state->Run(stop, facts); });
}

}  // namespace lc::telemetry
