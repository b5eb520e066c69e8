// The HTTP client over libcurl. The easy interface runs one transfer on the calling thread; a stop
// request is noticed in the progress callback, which curl calls at least once a second.

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/http.h"

namespace lc::platform {

namespace {

// curl_global_init is not thread-safe; run it once, before the first handle.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpSink* sink = nullptr;
  CURL* curl = nullptr;
  std::stop_token stop;
  std::string reason;  // the reason phrase of the last status line seen
  bool sinkStopped = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // "HTTP/1.1 200 OK\r\n"; a redirect or a 100 Continue brings another one later.
  if (line.starts_with("HTTP/")) {
    t->reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      size_t sp2 = line.find(' ', sp + 1);
      if (sp2 != std::string_view::npos) {
        std::string_view reason = line.substr(sp2 + 1);
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.remove_suffix(1);
        t->reason = std::string(reason);
      }
    }
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (!(*t->sink)(static_cast<int>(status), std::string_view(data, size * count))) {
    t->sinkStopped = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR, which Send turns back into success
  }
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

Result<HttpResponse> HttpClient::Send(const HttpRequest& request, const HttpSink& sink, std::stop_token stop) const {
  initCurl();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail(MakeError("http: cannot start a transfer"));
  CURL* c = curl.get();

  Transfer t;
  t.sink = &sink;
  t.curl = c;
  t.stop = stop;

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Fail(MakeError("http: out of memory"));
    (void)headers.release();
    headers.reset(next);
  }

  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Plain http and https only, and a redirect never leaves https once a request started there.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.url.starts_with("https:") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.testAuthority.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.testAuthority.c_str());
  if (options_.timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    return Fail(Errorf("http: unsupported method {}", request.method));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.sinkStopped)) {
    if (rc == CURLE_ABORTED_BY_CALLBACK)
      return Fail(Errorf("{} {}: the request was cancelled", request.method, request.url));
    std::string why = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    return Fail(Errorf("{} {}: {}", request.method, request.url, why));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.statusLine = StatusLine(response.status, t.reason);
  return response;
}

}  // namespace lc::platform
