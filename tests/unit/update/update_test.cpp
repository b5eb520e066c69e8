#include "update/update.h"

#include <gcrypt.h>

#include <atomic>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sysinfo.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "update/crypto.h"

namespace lc::update {
namespace {

using ::testing::HasSubstr;

TEST(UpdateVersion, ParseAndCompare) {
  struct Case {
    std::string_view current, candidate;
    bool newer;
  };
  const Case cases[] = {
      {"1.2.9", "1.2.10", true},   {"1.2.9", "v1.3.0", true},    {"1.2.10", "1.2.9", false},
      {"1.2.1", "1.2.1", false},   {"1.2.1", " v1.2.1 ", false}, {"0.9.9", "1.0.0", true},
      {"1.2.9", "1.2", false},     {"1.2", "1.2.9", false},      {"1.2.9", "1.2.x", false},
      {"1.2.9", "1.2.9.1", false}, {"1.2.9", "", false},         {"1.2.9", "vv1.3.0", false},
      {"1.2.9", "1..3", false},    {"1.2.9", "1.3.-1", false},   {"2.0.0", "10.0.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + std::string(c.candidate));
    EXPECT_EQ(Newer(c.current, c.candidate), c.newer);
  }
  auto v = parseVersion(" v1.2.10\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::array<uint64_t, 3>{1, 2, 10}));
}

TEST(UpdateKey, MalformedKeyIsRefused) {
  const std::string good(64, 'a');
  EXPECT_TRUE(ParsePublicKey(good));
  EXPECT_TRUE(ParsePublicKey(std::string(64, 'F')));
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(62, 'a') + "zz", std::string()}) {
    SCOPED_TRACE(bad);
    auto got = ParsePublicKey(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "update: the embedded public key is malformed");
  }
  EXPECT_FALSE(CheckBuiltInKey()) << "the build's own key must be well-formed";
}

TEST(UpdateAddress, OnlyHttpsOnTheVendorDomain) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.org/setup.exe", true},
      {"https://dl.example.org/setup.exe", true},
      {"https://DL.Example.ORG:8443/x", true},
      {"http://example.org/setup.exe", false},
      {"https://evilexample.org/setup.exe", false},
      {"https://example.org.evil.net/setup.exe", false},
      {"https://example.org@evil.net/setup.exe", false},
      {"ftp://example.org/setup.exe", false},
      {"example.org/setup.exe", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(AddressAllowed(c.url, "example.org"), c.ok);
  }
}

// A throwaway signing key made for the test, and manifests signed with it.
struct Signer {
  gcry_sexp_t secret = nullptr;
  Trust trust;

  Signer() {
    InitCrypto();
    gcry_sexp_t params = nullptr, pair = nullptr;
    EXPECT_EQ(gcry_sexp_build(&params, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))"), 0u);
    EXPECT_EQ(gcry_pk_genkey(&pair, params), 0u);
    secret = gcry_sexp_find_token(pair, "private-key", 0);
    gcry_sexp_t q = gcry_sexp_find_token(pair, "q", 0);
    size_t len = 0;
    const char* data = gcry_sexp_nth_data(q, 1, &len);
    // The public point comes in the native 32-byte form, perhaps behind a 0x40 prefix.
    std::string_view point(data, len);
    if (point.size() == 33 && point[0] == 0x40) point.remove_prefix(1);
    EXPECT_EQ(point.size(), 32u);
    std::copy(point.begin(), point.end(), trust.key.begin());
    trust.context = "test context line\n";
    trust.domain = "127.0.0.1";
    gcry_sexp_release(q);
    gcry_sexp_release(pair);
    gcry_sexp_release(params);
  }
  ~Signer() { gcry_sexp_release(secret); }

  std::string sign(const Manifest& m) const {
    std::string msg = SignedMessage(m, trust);
    gcry_sexp_t data = nullptr, sig = nullptr;
    EXPECT_EQ(gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                              static_cast<int>(msg.size()), msg.data()),
              0u);
    EXPECT_EQ(gcry_pk_sign(&sig, data, secret), 0u);
    std::vector<uint8_t> out;
    for (const char* part : {"r", "s"}) {
      gcry_sexp_t t = gcry_sexp_find_token(sig, part, 0);
      size_t len = 0;
      const char* bytes = gcry_sexp_nth_data(t, 1, &len);
      EXPECT_EQ(len, 32u);
      out.insert(out.end(), bytes, bytes + len);
      gcry_sexp_release(t);
    }
    gcry_sexp_release(sig);
    gcry_sexp_release(data);
    return EncodeBase64URL(out);
  }

  Manifest manifest(std::string version, std::string url, std::string sha) const {
    Manifest m{std::move(version), std::move(url), std::move(sha), "Faster failover.", ""};
    m.Sig = sign(m);
    return m;
  }
};

