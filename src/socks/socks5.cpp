// The SOCKS5 server: reads the greeting and the request (socks/protocol.h) under the handshake
// deadline, dials, answers and relays.
//
// Anything malformed closes the connection without a reply, except an unsupported command (07),
// address type (08) or a host name that cannot be one (04). The client's bytes are read in as large
// pieces as arrive, so a greeting and request sent together cost one read; whatever follows the
// request is passed on to the outbound connection before the relay starts. While the dial runs the
// client is watched: when it closes or resets, the dial is cancelled and its sockets go at once.

#include "socks/socks5.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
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
#include "dial/relay.h"
#include "net/coro.h"
#include "net/deadline.h"
#include "net/dial_error.h"
#include "net/sockopt.h"
#include "socks/protocol.h"

namespace lc::socks {

namespace {

using net::kNoThrow;

// Reads the client's handshake bytes until the deadline.
class Reader {
 public:
  Reader(tcp::socket& s, const net::Deadline& d) : s_(s), d_(d) {}

  // Until at least n unconsumed bytes are buffered; false when the client ended, failed or the
  // deadline passed first.
  asio::awaitable<bool> Need(size_t n) {
    if (begin_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < n) {
      if (d_.Passed()) co_return false;
      auto [ec, got] = co_await s_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), kNoThrow);
      end_ += got;
      if (ec && end_ - begin_ < n) co_return false;
    }
    co_return !d_.Passed();
  }
  [[nodiscard]] std::span<const uint8_t> Data() const { return {buf_.data() + begin_, end_ - begin_}; }
  void Consume(size_t n) { begin_ += n; }

 private:
  tcp::socket& s_;
  const net::Deadline& d_;
  // A greeting (at most 257 bytes) and a request (at most 262) fit together.
  std::array<uint8_t, 1024> buf_{};
  size_t begin_ = 0, end_ = 0;
};

// Reads one message, asking parse again after every read until it is complete.
template <class Parsed, class ParseFn>
asio::awaitable<Parsed> readMessage(Reader& r, ParseFn parse) {
  for (;;) {
    Parsed p = parse(r.Data());
    if (p.status != Parse::NeedMore) co_return p;
    if (!co_await r.Need(p.need)) {
      p.status = Parse::Malformed;
      co_return p;
    }
  }
}

// Writes a short message. A socket with room takes it at once, as it nearly always does; whatever
// is left waits under d, or without one under a deadline of its own of timeout, so that the common
// case needs no timer.
asio::awaitable<bool> send(tcp::socket& s, asio::const_buffer data, const net::Deadline* d, Duration timeout) {
  if (d != nullptr && d->Passed()) co_return false;
  if (s.non_blocking()) {
    std::error_code ec;
    size_t n = s.write_some(data, ec);
    if (n == data.size()) co_return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    data += n;
  }
  std::optional<net::Deadline> own;
  if (d == nullptr) d = &own.emplace(s, timeout);
  auto [wec, written] = co_await asio::async_write(s, data, kNoThrow);
  co_return !wec && !d->Passed();
}

// Watches a client while its dial runs: a client that closes or resets stops the dial. A client
// that sends data meanwhile is plainly still there, and is watched no further. The record outlives
// the handshake's frame until the last wait on it has ended.
class ClientWatch {
 public:
  explicit ClientWatch(tcp::socket& client) : st_(std::make_shared<State>()) {
    st_->client = &client;
    wait(st_);
  }
  ~ClientWatch() { Done(); }
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  [[nodiscard]] std::stop_token Token() const { return st_->stop.get_token(); }
  // The dial has ended: no more watching.
  void Done() {
    if (st_->client == nullptr) return;
    std::error_code ignored;
    st_->client->cancel(ignored);
    st_->client = nullptr;
  }

 private:
  struct State {
    tcp::socket* client = nullptr;  // null once the dial has ended
    std::stop_source stop;
  };
  static void wait(std::shared_ptr<State> st) {
    st->client->async_wait(tcp::socket::wait_read, [st](std::error_code ec) {
      if (st->client == nullptr) return;
      if (ec) {
        st->stop.request_stop();
        return;
      }
      uint8_t byte;
      std::error_code rec;
      size_t n = st->client->receive(asio::buffer(&byte, 1), tcp::socket::message_peek, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) {
        wait(st);
      } else if (rec || n == 0) {
        st->stop.request_stop();  // reset, or closed
      }
    });
  }
  std::shared_ptr<State> st_;
};

