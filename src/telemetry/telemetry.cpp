#include "telemetry/telemetry.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/folders.h"
#include "base/json.h"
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

std::shared_ptr<State> State::Open(std::string path, NowFunc now) {
  auto state = std::make_shared<State>(std::move(path), std::move(now));
  if (state->path_.empty()) return state;
  Result<std::string> text = ReadFileLimited(PathFromUtf8(state->path_), 1 << 20);
  if (!text) return state;
  Result<nlohmann::json> j = ParseJsonBounded(*text, "telemetry.json");
  if (!j || !j->is_object()) return state;
  std::string choice, id, lastSent;
  if (ReadJsonMember(*j, "telemetry.json", "choice", choice) || ReadJsonMember(*j, "telemetry.json", "id", id) ||
      ReadJsonMember(*j, "telemetry.json", "last_sent", lastSent))
    return state;
  Time sent{};
  if (!lastSent.empty() && lastSent != kZeroTime) {
    Result<Time> t = ParseRFC3339(lastSent);
    if (!t) return state;
    sent = *t;
  }
  state->choice_ = choice;
  state->id_ = id;
  state->lastSent_ = sent;
  return state;
}

bool State::Asked() const {
  std::lock_guard lock(mu_);
  return !choice_.empty();
}

bool State::Enabled() const {
  std::lock_guard lock(mu_);
  return choice_ == "yes";
}

std::string State::ID() const {
  std::lock_guard lock(mu_);
  return id_;
}

Time State::LastSent() const {
  std::lock_guard lock(mu_);
  return lastSent_;
}

Error State::save() const {
  if (path_.empty()) return Error{};
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!choice_.empty()) j["choice"] = choice_;
  if (!id_.empty()) j["id"] = id_;
  j["last_sent"] = IsZero(lastSent_) ? std::string(kZeroTime) : FormatRFC3339(lastSent_);
  std::filesystem::path p = PathFromUtf8(path_);
  if (p.has_parent_path()) {
    if (Error e = MakeDirs(p.parent_path(), 0755)) return e;
  }
  return WriteFileAtomic(p, j.dump(2), 0644);
}

Error State::Set(bool agree) {
  std::lock_guard lock(mu_);
  if (agree) {
    if (id_.empty()) {
      unsigned char bytes[16];
      if (Error e = platform::RandomBytes(bytes)) return e;
      static constexpr char kDigits[] = "0123456789abcdef";
      std::string id;
      for (unsigned char b : bytes) {
        id += kDigits[b >> 4];
        id += kDigits[b & 15];
      }
      id_ = id;
    }
    choice_ = "yes";
  } else {
    choice_ = "no";
  }
  return save();
}

bool State::dueLocked() const { return choice_ == "yes" && (IsZero(lastSent_) || now_() - lastSent_ > kDueAfter); }

bool State::due() const {
  std::lock_guard lock(mu_);
  return dueLocked();
}

Error State::SendTo(std::stop_token stop, const platform::HttpClient& hc, const std::string& url, const Facts& facts) {
  platform::HttpRequest req;
  {
    std::lock_guard lock(mu_);
    if (choice_ != "yes") return MakeError(std::string(kOffError));
    nlohmann::ordered_json report = nlohmann::ordered_json::object();
    report["v"] = 1;
    report["id"] = id_;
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
  lastSent_ = now_();
  return save();
}

void State::RunWith(std::stop_token stop, const FactsFunc& facts, const std::string& url, Duration first,
                    Duration every, const platform::HttpOptions& http) {
  if (!SleepFor(stop, first)) return;
  for (;;) {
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