std::string manifestJson(const Manifest& m) {
  nlohmann::json j = {{"version", m.Version}, {"url", m.URL}, {"sha256", m.SHA256}, {"sig", m.Sig}};
  if (!m.Notes.empty()) j["notes"] = m.Notes;
  return j.dump();
}

std::string sha256Hex(std::string_view data) {
  Sha256 s;
  s.Write(data);
  return s.HexSum();
}

TEST(UpdateVerify, SignedFieldsAreBound) {
  Signer signer;
  const std::string digest = sha256Hex("installer");
  const Manifest good = signer.manifest("1.3.0", "https://127.0.0.1/setup.exe", digest);
  EXPECT_FALSE(verify(good, signer.trust));

  struct Case {
    std::string_view name;
    std::function<void(Manifest&)> change;
    bool trusted;
  };
  const Case cases[] = {
      {"notes changed", [](Manifest& m) { m.Notes = "Something else."; }, true},
      {"version changed", [](Manifest& m) { m.Version = "1.3.1"; }, false},
      {"address changed", [](Manifest& m) { m.URL = "https://127.0.0.1/other.exe"; }, false},
      {"digest changed", [&](Manifest& m) { m.SHA256 = sha256Hex("other"); }, false},
      {"signature missing", [](Manifest& m) { m.Sig.clear(); }, false},
      {"signature not base64url", [](Manifest& m) { m.Sig += "=="; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = good;
    c.change(m);
    Error e = verify(m, signer.trust);
    if (c.trusted) {
      EXPECT_FALSE(e) << e.message;
    } else {
      EXPECT_EQ(e.message, "the update file could not be trusted");
    }
  }

  // Signed correctly, but saying what must never be trusted.
  const Manifest refused[] = {
      signer.manifest("1.3.0", "http://127.0.0.1/setup.exe", digest),
      signer.manifest("1.3.0", "https://x127.0.0.1/setup.exe", digest),
      signer.manifest("1.3.0", "https://127.0.0.1/setup.exe", digest.substr(0, 62)),
      signer.manifest("1.3.0", "https://127.0.0.1/setup.exe", digest.substr(0, 63) + "g"),
      signer.manifest("1.3", "https://127.0.0.1/setup.exe", digest),
  };
  for (const Manifest& m : refused) {
    SCOPED_TRACE(m.URL + " " + m.Version + " " + m.SHA256);
    EXPECT_EQ(verify(m, signer.trust).message, "the update file could not be trusted");
  }
  // Another key does not trust it.
  Signer other;
  EXPECT_TRUE(verify(good, other.trust));
}

TEST(UpdateAgent, NamesTheSystem) {
  EXPECT_THAT(platform::OsName(), ::testing::AnyOf("windows", "linux"));
  EXPECT_EQ(UserAgent("1.2.1"), "Lanecaster/1.2.1 (" + platform::OsName() + "; amd64)");
}

// ---- against a local server

class UpdateServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = test::TestServer::Start();
    if (!s) GTEST_SKIP() << s.error().message;
    server = std::move(*s);
    hc.emplace(server->Options());
  }

  void publish(std::string_view name, std::string_view data) {
    std::ofstream(server->Root() / std::string(name), std::ios::binary) << data;
  }
  // Version 1.3.0 with this installer, its manifest signed by signer.
  void publishRelease(const Signer& signer, std::string_view installer) {
    publish("setup.exe", installer);
    publish("latest.json",
            manifestJson(signer.manifest("1.3.0", server->URL("/files/setup.exe"), sha256Hex(installer))));
  }

  size_t requestsFor(std::string_view path) {
    size_t n = 0;
    for (const auto& r : server->Log())
      if (r["path"] == path) ++n;
    return n;
  }

  std::unique_ptr<test::TestServer> server;
  std::optional<platform::HttpClient> hc;
  test::TempDir tmp;
};

TEST_F(UpdateServer, DownloadVerifiesAndReuses) {
  const std::string body(100000, 'x');
  publish("setup.exe", body);
  std::string dir = (tmp.path() / "lanecaster-update").string();
  auto path = download({}, *hc, dir, "1.3.0", server->URL("/files/setup.exe"), sha256Hex(body));
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(std::filesystem::path(*path).filename(), "Lanecaster-setup-1.3.0.exe");
  EXPECT_EQ(std::filesystem::file_size(*path), body.size());
  EXPECT_FALSE(std::filesystem::exists(*path + ".part"));
  // The digest's case does not matter, and a verified file is not fetched again.
  std::string upper = sha256Hex(body);
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto again = download({}, *hc, dir, "1.3.0", server->URL("/files/setup.exe"), upper);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(requestsFor("/files/setup.exe"), 1u);
}

