#include "platform/http.h"

#include <algorithm>

namespace lc::platform {

namespace {

std::string_view standardReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

std::string StatusLine(int status, std::string_view reason) {
  std::string line = std::to_string(status);
  if (reason.empty()) reason = standardReason(status);
  if (!reason.empty()) {
    line += ' ';
    line += reason;
  }
  return line;
}

Result<HttpResponse> HttpClient::Fetch(const HttpRequest& request, size_t maxBody, std::stop_token stop) const {
  std::string body;
  auto sink = [&](int, std::string_view chunk) {
    size_t take = std::min(chunk.size(), maxBody - body.size());
    body.append(chunk.substr(0, take));
    return body.size() < maxBody;
  };
  Result<HttpResponse> got = Send(request, sink, stop);
  if (got) got->body = std::move(body);
  return got;
}

}  // namespace lc::platform
