#include "app/pprof.h"

#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace lc::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The diagnostic pages served on a loopback port of their own, with one page of the engine's.
class PprofServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = startPprof("127.0.0.1:0", io);
    ASSERT_TRUE(s) << s.error().message;
    server = *s;
    server->Handle("slots", "the adapters", [] { return std::string("Wi-Fi up\n"); });
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (server) server->Close();
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  // The whole answer to one request.
  std::string ask(const std::string& request) {
    asio::io_context client;
    asio::ip::tcp::socket sock(client);
    std::error_code ec;
    sock.connect(server->Address(), ec);
    if (ec) return "connect: " + ec.message();
    asio::write(sock, asio::buffer(request), ec);
    std::string answer;
    asio::read(sock, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::shared_ptr<DiagServer> server;
  std::thread thread;
};

TEST_F(PprofServer, AnswersByMethodAndPath) {
  struct Case {
    std::string request;
    std::string_view status;  // the status line
    std::string_view body;    // the start of the body; empty: none at all
  };
  const Case cases[] = {
      {"GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0 200 OK", "Lanecaster diagnostic pages\n\n"},
      {"GET /debug/pprof/slots?debug=1 HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK", "Wi-Fi up\n"},
      {"GET /debug/pprof/memory HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK", "resident "},
      {"GET /debug/pprof/nothing HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found",
       "no such page; the list is at /debug/pprof/\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.0 404 Not Found", "not found\n"},
      {"POST /debug/pprof/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.0 405 Method Not Allowed", "only GET\n"},
      {"HEAD /debug/pprof/slots HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK", ""},
      {"nonsense\r\n\r\n", "HTTP/1.0 400 Bad Request", "bad request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = ask(c.request);
    ASSERT_THAT(answer, StartsWith(std::string(c.status) + "\r\n"));
    EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
    std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    if (c.body.empty()) {
      EXPECT_EQ(body, "");
    } else {
      EXPECT_THAT(body, StartsWith(std::string(c.body)));
    }
  }
  // HEAD says how long the GET's body is.
  EXPECT_THAT(ask("HEAD /debug/pprof/slots HTTP/1.1\r\n\r\n"), HasSubstr("Content-Length: 9\r\n"));
}

}  // namespace
}  // namespace lc::app
