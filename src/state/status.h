#pragma once
// The status file and the control markers: how a routing process and the short-lived commands of
// other invocations meet in the state folder.
//
// The routing process publishes its state as status.json twice a second, written to
// status.json.tmp and renamed over it, so that a reader never sees a half-written file. A reader
// takes the file as present only while it is fresh (written at most 3 s ago), so a process that
// stopped writing counts as off soon after, even if it left the file behind.
//
// Other processes ask it to act by creating empty files in the folder's ctl subfolder ("quit",
// "off", "on", "open"). The routing process polls them and deletes each one it acts on; only one
// deletion of a file can succeed, so a marker is taken exactly once however many processes race
// for it. The ctl folder is open to every user (see Prepare) and the markers are created 0666, so
// that an unelevated command can signal an elevated routing process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "links/stats.h"
#include "shaping/meter.h"
#include "usage/ledger.h"

namespace lc::state {

// A status file older than this reads as absent.
inline constexpr Duration Freshness = std::chrono::seconds(3);

// The markers, the only names SendMarker and TakeMarker accept.
inline constexpr std::string_view MarkerQuit = "quit";
inline constexpr std::string_view MarkerOff = "off";
inline constexpr std::string_view MarkerOn = "on";
inline constexpr std::string_view MarkerOpen = "open";

// The status file's record. Written as one compact JSON object whose keys are the field names, in
// this order; times in RFC 3339 with the fraction and the zone offset; empty lists as null.
struct Status {
  int64_t PID = 0;
  std::string Mode{};  // "system-wide"
  std::string V6{};    // the balancer's IPv6 state text
  Time Since{};        // when the engine started
  Time Updated{};      // when this record was written
  std::vector<links::SlotStats> NICs{};
  std::vector<shaping::AppStats> Apps{};
  usage::Report Usage{};
};

// The file's text: one line, no line break at the end. Text that is not valid UTF-8 is written
// with U+FFFD in its place.
[[nodiscard]] std::string EncodeStatus(const Status& s);
// Reads the file's text back; a member of the wrong type is an error.
[[nodiscard]] Result<Status> DecodeStatus(std::string_view text);

// Writes status.json in stateDir (permissions 0644) through status.json.tmp. Failures are silent:
// a failed write leaves the previous file. Does not create the folder.
void Write(const std::string& stateDir, const Status& s);
// The status when status.json reads, decodes and was updated no more than Freshness before now;
// nothing otherwise (missing, unreadable, malformed, stale, or dated after now).
[[nodiscard]] std::optional<Status> Read(const std::string& stateDir, Time now = SystemNow());
// Deletes status.json, ignoring errors.
void Clear(const std::string& stateDir);

// Creates the ctl folder if missing (0755) and the empty marker file in it (0666), or truncates it
// when it is there. A link found at the marker's name is never followed; a folder, pipe or other
// thing that is not a file is an error that says what was found.
[[nodiscard]] Error SendMarker(const std::string& stateDir, std::string_view name);
// Deletes the marker; true exactly when this call deleted it. Something at the marker's name that
// is not a file (a folder another user planted to keep the owner's markers out) is cleared away
// and does not count as the marker.
[[nodiscard]] bool TakeMarker(const std::string& stateDir, std::string_view name);
// Deletes all four markers, ignoring errors: requests left from an earlier run.
void ClearMarkers(const std::string& stateDir);

}  // namespace lc::state
