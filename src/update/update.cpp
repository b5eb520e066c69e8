#include "update/update.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/stop_sleep.h"
#include "platform/sysinfo.h"
#include "update/crypto.h"
#include "update/private_file.h"

namespace lc::update {

namespace {

constexpr std::string_view kUntrusted = "the update file could not be trusted";
constexpr size_t kManifestLimit = 16384;
// 300 MiB: no installer comes near it. One byte more is read to tell "exactly" from "more".
constexpr uint64_t kInstallerLimit = 314572800;
constexpr auto kTransferLimit = std::chrono::minutes(10);

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The host of an absolute address, lower-cased and without port or user; nothing when the address
// does not parse.
std::optional<std::string> hostOf(std::string_view url, std::string& scheme) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  scheme = lower(url.substr(0, colon));
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (size_t p = host.rfind(':'); p != std::string_view::npos) {
    std::string_view port = host.substr(p + 1);
    if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    host = host.substr(0, p);
  }
  for (char c : host)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '%') return std::nullopt;
  return lower(host);
}

Trust makeBuiltInTrust() {
  Trust t;
  if (auto key = ParsePublicKey(LC_UPDATE_PUBLIC_KEY)) t.key = *key;
  t.context = std::string(LC_UPDATE_CONTEXT) + "\n";
  t.domain = lower(LC_VENDOR_DOMAIN);
  return t;
}

}  // namespace

std::string ManifestURL() { return "https://" LC_VENDOR_HOST "/update/latest.json"; }
std::string WebAddress() { return "https://" LC_VENDOR_HOST "/"; }

Result<std::array<uint8_t, 32>> ParsePublicKey(std::string_view hex) {
  std::optional<std::vector<uint8_t>> bytes = DecodeHex(hex);
  if (hex.size() != 64 || !bytes) return Fail(MakeError("update: the embedded public key is malformed"));
  std::array<uint8_t, 32> key{};
  std::ranges::copy(*bytes, key.begin());
  return key;
}

Error CheckBuiltInKey() {
  Result<std::array<uint8_t, 32>> key = ParsePublicKey(LC_UPDATE_PUBLIC_KEY);
  return key ? Error{} : key.error();
}

const Trust& BuiltInTrust() {
  static const Trust trust = makeBuiltInTrust();
  return trust;
}

std::optional<std::array<uint64_t, 3>> parseVersion(std::string_view text) {
  text = trimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::array<uint64_t, 3> out{};
  for (size_t i = 0; i < 3; ++i) {
    size_t dot = text.find('.');
    std::string_view part = i < 2 ? text.substr(0, dot) : text;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), out[i]);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  return out;
}

bool Newer(std::string_view current, std::string_view candidate) {
  auto cur = parseVersion(current);
  auto cand = parseVersion(candidate);
  if (!cur || !cand) return false;
  return *cand > *cur;
}

std::string SignedMessage(const Manifest& m, const Trust& trust) {
  return trust.context + m.Version + "\n" + m.URL + "\n" + m.SHA256;
}

bool AddressAllowed(std::string_view url, std::string_view domain) {
  std::string scheme;
  std::optional<std::string> host = hostOf(url, scheme);
  if (!host || scheme != "https" || domain.empty()) return false;
  std::string d = lower(domain);
  return *host == d || host->ends_with("." + d);
}

Error verify(const Manifest& m, const Trust& trust) {
  std::optional<std::vector<uint8_t>> sig = DecodeBase64URL(m.Sig);
  std::optional<std::vector<uint8_t>> digest = DecodeHex(m.SHA256);
  bool ok = sig && VerifyEd25519(trust.key, SignedMessage(m, trust), *sig) && parseVersion(m.Version) &&
            AddressAllowed(m.URL, trust.domain) && digest && digest->size() == 32;
  return ok ? Error{} : MakeError(std::string(kUntrusted));
}

std::string UserAgent(std::string_view current) {
  return "Lanecaster/" + std::string(current) + " (" + platform::OsName() + "; amd64)";
}

