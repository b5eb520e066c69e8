// The SOCKS5 exchange, as this server reads and writes it:
//
//   client greeting   05 NMETHODS METHODS...      (NMETHODS > 0)
//   method choice     05 00 (no authentication) or 05 FF (none acceptable, then close)
//   client request    05 CMD 00 ATYP ADDR PORT    (ATYP 1: 4 bytes; 3: length byte > 0 and a
//                                                  name; 4: 16 bytes)
//   reply             05 REP 00 01 00 00 00 00 00 00
//
// Anything malformed closes the connection without a reply, except an unsupported command (07)
// or address type (08). The client's bytes are read in as large pieces as arrive, so a greeting
// and request sent together cost one read; whatever follows the request is passed on to the
// outbound connection before the relay starts.

#include "engine/socks5.h"
#include "engine/coro.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <stop_token>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/log.h"
#include "engine/relay.h"
#include "engine/sockopt.h"

namespace lc::engine {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0x00;
constexpr uint8_t kNoAcceptable = 0xFF;
constexpr uint8_t kConnect = 1;

std::array<uint8_t, 10> reply(uint8_t rep) { return {kVersion, rep, 0, 1, 0, 0, 0, 0, 0, 0}; }

// The handshake deadline. When it passes, pending client operations are cancelled and later ones
// refused until it is cleared. The timer's handler runs on the client's strand, like the
// handshake, and finds the socket through the shared record, which the deadline's owner clears
// before the socket goes.
class HandshakeDeadline {
 public:
  HandshakeDeadline(tcp::socket& s, Duration d) : st_(std::make_shared<State>(s)) {
    st_->timer.expires_after(d);
    st_->timer.async_wait([st = st_](std::error_code ec) {
      if (ec || st->sock == nullptr) return;
      st->expired = true;
      std::error_code ignored;
      st->sock->cancel(ignored);
    });
  }
  ~HandshakeDeadline() { Clear(); }
  HandshakeDeadline(const HandshakeDeadline&) = delete;
  HandshakeDeadline& operator=(const HandshakeDeadline&) = delete;

  [[nodiscard]] bool Expired() const { return st_->expired; }
  // No time limit from now on.
  void Clear() {
    st_->sock = nullptr;
    st_->expired = false;
    st_->timer.cancel();
  }

 private:
  struct State {
    explicit State(tcp::socket& s) : sock(&s), timer(s.get_executor()) {}
    tcp::socket* sock;
    asio::steady_timer timer;
    bool expired = false;
  };
  std::shared_ptr<State> st_;
};

// Reads the client's handshake bytes.
class Reader {
 public:
  Reader(tcp::socket& s, const HandshakeDeadline& d) : s_(s), d_(d) {}

  // Until at least n unconsumed bytes are buffered; false when the client ended, failed or the
  // deadline passed first.
  asio::awaitable<bool> Need(size_t n) {
    if (begin_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < n) {
      if (d_.Expired()) co_return false;
      auto [ec, got] = co_await s_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), kNoThrow);
      end_ += got;
      if (ec && end_ - begin_ < n) co_return false;
    }
    co_return !d_.Expired();
  }
  [[nodiscard]] const uint8_t* Data() const { return buf_.data() + begin_; }
  void Consume(size_t n) { begin_ += n; }
  // What the client sent beyond the request.
  [[nodiscard]] asio::const_buffer Rest() const { return asio::buffer(buf_.data() + begin_, end_ - begin_); }

 private:
  tcp::socket& s_;
  const HandshakeDeadline& d_;
  // A greeting (at most 257 bytes) and a request (at most 262) fit together.
  std::array<uint8_t, 1024> buf_{};
  size_t begin_ = 0, end_ = 0;
};

asio::awaitable<bool> send(tcp::socket& s, const HandshakeDeadline& d, asio::const_buffer data) {
  if (d.Expired()) co_return false;
  auto [ec, n] = co_await asio::async_write(s, data, kNoThrow);
  co_return !ec && !d.Expired();
}

// The request's destination, or the reply to refuse it with (0: close without a reply).
struct Request {
  std::string host;
  uint16_t port = 0;
  uint8_t refuse = 0;
  bool ok = false;
};

