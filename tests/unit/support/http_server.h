#pragma once
// The local HTTP(S) server of the client, update and statistics tests (http_server.py beside this
// file), on 127.0.0.1 only. On Linux each test starts its own, with TLS and a certificate from a
// test authority made at test time by openssl. Under Wine the test script starts one (plain http:
// Wine's TLS cannot be told to trust a test authority) and names it in LC_TEST_HTTP_URL, with the
// folder it serves in LC_TEST_HTTP_ROOT.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/http.h"
#include "support/child.h"

namespace lc::test {

class TestServer {
 public:
  // A running server, or an error that says why none can run here (the test then skips).
  [[nodiscard]] static Result<std::unique_ptr<TestServer>> Start();

  // "https://127.0.0.1:<port>" + path.
  [[nodiscard]] std::string URL(std::string_view path) const { return base_ + std::string(path); }
  // The folder /files/<name> serves.
  [[nodiscard]] const std::filesystem::path& Root() const { return root_; }
  [[nodiscard]] bool TLS() const { return base_.starts_with("https:"); }
  // Client options that trust the server: its test authority, and the time limit.
  [[nodiscard]] platform::HttpOptions Options(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return platform::HttpOptions{timeout, authority_};
  }
  // The requests the server has seen since it started (or since the test script started it).
  [[nodiscard]] nlohmann::json Log() const;
  // Sets the status POST /v1/ping answers with.
  void SetPingStatus(int status) const;

  TestServer(std::string base, std::filesystem::path root, std::string authority, std::optional<Child> child,
             std::filesystem::path own)
      : base_(std::move(base)),
        root_(std::move(root)),
        authority_(std::move(authority)),
        child_(std::move(child)),
        own_(std::move(own)) {}
  ~TestServer();

 private:
  std::string base_;
  std::filesystem::path root_;
  std::string authority_;
  std::optional<Child> child_;
  std::filesystem::path own_;  // a folder of ours to remove, if any
};

// Starts the server script on Linux; the Windows build has no Python to run.
[[nodiscard]] Result<std::unique_ptr<TestServer>> StartLocalServer();

}  // namespace lc::test