TEST_F(UpdateServer, FailedDownloadsLeaveNothing) {
  publish("setup.exe", "the real installer");
  std::string dir = (tmp.path() / "lanecaster-update").string();
  struct Case {
    std::string path;
    std::string digest;
    std::string err;
  };
  const Case cases[] = {
      {"/files/setup.exe", sha256Hex("another installer"), "the downloaded installer does not match its checksum"},
      {"/status/404", sha256Hex("x"), "the download answered 404 Not Found"},
      {"/status/503", sha256Hex("x"), "the download answered 503 Service Unavailable"},
      {"/zeros/314572801", sha256Hex("x"), "the download is larger than any installer should be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = download({}, *hc, dir, "1.3.0", server->URL(c.path), c.digest);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.err);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "a failed download left a file";
  }
}

TEST_F(UpdateServer, DownloadFolderIsPrivateAndLinksAreRefused) {
  publish("setup.exe", "installer");
  std::string dir = (tmp.path() / "lanecaster-update").string();
  ASSERT_TRUE(download({}, *hc, dir, "1.3.0", server->URL("/files/setup.exe"), sha256Hex("installer")));
  auto perms = std::filesystem::status(dir).permissions();
  if (platform::OsName() == "linux") {  // Windows keeps access in the folder's ACL, not in these bits
    EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
              std::filesystem::perms::none);
  }
  // A link planted in place of the folder is not written through.
  std::filesystem::path link = tmp.path() / "planted";
  std::error_code ec;
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", link, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here";
  std::filesystem::create_directory(tmp.path() / "elsewhere");
  auto got = download({}, *hc, link.string(), "1.3.0", server->URL("/files/setup.exe"), sha256Hex("installer"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("not a folder"));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path() / "elsewhere"));
}

TEST_F(UpdateServer, FetchChecksStatusSizeAndSignature) {
  if (!server->TLS()) GTEST_SKIP() << "manifests name https addresses only";
  Signer signer;
  signer.trust.domain = "127.0.0.1";
  Manifest m = signer.manifest("1.3.0", server->URL("/files/setup.exe"), sha256Hex("installer"));
  publish("latest.json", manifestJson(m));
  auto got = fetch({}, *hc, server->URL("/files/latest.json"), "1.2.1", signer.trust);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->Version, "1.3.0");
  EXPECT_EQ(got->Notes, "Faster failover.");
  auto log = server->Log();
  ASSERT_FALSE(log.empty());
  bool agent = false;
  for (const auto& h : log.back()["headers"])
    if (h[0] == "User-Agent") agent = h[1] == UserAgent("1.2.1");
  EXPECT_TRUE(agent) << log.back().dump();

  Manifest tampered = m;
  tampered.Version = "1.4.0";
  publish("tampered.json", manifestJson(tampered));
  publish("huge.json", manifestJson(m).insert(1, "\"pad\":\"" + std::string(17000, ' ') + "\","));
  publish("garbage.json", "{not json");
  struct Case {
    std::string path, err;
  };
  const Case cases[] = {
      {"/files/tampered.json", "the update file could not be trusted"},
      {"/files/huge.json", "the update file could not be trusted"},
      {"/files/garbage.json", "the update file could not be trusted"},
      {"/status/500", "the update address answered 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto bad = fetch({}, *hc, server->URL(c.path), "1.2.1", signer.trust);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, c.err);
  }
}

// An Updater on the test server, with a launcher that records instead of starting anything.
struct TestUpdater {
  Updater u;
  std::atomic<int> launches{0};
  std::atomic<bool> idle{false};
  std::atomic<bool> allowed{true};

  TestUpdater(test::TestServer& server, const Signer& signer, const std::filesystem::path& dir) {
    u.Current = "1.2.1";
    u.URL = server.URL("/files/latest.json");
    u.Dir = (dir / "lanecaster-update").string();
    u.HC.emplace(server.Options());
    u.trust = signer.trust;
    u.Launch = [this](const std::string& path) {
      EXPECT_TRUE(std::filesystem::exists(path));
      ++launches;
      return Error{};
    };
    u.Auto = [this] { return allowed.load(); };
    u.Idle = [this] { return idle.load(); };
  }
};

