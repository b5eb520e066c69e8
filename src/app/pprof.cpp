#include "app/pprof.h"

#include <chrono>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "app/hostport.h"
#include "base/log.h"
#include "base/value_text.h"
#include "net/coro.h"
#include "net/deadline.h"
#include "net/dial_error.h"
#include "net/sockopt.h"
#include "platform/procinfo.h"

namespace lc::app {

namespace {

using net::kNoThrow;

using asio::ip::tcp;
constexpr size_t kMaxHeader = 8192;
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

std::string endpointText(const tcp::endpoint& ep) {
  const asio::ip::address ip = ep.address();
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), ep.port())
                    : fmt::format("{}:{}", ip.to_string(), ep.port());
}

std::string threadsPage() {
  auto threads = platform::Threads();
  if (!threads) return "error: " + threads.error().message + "\n";
  std::string out =
      fmt::format("{} threads\n\n{:>10}  {:<16} {:>5} {:>10}\n", threads->size(), "id", "name", "state", "cpu s");
  for (const platform::ThreadInfo& t : *threads) {
    out += fmt::format("{:>10}  {:<16} {:>5} {:>10.3f}\n", t.id, t.name, t.state, t.cpuSeconds);
  }
  return out;
}

std::string memoryPage() {
  auto m = platform::Memory();
  if (!m) return "error: " + m.error().message + "\n";
  auto mib = [](uint64_t b) { return static_cast<double>(b) / (1024.0 * 1024.0); };
  return fmt::format(
      "resident       {:10.1f} MiB\n"
      "peak resident  {:10.1f} MiB\n"
      "committed      {:10.1f} MiB\n"
      "heap in use    {:10.1f} MiB\n",
      mib(m->resident), mib(m->peakResident), mib(m->committed), mib(m->heapInUse));
}

// One request on its own strand (the socket's executor), which the deadline needs: read within the
// time limit, answered, closed. A client still sending or reading when the time is up is cut off.
asio::awaitable<void> serveOne(std::shared_ptr<DiagServer> server, tcp::socket sock) {
  net::Deadline limit(sock, kRequestTimeout);
  asio::streambuf in(kMaxHeader);
  auto [rec, n] = co_await asio::async_read_until(sock, in, "\r\n\r\n", kNoThrow);
  if (rec) co_return;

  std::string head(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  int status = 400;
  std::string body = "bad request\n";
  if (sp1 != std::string_view::npos && sp2 > sp1) {
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    if (method != "GET" && method != "HEAD") {
      status = 405;
      body = "only GET\n";
    } else {
      std::tie(status, body) = server->Respond(target);
    }
  }
  std::string_view reason = status == 200   ? "OK"
                            : status == 404 ? "Not Found"
                            : status == 405 ? "Method Not Allowed"
                                            : "Bad Request";
  // A HEAD answer says how long the GET's body is, and leaves the body out.
  const bool isHead = line.starts_with("HEAD ");
  std::string out = fmt::format(
      "HTTP/1.0 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: "
      "no-store\r\nConnection: close\r\n\r\n{}",
      status, reason, body.size(), isHead ? std::string_view() : std::string_view(body));
  // The time may have run out between the read and now, when there was nothing to cancel.
  if (limit.Passed()) co_return;
  co_await asio::async_write(sock, asio::buffer(out), kNoThrow);
  std::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

asio::awaitable<void> DiagServer::acceptLoop(std::shared_ptr<DiagServer> server, asio::io_context& io) {
  tcp::acceptor& ln = server->ln_;
  for (;;) {
    asio::any_io_executor where = asio::make_strand(io);
    auto [ec, sock] = co_await ln.async_accept(where, kNoThrow);
    if (ec == asio::error::operation_aborted || !ln.is_open()) co_return;
    if (ec) {
      // Out of descriptors (or memory): the connection waits in the backlog, and trying again at
      // once would fail again at once, round and round at full speed. A pause lets the process
      // close something first.
      server->acceptFailures_.fetch_add(1, std::memory_order_relaxed);
      asio::steady_timer pause(ln.get_executor(), kAcceptPause);
      co_await pause.async_wait(kNoThrow);
      if (!ln.is_open()) co_return;
      continue;
    }
    asio::co_spawn(where, serveOne(server, std::move(sock)), asio::detached);
  }
}

DiagServer::DiagServer(asio::io_context& io) : ln_(asio::make_strand(io)) {
  Handle("threads", "the process's threads and their CPU time", threadsPage);
  Handle("memory", "resident, peak and committed memory, and the C heap", memoryPage);
}

void DiagServer::Handle(std::string name, std::string title, DiagPage page) {
  std::lock_guard lock(mu_);
  for (Page& p : pages_) {
    if (p.name == name) {
      p.title = std::move(title);
      p.build = std::move(page);
      return;
    }
  }
  pages_.push_back(Page{std::move(name), std::move(title), std::move(page)});
}

std::pair<int, std::string> DiagServer::Respond(std::string_view path) const {
  if (!path.starts_with(PprofPath)) return {404, "not found\n"};
  std::string_view name = path.substr(PprofPath.size());
  DiagPage build;
  {
    std::lock_guard lock(mu_);
    if (name.empty()) {
      std::string index = "Lanecaster diagnostic pages\n\n";
      for (const Page& p : pages_) index += fmt::format("{}{:<10}  {}\n", PprofPath, p.name, p.title);
      return {200, index};
    }
    for (const Page& p : pages_) {
      if (p.name == name) build = p.build;
    }
  }
  if (!build) return {404, "no such page; the list is at " + std::string(PprofPath) + "\n"};
  return {200, build()};
}

void DiagServer::Close() {
  asio::post(ln_.get_executor(), [self = shared_from_this()] {
    std::error_code ignored;
    self->ln_.close(ignored);
  });
}

Result<std::shared_ptr<DiagServer>> startPprof(std::string_view address, asio::io_context& io) {
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp) return Fail(WrapAs(fmt::format("-pprof {}: {}", Quote(address), hp.error().message), hp.error()));
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(hp->host, ec);
  if (ec || !ip.is_loopback()) {
    return Fail(Errorf("-pprof must be a loopback address like 127.0.0.1:6060, got {}", Quote(address)));
  }
  Result<uint16_t> port = ParsePort(hp->port);
  if (!port) return Fail(Errorf("listen on {}: {}", address, port.error().message));

  auto server = std::make_shared<DiagServer>(io);
  auto [op, lec] = net::ListenTCP(server->ln_, tcp::endpoint(ip, *port));
  if (lec) {
    return Fail(MakeError(fmt::format("listen on {}: {}: {}", address, op, net::errorText(lec)), net::osCode(lec)));
  }
  server->address_ = server->ln_.local_endpoint(ec);
  asio::co_spawn(server->ln_.get_executor(), DiagServer::acceptLoop(server, io), asio::detached);
  log::Printf("pprof on http://{}{}\n", endpointText(server->address_), PprofPath);
  return server;
}

}  // namespace lc::app
