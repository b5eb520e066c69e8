#pragma once
// The opt-in statistics ping. Only after the user agreed ("yes"), the routing process sends a
// small anonymous report (a random installation ID, the program and system versions, three counts)
// about once a day. The choice, the ID and the time of the last accepted report live in
// telemetry.json in the configuration folder.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "platform/http.h"

namespace lc::telemetry {

// What the running mode tells about itself when a report is due.
struct Facts {
  std::string App;  // the program's version
  int64_t Rules = 0;
  int64_t Adapters = 0;
  bool Routing = false;
};
using FactsFunc = std::function<Facts()>;

// The configuration folder's telemetry.json.
[[nodiscard]] std::string DefaultPath();
// https://<statistics host>/v1/ping
[[nodiscard]] std::string EndpointURL();

// The user's choice, the installation ID and the last report's time.
class State {
 public:
  // Reads path; a missing, unreadable or damaged file reads as "not asked", and so does a "yes"
  // whose ID is missing or not 32 lowercase hexadecimal digits. An empty path is never saved. now
  // is the wall clock of "last_sent".
  [[nodiscard]] static std::shared_ptr<State> Open(std::string path, NowFunc now = SystemNow);

  [[nodiscard]] bool Asked() const;    // a choice was made
  [[nodiscard]] bool Enabled() const;  // the choice is "yes"
  [[nodiscard]] std::string ID() const;
  [[nodiscard]] Time LastSent() const;
  // Agree (making the ID on the first agreement) or decline (keeping the ID), and save. The change
  // applies to what the file holds at that moment, under its lock (base/shared_file.h).
  [[nodiscard]] Error Set(bool agree);
  // A report is due: agreed, and more than 20 hours since the last one.
  [[nodiscard]] bool due() const;

  // Sends one report to url; on a 2xx answer moves "last_sent" and saves.
  [[nodiscard]] Error SendTo(std::stop_token stop, const platform::HttpClient& hc, const std::string& url,
                             const Facts& facts);
  // Looks 30 seconds after start and then every 5 minutes whether a report is due, and sends it to
  // EndpointURL(); until stop.
  void Run(std::stop_token stop, const FactsFunc& facts);
  // Run with its timings, address and client settings given (tests shorten them).
  void RunWith(std::stop_token stop, const FactsFunc& facts, const std::string& url, Duration first, Duration every,
               const platform::HttpOptions& http);

  explicit State(std::string path, NowFunc now) : path_(std::move(path)), now_(std::move(now)) {}

  // What the file holds.
  struct Values {
    std::string choice;  // "yes", "no" or empty
    std::string id;      // 32 lowercase hexadecimal digits, or empty
    Time lastSent{};     // zero: never
  };

 private:
  // Applies change to the file's current values under the file's lock and saves them; they become
  // this state's. Under mu_.
  [[nodiscard]] Error update(const std::function<Error(Values&)>& change);
  // Takes the file's values again (another process may have changed them).
  void refresh();
  [[nodiscard]] bool dueLocked() const;

  const std::string path_;
  const NowFunc now_;
  mutable std::mutex mu_;
  Values v_;  // guarded by mu_
};

// The error of SendTo while the choice is not "yes".
inline constexpr std::string_view kOffError = "usage statistics are off";

// The statistics code's log, process-wide; it writes nothing until a routing mode sets it.
void SetLog(std::function<void(std::string_view)> log);
void Log(std::string_view line);

// The routing modes' entry point: points the log at printer and runs state->Run on a thread of its
// own; destroying the thread stops it (an exchange in flight is cancelled) and waits for it.
[[nodiscard]] std::jthread Start(std::shared_ptr<State> state, FactsFunc facts,
                                 std::function<void(std::string_view)> printer);

}  // namespace lc::telemetry
