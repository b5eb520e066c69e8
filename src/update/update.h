#pragma once
// Updates: a signed manifest on the vendor's web server names the newest version, its installer's
// address and the installer's SHA-256. Nothing in it is believed unless its Ed25519 signature
// checks out against the key built into the program; the installer is only ever started after the
// signature and its digest both verified. The desktop application runs an Updater (check once a
// day, download, install when allowed and idle); the console run mode only prints a notice.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "platform/http.h"

namespace lc::update {

// The build's settings.
[[nodiscard]] std::string ManifestURL();  // https://<vendor host>/update/latest.json
[[nodiscard]] std::string WebAddress();   // the vendor's web address, for people

// What the program trusts a manifest by: the verification key, the context line that begins the
// signed message (ending with a line feed) and the vendor's domain that installer addresses must
// be on.
struct Trust {
  std::array<uint8_t, 32> key{};
  std::string context;
  std::string domain;
};

// The 32-byte key of 64 hexadecimal characters, else "update: the embedded public key is malformed".
[[nodiscard]] Result<std::array<uint8_t, 32>> ParsePublicKey(std::string_view hex);
// Checks the built-in key; the program refuses to start when this fails.
[[nodiscard]] Error CheckBuiltInKey();
// The trust the program was built with (the built-in key must have been checked).
[[nodiscard]] const Trust& BuiltInTrust();

// The update manifest at ManifestURL().
struct Manifest {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::string Notes;  // not covered by the signature
  std::string Sig;    // URL-safe Base64, no padding
};

// The three numbers of a version such as "1.2.10" or "v1.3.0" (surrounding space allowed).
[[nodiscard]] std::optional<std::array<uint64_t, 3>> parseVersion(std::string_view text);
// Whether candidate is a newer version than current; false when either is not a version.
[[nodiscard]] bool Newer(std::string_view current, std::string_view candidate);

// The signed message: context, Version, LF, URL, LF, SHA256.
[[nodiscard]] std::string SignedMessage(const Manifest& m, const Trust& trust);
// Whether the address is https on the vendor's domain or a subdomain of it.
[[nodiscard]] bool AddressAllowed(std::string_view url, std::string_view domain);
// Success, or "the update file could not be trusted".
[[nodiscard]] Error verify(const Manifest& m, const Trust& trust = BuiltInTrust());

// The User-Agent of update requests: "Lanecaster/<version> (<os>; amd64)".
[[nodiscard]] std::string UserAgent(std::string_view current);

// Fetches and verifies the manifest.
[[nodiscard]] Result<Manifest> fetch(std::stop_token stop, const platform::HttpClient& hc, const std::string& url,
                                     std::string_view current, const Trust& trust = BuiltInTrust());

// The installer "Lanecaster-setup-<version>.exe" in dir, reused when already there with this
// digest, else downloaded (at most 300 MiB) and checked; nothing but a verified file ever takes
// that name, and a failed download leaves nothing behind.
[[nodiscard]] Result<std::string> download(std::stop_token stop, const platform::HttpClient& hc, const std::string& dir,
                                           std::string_view version, const std::string& url, std::string_view digest);

// A file's SHA-256 as lower-case hexadecimal.
[[nodiscard]] Result<std::string> fileSum(const std::string& path);

// Starts the installer file silently, without waiting for it. Linux has no installer: there it
// fails and says where updates come from.
[[nodiscard]] Error launchInstaller(const std::string& path);
// The installer's arguments.
[[nodiscard]] std::span<const std::string> InstallerArgs();

// The folder the desktop application keeps installers in (the Updater's Dir), made if missing.
// Windows: "updates" in the program's folder under ProgramData that only administrators can change
// (the installer runs with their rights); Linux: "lanecaster-update" in the temporary folder.
[[nodiscard]] Result<std::string> InstallerDir();

// What the Updater knows.
struct Info {
  std::string Version;  // the newer version found; empty when none
  std::string Notes;
  bool Downloaded = false;  // its installer is downloaded and verified
  std::string Err;          // the last step's error; empty when it succeeded
  Time Checked{};           // the last check
};

// The desktop application's updater. Fill the fields, then call Run on a thread of its own;
// CheckNow, Info and Apply may be called from any thread meanwhile.
class Updater {
 public:
  std::string Current;                              // the running version
  std::string URL;                                  // the manifest address
  std::string Dir;                                  // folder for downloaded installers (InstallerDir)
  std::optional<platform::HttpClient> HC;           // default: a 10-minute limit per request
  std::function<bool()> Auto;                       // may updates install automatically; default no
  std::function<bool()> Idle;                       // may the installer run now; default yes
  std::function<void()> Quit;                       // ends the process; default none
  std::function<void()> Changed;                    // the Info changed; default none
  std::function<Error(const std::string&)> Launch;  // default launchInstaller
  Duration First{};                                 // default 45 s
  Duration Every{};                                 // default 24 h
  Duration Poll{};                                  // default 5 min
  Trust trust = BuiltInTrust();
  NowFunc now = SystemNow;
  SteadyFunc steady = SteadyNow;

  Updater() = default;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;
  // Waits for the quit task, if Apply started one.
  ~Updater() = default;

  // The background loop, until stop.
  void Run(std::stop_token stop);
  // Checks and downloads now.
  [[nodiscard]] Error CheckNow(std::stop_token stop = {});
  [[nodiscard]] lc::update::Info Info() const;
  // Launches the downloaded installer once; a second call does nothing. It is started only from a
  // folder nobody else can change (PrepareInstallerDir), held open so that it cannot change, and
  // only when its digest read through that hold is still the manifest's.
  [[nodiscard]] Error Apply();

 private:
  [[nodiscard]] Error launchVerified(const std::string& path, const std::string& digest);
  [[nodiscard]] platform::HttpClient client() const;
  void changed() const;

  // Lock order: applyMu_, then mu_. applyMu_ lets one Apply at a time launch, so the window and
  // Run cannot both start the installer; mu_ is never held while the installer starts.
  std::mutex applyMu_;
  mutable std::mutex mu_;
  lc::update::Info info_;  // guarded by mu_
  std::string path_;       // guarded by mu_
  std::string digest_;     // guarded by mu_: path_'s SHA-256 from the manifest, lower-case
  bool done_ = false;      // guarded by mu_
  std::jthread quitter_;   // calls Quit a second after a launch; last, so it is joined first
};

// Timings and trust of the run mode's notice; tests shorten them.
struct NoticeOptions {
  Duration first = std::chrono::seconds(45);
  Duration retry = std::chrono::hours(1);
  Duration every = std::chrono::hours(24);
  platform::HttpOptions http{std::chrono::seconds(20)};
  Trust trust = BuiltInTrust();
};

// The run mode's notice loop: prints each newer version once, until stop.
void Notify(std::stop_token stop, const std::string& url, const std::string& current,
            const std::function<void(std::string_view)>& printer, const NoticeOptions& options = {});

// Starts Notify for ManifestURL() on a thread of its own; destroying the thread stops it (an
// exchange in flight is cancelled) and waits for it.
[[nodiscard]] std::jthread StartNotice(std::string current, std::function<void(std::string_view)> printer);

}  // namespace lc::update