// noDelaySet: the client inherited no-delay from the listener.
asio::awaitable<void> exchange(dial::Balancer& b, tcp::socket& client, Duration timeout, bool noDelaySet) {
  std::error_code ignored;
  if (!noDelaySet) client.set_option(tcp::no_delay(true), ignored);
  // Non-blocking from the start, in one system call: the relay's kernel copy, the watch's peek and
  // the direct writes need it, and Asio then has nothing to switch before its first operation.
  client.non_blocking(true, ignored);
  net::Deadline deadline(client, timeout);
  Reader r(client, deadline);

  Greeting g = co_await readMessage<Greeting>(r, ParseGreeting);
  if (g.status != Parse::Done) co_return;
  r.Consume(g.size);
  const std::array<uint8_t, 2> choice{5, g.noAuth ? uint8_t{0x00} : uint8_t{0xFF}};
  if (!co_await send(client, asio::buffer(choice), &deadline, timeout) || !g.noAuth) co_return;

  Request req = co_await readMessage<Request>(r, ParseRequest);
  if (req.status == Parse::Refuse) co_await send(client, asio::buffer(Reply(req.refuse)), &deadline, timeout);
  if (req.status != Parse::Done) co_return;
  r.Consume(req.size);

  // The dial has deadlines of its own; the handshake's stops here and starts afresh for the reply.
  deadline.Disarm();
  net::DialResult<dial::SlotConnPtr> out;
  {
    ClientWatch watch(client);
    out = co_await b.DialBalanced(watch.Token(), std::move(req.host), req.port);
  }
  // The reply has a deadline of its own, started afresh.
  if (!out) {
    co_await send(client, asio::buffer(Reply(out.error().rep)), nullptr, timeout);
    co_return;
  }
  bool ok = co_await send(client, asio::buffer(Reply(RepSucceeded)), nullptr, timeout);
  std::span<const uint8_t> early = r.Data();
  if (ok && !early.empty()) {
    // The client did not wait for the reply: its first bytes go out before the relay starts.
    auto [n, ec] = co_await (*out)->Write(asio::buffer(early.data(), early.size()));
    ok = !ec;
  }
  if (!ok) co_return;  // the connection's wrapper gives its slot back
  co_await dial::Relay(std::move(client), std::move(*out));
}

// Accept failures that pass: a client that reset before it was accepted, and a brief shortage of
// descriptors or memory, which ends when relays finish.
bool transient(const std::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == std::errc::too_many_files_open_in_system;
}

asio::awaitable<void> serve(dial::Balancer& b, tcp::socket client, Duration timeout, bool noDelaySet) {
  try {
    co_await exchange(b, client, timeout, noDelaySet);
  } catch (const std::exception& e) {
    // Only a failed allocation can get here; the client is dropped, the proxy goes on.
    log::Printf("socks5: {}\n", e.what());
  }
  std::error_code ignored;
  client.close(ignored);
}

}  // namespace

asio::awaitable<void> handleSocks5(dial::Balancer& b, tcp::socket client, SocksOptions opts) {
  co_await serve(b, std::move(client), opts.handshakeTimeout, false);
}

asio::awaitable<Error> ServeSocks5(tcp::acceptor& ln, dial::Balancer& b, SocksOptions opts) {
  net::DeferAccept(ln);
  const bool noDelaySet = net::NoDelayForAccepted(ln);
  asio::steady_timer pause(ln.get_executor());
  Duration backoff{};
  for (;;) {
    asio::any_io_executor where = opts.place ? opts.place() : asio::make_strand(ln.get_executor());
    auto [ec, client] = co_await ln.async_accept(where, kNoThrow);
    if (ec && transient(ec) && ln.is_open()) {
      // Idle descriptors kept for later relays are better spent on accepting.
      if (ec != asio::error::connection_aborted) dial::ReleaseIdlePipes();
      net::NoteDescriptorShortage(ec);
      backoff = std::clamp<Duration>(backoff * 2, std::chrono::milliseconds(5), std::chrono::seconds(1));
      if (ec != asio::error::connection_aborted) {
        pause.expires_after(backoff);
        co_await pause.async_wait(kNoThrow);
      }
      continue;
    }
    if (ec) co_return MakeError("accept: " + net::errorText(ec), net::osCode(ec));
    backoff = Duration{};
    asio::co_spawn(where, serve(b, std::move(client), opts.handshakeTimeout, noDelaySet), asio::detached);
  }
}

}  // namespace lc::socks
