// The HTTP client over WinHTTP in its synchronous form. WinHTTP has time limits per phase only, so
// a watchdog thread closes the request handle when the whole-request limit passes or a stop is
// requested; closing a handle is WinHTTP's documented way to cancel a call blocked on it.

#include <windows.h>

#include <winhttp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/os_error.h"
#include "base/text.h"
#include "platform/http.h"

namespace lc::platform {

namespace {

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

class Handle {
 public:
  explicit Handle(HINTERNET h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return h_; }
  HINTERNET release() {
    HINTERNET h = h_;
    h_ = nullptr;
    return h;
  }

 private:
  HINTERNET h_;
};

// Closes the request when the deadline passes or a stop is requested, unless Disarm came first.
class Watchdog {
 public:
  Watchdog(HINTERNET request, std::chrono::milliseconds limit, std::stop_token stop) : request_(request) {
    thread_ = std::jthread([this, limit, stop](std::stop_token own) {
      std::stop_callback wake(stop, [this] {
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      auto outer = [&] { return stop.stop_requested(); };
      if (limit.count() > 0) {
        cv_.wait_for(lock, own, limit, outer);
      } else {
        cv_.wait(lock, own, outer);
      }
      if (own.stop_requested()) return;
      fired_ = true;
      cancelled_ = stop.stop_requested();
      WinHttpCloseHandle(request_);
    });
  }
  // Stops the watchdog; true when it had already closed the request.
  bool Disarm() {
    thread_.request_stop();
    thread_.join();
    return fired_;
  }
  bool cancelled() const { return cancelled_; }

 private:
  HINTERNET request_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;      // written by the watchdog thread, read after join
  bool cancelled_ = false;  // the same
  std::jthread thread_;
};

// WinHTTP's own errors (12001 and up) have their texts in winhttp.dll's message table, not in
// the system's; others are the system's.
Error winhttpError(std::string_view call) {
  DWORD code = GetLastError();
  if (code <= WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_BASE + 999) return OsError(call, static_cast<int>(code));
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = FromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
  if (buf != nullptr) LocalFree(buf);
  // A sentence of the table becomes a fragment of ours: no line break or full stop at the end, and
  // a lower-case start unless the first word is an abbreviation.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) return MakeError(std::string(call) + ": WinHTTP error " + std::to_string(code), int(code));
  if (text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) text[0] += 32;
  return MakeError(std::string(call) + ": " + text, static_cast<int>(code));
}

std::u16string queryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return {};
  std::u16string text(size / sizeof(char16_t), u'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return {};
  text.resize(size / sizeof(char16_t));
  return text;
}

}  // namespace

Result<HttpResponse> HttpClient::Send(const HttpRequest& request, const HttpSink& sink, std::stop_token stop) const {
  if (!options_.testAuthority.empty())
    return Fail(MakeError("http: an extra certificate authority is not supported here"));
  if (request.method != "GET" && request.method != "POST")
    return Fail(Errorf("http: unsupported method {}", request.method));
  std::string what = request.method + " " + request.url;

  std::u16string url = ToUtf16(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide(url), 0, 0, &parts)) return Fail(Wrap(what, winhttpError("invalid address")));
  std::u16string host(reinterpret_cast<const char16_t*>(parts.lpszHostName), parts.dwHostNameLength);
  std::u16string path;
  // An address without a path asks for "/". (Appending rather than assigning a literal: GCC 12
  // warns falsely about overlapping copies in basic_string's assignment.)
  if (parts.dwUrlPathLength == 0) path.push_back(u'/');
  path.append(reinterpret_cast<const char16_t*>(parts.lpszUrlPath), parts.dwUrlPathLength);
  path.append(reinterpret_cast<const char16_t*>(parts.lpszExtraInfo), parts.dwExtraInfoLength);
  bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;

  Handle session(WinHttpOpen(L"Lanecaster", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (session.get() == nullptr) return Fail(Wrap(what, winhttpError("WinHttpOpen")));
  if (options_.timeout.count() > 0) {
    int ms = static_cast<int>(options_.timeout.count());
    WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  }
  // A redirect never leaves https once a request started there.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  Handle connection(WinHttpConnect(session.get(), wide(host), parts.nPort, 0));
  if (connection.get() == nullptr) return Fail(Wrap(what, winhttpError("WinHttpConnect")));
  std::u16string method = ToUtf16(request.method);
  Handle req(WinHttpOpenRequest(connection.get(), wide(method), wide(path), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
  if (req.get() == nullptr) return Fail(Wrap(what, winhttpError("WinHttpOpenRequest")));

  std::u16string headers;
  for (const auto& [name, value] : request.headers) headers += ToUtf16(name + ": " + value + "\r\n");

  // From here on the watchdog may close the request; it owns the handle until disarmed.
  HINTERNET h = req.release();
  Watchdog watchdog(h, options_.timeout, stop);
  Error failure;
  HttpResponse response;
  bool stopped = false;
  auto fail = [&](std::string_view call) { failure = Wrap(what, winhttpError(call)); };

  if (!WinHttpSendRequest(h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : wide(headers),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L),
                          request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data()),
                          static_cast<DWORD>(request.body.size()), static_cast<DWORD>(request.body.size()), 0)) {
    fail("WinHttpSendRequest");
  } else if (!WinHttpReceiveResponse(h, nullptr)) {
    fail("WinHttpReceiveResponse");
  } else {
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status,
                        &size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<int>(status);
    response.statusLine = StatusLine(response.status, FromUtf16(queryText(h, WINHTTP_QUERY_STATUS_TEXT)));
    char buffer[64 * 1024];
    while (!stopped) {
      DWORD got = 0;
      if (!WinHttpReadData(h, buffer, sizeof buffer, &got)) {
        fail("WinHttpReadData");
        break;
      }
      if (got == 0) break;
      if (!sink(response.status, std::string_view(buffer, got))) stopped = true;
    }
  }
  bool fired = watchdog.Disarm();
  if (!fired) WinHttpCloseHandle(h);
  if (fired && watchdog.cancelled()) return Fail(Errorf("{}: the request was cancelled", what));
  if (fired && !stopped) return Fail(Errorf("{}: the time limit of {} ms passed", what, options_.timeout.count()));
  if (failure && !stopped) return Fail(failure);
  return response;
}

}  // namespace lc::platform