asio::awaitable<Request> readRequest(Reader& r) {
  Request req;
  if (!co_await r.Need(4)) co_return req;
  const uint8_t* h = r.Data();
  uint8_t ver = h[0], cmd = h[1], rsv = h[2], atyp = h[3];
  if (ver != kVersion || rsv != 0) co_return req;
  r.Consume(4);
  if (cmd != kConnect) {
    req.refuse = RepCommandNotSupported;
    co_return req;
  }
  switch (atyp) {
    case 1: {
      if (!co_await r.Need(4)) co_return req;
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), r.Data(), 4);
      r.Consume(4);
      req.host = asio::ip::address_v4(b).to_string();
      break;
    }
    case 3: {
      if (!co_await r.Need(1)) co_return req;
      size_t len = r.Data()[0];
      r.Consume(1);
      if (len == 0 || !co_await r.Need(len)) co_return req;
      req.host.assign(reinterpret_cast<const char*>(r.Data()), len);
      r.Consume(len);
      break;
    }
    case 4: {
      if (!co_await r.Need(16)) co_return req;
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), r.Data(), 16);
      r.Consume(16);
      asio::ip::address_v6 ip(b);
      req.host = nics::Unmap(asio::ip::address(ip)).to_string();
      break;
    }
    default:
      req.refuse = RepAddressTypeNotSupported;
      co_return req;
  }
  if (!co_await r.Need(2)) co_return req;
  req.port = static_cast<uint16_t>(r.Data()[0] << 8 | r.Data()[1]);
  r.Consume(2);
  req.ok = true;
  co_return req;
}

asio::awaitable<void> exchange(Balancer& b, tcp::socket& client, SocksOptions opts) {
  std::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  // Non-blocking from the start: the relay's kernel copy needs it, and Asio then has nothing to
  // switch before its first operation.
  client.native_non_blocking(true, ignored);
  HandshakeDeadline deadline(client, opts.handshakeTimeout);
  Reader r(client, deadline);

  if (!co_await r.Need(2)) co_return;
  uint8_t ver = r.Data()[0], nmethods = r.Data()[1];
  if (ver != kVersion || nmethods == 0) co_return;
  r.Consume(2);
  if (!co_await r.Need(nmethods)) co_return;
  bool noAuth = std::memchr(r.Data(), kNoAuth, nmethods) != nullptr;
  r.Consume(nmethods);
  const std::array<uint8_t, 2> choice{kVersion, noAuth ? kNoAuth : kNoAcceptable};
  if (!co_await send(client, deadline, asio::buffer(choice)) || !noAuth) co_return;

  Request req = co_await readRequest(r);
  if (!req.ok) {
    if (req.refuse != 0) co_await send(client, deadline, asio::buffer(reply(req.refuse)));
    co_return;
  }

  std::stop_source ctx;
  DialResult<RawConn> out = co_await b.DialTCP(ctx.get_token(), std::move(req.host), req.port);
  if (!out) {
    co_await send(client, deadline, asio::buffer(reply(out.error().rep)));
    ctx.request_stop();
    co_return;
  }
  deadline.Clear();
  asio::const_buffer early = r.Rest();
  bool ok = co_await send(client, deadline, asio::buffer(reply(RepSucceeded)));
  if (ok && early.size() > 0) {
    // The client did not wait for the reply: its first bytes go out before the relay starts.
    auto [ec, n] = co_await asio::async_write(out->sock, early, kNoThrow);
    out->slot->bytesOut[out->fam].fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
    ok = !ec;
  }
  if (!ok) {
    Scheduler::ReleaseFor(*out->slot, out->fam);
  } else {
    co_await Relay(client, out->sock, out->slot, out->fam, b.S);
  }
  ctx.request_stop();
}

// Accept failures that pass: a client that reset before it was accepted, and a brief shortage of
// descriptors or memory, which ends when relays finish.
bool transient(const std::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == std::errc::too_many_files_open_in_system;
}

}  // namespace

asio::awaitable<void> handleSocks5(Balancer& b, tcp::socket client, SocksOptions opts) {
  try {
    co_await exchange(b, client, opts);
  } catch (const std::exception& e) {
    // Only a failed allocation can get here; the client is dropped, the proxy goes on.
    log::Printf("socks5: {}\n", e.what());
  }
  std::error_code ignored;
  client.close(ignored);
}

asio::awaitable<Error> ServeSocks5(tcp::acceptor& ln, Balancer& b, SocksOptions opts) {
  DeferAccept(ln);
  asio::steady_timer pause(ln.get_executor());
  Duration backoff{};
  for (;;) {
    auto strand = asio::make_strand(ln.get_executor());
    auto [ec, client] = co_await ln.async_accept(strand, kNoThrow);
    if (ec && transient(ec) && ln.is_open()) {
      backoff = std::clamp<Duration>(backoff * 2, std::chrono::milliseconds(5), std::chrono::seconds(1));
      if (ec != asio::error::connection_aborted) {
        pause.expires_after(backoff);
        co_await pause.async_wait(kNoThrow);
      }
      continue;
    }
    if (ec) co_return MakeError("accept: " + errorText(ec), osCode(ec));
    backoff = Duration{};
    asio::co_spawn(strand, handleSocks5(b, std::move(client), opts), asio::detached);
  }
}

}  // namespace lc::engine
