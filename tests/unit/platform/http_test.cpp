#include "platform/http.h"

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_server.h"

namespace lc::platform {
namespace {

using ::testing::HasSubstr;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = test::TestServer::Start();
    if (!s) GTEST_SKIP() << s.error().message;
    server = std::move(*s);
  }
  std::unique_ptr<test::TestServer> server;
};

TEST_F(HttpClientTest, GetStatusAndBody) {
  std::ofstream(server->Root() / "hello.txt", std::ios::binary) << "hello, world";
  HttpClient hc(server->Options());
  HttpRequest req;
  req.url = server->URL("/files/hello.txt");
  auto got = hc.Fetch(req, 1000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->statusLine, "200 OK");
  EXPECT_EQ(got->body, "hello, world");

  req.url = server->URL("/status/503");
  got = hc.Fetch(req, 1000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->statusLine, "503 Service Unavailable");
}

TEST_F(HttpClientTest, BodyIsReadUpToTheLimit) {
  HttpClient hc(server->Options());
  HttpRequest req;
  req.url = server->URL("/zeros/5000000");
  auto got = hc.Fetch(req, 1024);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body.size(), 1024u);
}

TEST_F(HttpClientTest, PostSendsBodyAndHeaders) {
  HttpClient hc(server->Options());
  HttpRequest req;
  req.method = "POST";
  req.url = server->URL("/v1/ping");
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Lanecaster/9.9.9"}};
  req.body = R"({"v":1})";
  auto got = hc.Fetch(req, 1024);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  auto log = server->Log();
  ASSERT_FALSE(log.empty());
  const auto& last = log.back();
  EXPECT_EQ(last["method"], "POST");
  EXPECT_EQ(last["body"], R"({"v":1})");
  std::map<std::string, std::string> headers;
  for (const auto& h : last["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_EQ(headers["User-Agent"], "Lanecaster/9.9.9");
}

TEST_F(HttpClientTest, TimeLimitEndsARequest) {
  HttpRequest req;
  req.url = server->URL("/slow");
  auto start = std::chrono::steady_clock::now();
  auto got = HttpClient(server->Options(std::chrono::milliseconds(500))).Fetch(req, 100);
  EXPECT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpClientTest, CancellationEndsARequest) {
  HttpRequest req;
  req.url = server->URL("/slow");
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = HttpClient(server->Options(std::chrono::seconds(60))).Fetch(req, 100, stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("cancelled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(HttpClientTest, UntrustedCertificateIsRefused) {
  if (!server->TLS()) GTEST_SKIP() << "the server speaks plain http here";
  HttpClient hc(HttpOptions{std::chrono::seconds(10)});  // the system's trust store only
  HttpRequest req;
  req.url = server->URL("/status/200");
  EXPECT_FALSE(hc.Fetch(req, 100));
  EXPECT_TRUE(server->Log().empty()) << "a request went through an untrusted connection";
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  HttpClient hc(HttpOptions{std::chrono::seconds(5)});
  HttpRequest req;
  req.url = "http://127.0.0.1:1/";
  auto got = hc.Fetch(req, 100);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message, HasSubstr("127.0.0.1:1"));
}

TEST(HttpStatusLine, FillsAMissingReason) {
  EXPECT_EQ(StatusLine(503, ""), "503 Service Unavailable");
  EXPECT_EQ(StatusLine(503, "Busy"), "503 Busy");
  EXPECT_EQ(StatusLine(599, ""), "599");
}

}  // namespace
}  // namespace lc::platform
