#include "support/http_server.h"

#include "base/folders.h"

namespace lc::test {

Result<std::unique_ptr<TestServer>> TestServer::Start() {
  std::string url = Getenv("LC_TEST_HTTP_URL");
  if (!url.empty()) {
    auto server = std::make_unique<TestServer>(url, std::filesystem::path(Getenv("LC_TEST_HTTP_ROOT")), "",
                                               std::nullopt, std::filesystem::path());
    // One server for the whole run: each test starts from a clean slate.
    platform::HttpClient hc(server->Options());
    platform::HttpRequest req;
    req.url = server->URL("/_reset");
    Result<platform::HttpResponse> got = hc.Fetch(req, 100);
    if (!got) return Fail(Wrap("test server " + url, got.error()));
    return server;
  }
  return StartLocalServer();
}

TestServer::~TestServer() {
  child_.reset();
  if (!own_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(own_, ec);
  }
}

nlohmann::json TestServer::Log() const {
  platform::HttpClient hc(Options());
  platform::HttpRequest req;
  req.url = URL("/_log");
  Result<platform::HttpResponse> got = hc.Fetch(req, 1 << 24);
  if (!got || got->status != 200) return nlohmann::json::array();
  return nlohmann::json::parse(got->body, nullptr, false);
}

void TestServer::SetPingStatus(int status) const {
  platform::HttpClient hc(Options());
  platform::HttpRequest req;
  req.url = URL("/_ping/" + std::to_string(status));
  (void)hc.Fetch(req, 100);
}

}  // namespace lc::test