Result<Manifest> fetch(std::stop_token stop, const platform::HttpClient& hc, const std::string& url,
                       std::string_view current, const Trust& trust) {
  platform::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", UserAgent(current)}};
  Result<platform::HttpResponse> resp = hc.Fetch(req, kManifestLimit, stop);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(Errorf("the update address answered {}", resp->statusLine));
  nlohmann::json j = nlohmann::json::parse(resp->body, nullptr, false);
  Manifest m;
  if (j.is_discarded() || !j.is_object()) return Fail(MakeError(std::string(kUntrusted)));
  // Missing members stay empty (and fail verification); members of another type do not decode.
  for (auto [key, field] : {std::pair{"version", &m.Version},
                            {"url", &m.URL},
                            {"sha256", &m.SHA256},
                            {"notes", &m.Notes},
                            {"sig", &m.Sig}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(MakeError(std::string(kUntrusted)));
    *field = it->get<std::string>();
  }
  if (Error e = verify(m, trust)) return Fail(e);
  return m;
}

Result<std::string> fileSum(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return Fail(Errorf("open {}: cannot read the file", path));
  Sha256 sum;
  std::string buffer(64 * 1024, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    sum.Write(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return Fail(Errorf("read {}: the file could not be read", path));
  return sum.HexSum();
}

std::span<const std::string> InstallerArgs() {
  static const std::string args[] = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/UPDATE=1", "/TASKS="};
  return args;
}

Result<std::string> download(std::stop_token stop, const platform::HttpClient& hc, const std::string& dir,
                             std::string_view version, const std::string& url, std::string_view digest) {
  // The version names the file: only a real version may (it comes from a verified manifest).
  if (!parseVersion(version)) return Fail(Errorf("the version {} is not a version", version));
  if (Error e = MakePrivateDir(dir)) return Fail(e);
  std::filesystem::path folder = PathFromUtf8(dir);
  std::string target =
      PathToUtf8(folder / PathFromUtf8("Lanecaster-setup-" + std::string(trimSpace(version)) + ".exe"));
  std::string want = lower(digest);

  std::error_code ec;
  if (std::filesystem::is_regular_file(std::filesystem::symlink_status(PathFromUtf8(target), ec))) {
    Result<std::string> have = fileSum(target);
    if (have && *have == want) return target;
  }

  std::string part = target + ".part";
  auto removePart = [&] {
    std::error_code ignored;
    std::filesystem::remove(PathFromUtf8(part), ignored);
  };
  Result<PrivateFile> file = PrivateFile::Create(part);
  if (!file) return Fail(file.error());

  Sha256 sum;
  uint64_t received = 0;
  bool tooLarge = false;
  Error writeError;
  auto sink = [&](int status, std::string_view chunk) {
    if (status != 200) return false;
    if (received + chunk.size() > kInstallerLimit) {
      tooLarge = true;
      return false;
    }
    received += chunk.size();
    sum.Write(chunk);
    writeError = file->Write(chunk);
    return !writeError;
  };
  platform::HttpRequest req;
  req.url = url;
  Result<platform::HttpResponse> resp = hc.Send(req, sink, stop);
  Error closeError = file->Close();

  Error failure;
  if (!resp) {
    failure = resp.error();
  } else if (resp->status != 200) {
    failure = Errorf("the download answered {}", resp->statusLine);
  } else if (tooLarge) {
    failure = MakeError("the download is larger than any installer should be");
  } else if (writeError) {
    failure = writeError;
  } else if (closeError) {
    failure = closeError;
  } else if (sum.HexSum() != want) {
    failure = MakeError("the downloaded installer does not match its checksum");
  }
  if (failure) {
    removePart();
    return Fail(failure);
  }

  std::filesystem::remove(PathFromUtf8(target), ec);
  std::filesystem::rename(PathFromUtf8(part), PathFromUtf8(target), ec);
  if (ec) {
    removePart();
    return Fail(Errorf("rename {}: {}", part, ec.message()));
  }
  return target;
}

// ---- Updater

platform::HttpClient Updater::client() const {
  return HC ? *HC : platform::HttpClient(platform::HttpOptions{kTransferLimit});
}

void Updater::changed() const {
  if (Changed) Changed();
}

Info Updater::Info() const {
  std::lock_guard lock(mu_);
  return info_;
}

Error Updater::CheckNow(std::stop_token stop) {
  platform::HttpClient hc = client();
  Result<Manifest> m = fetch(stop, hc, URL, Current, trust);
  {
    std::lock_guard lock(mu_);
    info_.Checked = now();
    if (!m) {
      info_.Err = m.error().message;
    } else {
      info_.Err.clear();
      if (!Newer(Current, m->Version)) {
        info_.Version.clear();
        info_.Notes.clear();
        info_.Downloaded = false;
        path_.clear();
      } else {
        info_.Version = m->Version;
        info_.Notes = m->Notes;
        info_.Downloaded = false;
      }
    }
  }
  changed();
  if (!m) return m.error();
  if (!Newer(Current, m->Version)) return Error{};

  // The lock is not held over the transfer: two checks may overlap, and the later result wins.
  Result<std::string> path = [&]() -> Result<std::string> {
    if (Error e = PrepareInstallerDir(Dir)) return Fail(e);
    return download(stop, hc, Dir, m->Version, m->URL, m->SHA256);
  }();
  {
    std::lock_guard lock(mu_);
    if (!path) {
      info_.Err = path.error().message;
    } else {
      path_ = *path;
      digest_ = lower(m->SHA256);
      info_.Downloaded = true;
    }
  }
  changed();
  return path ? Error{} : path.error();
}

Error Updater::launchVerified(const std::string& path, const std::string& digest) {
  // The installer runs with administrator rights: it is started only from a folder nobody else can
  // change, and only as it was verified, held so that it cannot change between the check and the
  // start.
  if (Error e = PrepareInstallerDir(PathToUtf8(PathFromUtf8(path).parent_path()))) return e;
  Result<HeldFile> held = HeldFile::Open(path);
  if (!held) return held.error();
  Result<std::string> sum = held->Sum();
  if (!sum) return sum.error();
  if (*sum != digest) return MakeError("the downloaded installer does not match its checksum");
  return Launch ? Launch(path) : launchInstaller(path);
}

Error Updater::Apply() {
  std::lock_guard applying(applyMu_);
  std::string path, digest;
  {
    std::lock_guard lock(mu_);
    if (done_) return Error{};
    if (!info_.Downloaded) return MakeError("no update has been downloaded yet");
    path = path_;
    digest = digest_;
  }
  Error e = launchVerified(path, digest);
  if (e) {
    {
      std::lock_guard lock(mu_);
      info_.Err = e.message;
    }
    changed();
    return e;
  }
  std::lock_guard lock(mu_);
  done_ = true;
  if (Quit) {
    std::function<void()> quit = Quit;
    quitter_ = std::jthread([quit](std::stop_token stop) {
      if (SleepFor(stop, std::chrono::seconds(1))) quit();
    });
  }
  return Error{};
}

void Updater::Run(std::stop_token stop) {
  Duration first = First.count() > 0 ? First : std::chrono::seconds(45);
  Duration every = Every.count() > 0 ? Every : std::chrono::hours(24);
  Duration poll = Poll.count() > 0 ? Poll : std::chrono::minutes(5);
  if (!SleepFor(stop, first)) return;
  std::optional<SteadyTime> last;
  for (;;) {
    SteadyTime t = steady();
    if (!last || t - *last >= every) {
      last = t;
      (void)CheckNow(stop);  // the error is in Info
    }
    lc::update::Info info = Info();
    bool autoOK = Auto && Auto();
    bool idle = !Idle || Idle();
    if (info.Downloaded && autoOK && idle) (void)Apply();  // a failure is in Info
    if (!SleepFor(stop, poll)) return;
  }
}

// ---- the run mode's notice

void Notify(std::stop_token stop, const std::string& url, const std::string& current,
            const std::function<void(std::string_view)>& printer, const NoticeOptions& options) {
  if (!parseVersion(current)) return;
  platform::HttpClient hc(options.http);
  if (!SleepFor(stop, options.first)) return;
  std::string announced;
  for (;;) {
    Result<Manifest> m = fetch(stop, hc, url, current, options.trust);
    if (!m) {
      if (!SleepFor(stop, options.retry)) return;
      continue;
    }
    if (Newer(current, m->Version) && m->Version != announced) {
      printer("Lanecaster " + m->Version + " is available (you have " + current + "). " + m->Notes +
              " Download: " + WebAddress() + "\n");
      announced = m->Version;
    }
    if (!SleepFor(stop, options.every)) return;
  }
}

std::jthread StartNotice(std::string current, std::function<void(std::string_view)> printer) {
  return std::jthread([current = std::move(current), printer = std::move(printer)](std::stop_token stop) {
    // A named local, not the default argument's temporary: GCC 12 at -O3 warns falsely about the
    // temporary's strings inside a thread body.
    const NoticeOptions options;
    Notify(stop, ManifestURL(), current, printer, options);
  });
}

}  // namespace lc::update