TEST_F(UpdateServer, CheckNowThenApplyLaunchesOnce) {
  if (!server->TLS()) GTEST_SKIP() << "manifests name https addresses only";
  Signer signer;
  publishRelease(signer, "installer 1.3.0");
  TestUpdater t(*server, signer, tmp.path());
  EXPECT_EQ(t.u.Apply().message, "no update has been downloaded yet");
  ASSERT_FALSE(t.u.CheckNow());
  Info info = t.u.Info();
  EXPECT_EQ(info.Version, "1.3.0");
  EXPECT_EQ(info.Notes, "Faster failover.");
  EXPECT_TRUE(info.Downloaded);
  EXPECT_EQ(info.Err, "");
  EXPECT_FALSE(IsZero(info.Checked));
  EXPECT_FALSE(t.u.Apply());
  EXPECT_FALSE(t.u.Apply());
  EXPECT_EQ(t.launches, 1);

  // Not newer: nothing is offered; an untrusted manifest sets Err.
  TestUpdater same(*server, signer, tmp.path());
  same.u.Current = "1.3.0";
  ASSERT_FALSE(same.u.CheckNow());
  EXPECT_EQ(same.u.Info().Version, "");
  EXPECT_FALSE(same.u.Info().Downloaded);
  publish("latest.json", "{}");
  EXPECT_TRUE(same.u.CheckNow());
  EXPECT_EQ(same.u.Info().Err, "the update file could not be trusted");
}

// What is started is what was checked: an installer changed after its download is refused and not
// started.
TEST_F(UpdateServer, AnInstallerChangedAfterItsCheckIsNotStarted) {
  if (!server->TLS()) GTEST_SKIP() << "manifests name https addresses only";
  Signer signer;
  publishRelease(signer, "installer");
  TestUpdater t(*server, signer, tmp.path());
  ASSERT_FALSE(t.u.CheckNow());
  std::ofstream(tmp.path() / "lanecaster-update" / "Lanecaster-setup-1.3.0.exe", std::ios::binary) << "planted";
  EXPECT_EQ(t.u.Apply().message, "the downloaded installer does not match its checksum");
  EXPECT_EQ(t.launches, 0);
  EXPECT_EQ(t.u.Info().Err, "the downloaded installer does not match its checksum");
}

TEST_F(UpdateServer, FailedLaunchKeepsTheInstaller) {
  if (!server->TLS()) GTEST_SKIP() << "manifests name https addresses only";
  Signer signer;
  publishRelease(signer, "installer");
  TestUpdater t(*server, signer, tmp.path());
  int changes = 0;
  t.u.Changed = [&] { ++changes; };
  t.u.Launch = [](const std::string&) { return MakeError("start: access is denied"); };
  ASSERT_FALSE(t.u.CheckNow());
  changes = 0;
  EXPECT_EQ(t.u.Apply().message, "start: access is denied");
  EXPECT_EQ(t.u.Info().Err, "start: access is denied");
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(t.u.Info().Downloaded);
}

TEST_F(UpdateServer, RunAppliesOnlyWhileIdleAndAllowed) {
  if (!server->TLS()) GTEST_SKIP() << "manifests name https addresses only";
  Signer signer;
  publishRelease(signer, "installer");
  TestUpdater t(*server, signer, tmp.path());
  std::atomic<int> quits{0};
  t.u.Quit = [&] { ++quits; };
  t.u.First = std::chrono::milliseconds(1);
  t.u.Poll = std::chrono::milliseconds(20);
  t.allowed = false;
  t.idle = true;
  auto waitFor = [](auto pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pred();
  };
  {
    std::jthread run([&](std::stop_token stop) { t.u.Run(stop); });
    ASSERT_TRUE(waitFor([&] { return t.u.Info().Downloaded; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(t.launches, 0) << "launched though automatic updates are off";
    t.idle = false;  // routing on
    t.allowed = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(t.launches, 0) << "launched while routing";
    t.idle = true;  // the first poll after routing stops
    EXPECT_TRUE(waitFor([&] { return t.launches.load() == 1; }));
    EXPECT_TRUE(waitFor([&] { return quits.load() == 1; }));
  }
  EXPECT_EQ(t.launches, 1);
  // One check per Every (24 hours by default), however many polls.
  EXPECT_EQ(requestsFor("/files/latest.json"), 1u);
}

TEST_F(UpdateServer, NotifyPrintsEachVersionOnce) {
  if (!server->TLS()) GTEST_SKIP() << "manifests name https addresses only";
  Signer signer;
  publish("latest.json", manifestJson(signer.manifest("1.3.0", server->URL("/files/setup.exe"), sha256Hex("x"))));
  NoticeOptions options;
  options.first = std::chrono::milliseconds(1);
  options.every = std::chrono::milliseconds(20);
  options.retry = std::chrono::milliseconds(20);
  options.http = server->Options();
  options.trust = signer.trust;
  std::mutex mu;
  std::vector<std::string> lines;
  {
    std::jthread notice([&](std::stop_token stop) {
      Notify(
          stop, server->URL("/files/latest.json"), "1.2.1",
          [&](std::string_view line) {
            std::lock_guard lock(mu);
            lines.emplace_back(line);
          },
          options);
    });
    for (int i = 0; i < 500 && requestsFor("/files/latest.json") < 4; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Lanecaster 1.3.0 is available (you have 1.2.1). Faster failover. Download: " + WebAddress() + "\n");
}

}  // namespace
}  // namespace lc::update
