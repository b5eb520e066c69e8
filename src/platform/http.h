#pragma once
// A small HTTP(S) client over the platform's own library: libcurl on Linux, WinHTTP on Windows.
// One request at a time per call; a Client may be used from several threads at once. Certificates
// are checked against the system's trust store.

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lc::platform {

struct HttpOptions {
  // The limit for a whole request, from connecting to the last byte of the body; zero: none.
  std::chrono::milliseconds timeout{0};
  // A PEM file of one more certificate authority to trust, in place of the system's store. Only
  // tests fill it (with an authority they make for a local server); the program never does.
  std::string testAuthority{};
};

struct HttpRequest {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // sent with POST
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // code and reason, "200 OK"
  std::string body;        // what Fetch kept of the body
};

// Receives the body in pieces, once the status is known; returning false stops reading (the
// request still succeeds with what arrived so far).
using HttpSink = std::function<bool(int status, std::string_view chunk)>;

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {}) : options_(std::move(options)) {}

  // Sends the request and streams the body to sink. A transport failure, the time limit or a stop
  // request is an error; any HTTP status is a response.
  [[nodiscard]] Result<HttpResponse> Send(const HttpRequest& request, const HttpSink& sink,
                                          std::stop_token stop = {}) const;

  // Send that keeps at most maxBody bytes of the body in the response and stops reading there.
  [[nodiscard]] Result<HttpResponse> Fetch(const HttpRequest& request, size_t maxBody, std::stop_token stop = {}) const;

  [[nodiscard]] const HttpOptions& options() const { return options_; }

 private:
  HttpOptions options_;
};

// "200 OK" for a code whose reason the server left out (HTTP/2 has none).
[[nodiscard]] std::string StatusLine(int status, std::string_view reason);

}  // namespace lc::platform
