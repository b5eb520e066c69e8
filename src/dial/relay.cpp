#include "dial/relay.h"

#include <array>

#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/coro.h"

namespace lc::dial {

using net::kNoThrow;
using shaping::Direction;

namespace {

// Gives a buffer back to its pool on every way out.
struct Borrowed {
  BufferPool& pool;
  BufferPool::Buffer buf;
  ~Borrowed() { pool.Put(std::move(buf)); }
};

}  // namespace

BufferPool::Buffer BufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      Buffer b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  // Not zeroed: every byte is written by a read before it is used.
  return Buffer(new std::byte[RelayBufferSize]);
}

void BufferPool::Put(Buffer b) {
  if (!b) return;
  std::lock_guard lock(mu_);
  if (free_.size() < keep_) free_.push_back(std::move(b));
}

BufferPool& RelayBuffers() {
  static BufferPool pool;
  return pool;
}

void shutdownBoth(tcp::socket& s) {
  std::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.cancel(ignored);
}

namespace {

// What both halves of a relay share; each holds it, so neither outlives the connections.
struct Flow {
  Flow(tcp::socket c, SlotConnPtr o)
      : client(std::move(c)),
        out(std::move(o)),
        uploaded(client.get_executor(), asio::steady_timer::time_point::max()),
        linger(client.get_executor()) {}
  tcp::socket client;
  SlotConnPtr out;
  asio::steady_timer uploaded;  // cancelled when the upload half has ended
  bool uploadEnded = false;
  bool downloadEnded = false;
  asio::steady_timer linger;  // the time left to the other direction once one has ended
  Duration lingerFor = Duration::max();
};

PumpEnd failBoth(tcp::socket& a, tcp::socket& b, PumpEnd end) {
  shutdownBoth(a);
  shutdownBoth(b);
  return end;
}

// A direction failed: both connections go down, and a direction waiting for a cap stops waiting.
PumpEnd failFlow(Flow& fl, PumpEnd end) {
  fl.out->CancelWaits();
  return failBoth(fl.client, fl.out->socket(), end);
}

// How an unpaced copy ended; a failure also ends the other direction's waits.
PumpEnd settle(Flow& fl, PumpEnd end) {
  if (end != PumpEnd::Eof) fl.out->CancelWaits();
  return end;
}

// Writes all of data: directly while a non-blocking socket has room, as it nearly always has for
// the short pieces of a starting relay, and by waiting only for the rest.
asio::awaitable<std::error_code> writeAll(tcp::socket& dst, asio::const_buffer data) {
  if (dst.non_blocking()) {
    std::error_code ec;
    size_t n = dst.write_some(data, ec);
    if (n == data.size()) co_return std::error_code{};
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    data += n;
  }
  auto [wec, written] = co_await asio::async_write(dst, data, kNoThrow);
  co_return wec;
}

// The first bytes of an unpaced direction go through a small buffer of this coroutine's own: short
// exchanges (requests, answers, handshakes) then cost one read and one write each, with no pipe and
// no pool buffer. A read that fills the buffer shows a bulk transfer, which the caller takes over.
asio::awaitable<std::optional<PumpEnd>> startCopy(tcp::socket& dst, tcp::socket& src, const Tap& tap) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await src.async_read_some(asio::buffer(buf), kNoThrow);
    if (n > 0) {
      if (!tap(n)) co_return failBoth(dst, src, PumpEnd::ReadError);
      if (co_await writeAll(dst, asio::buffer(buf.data(), n))) co_return failBoth(dst, src, PumpEnd::WriteError);
    }
    if (ec == asio::error::eof) {
      std::error_code ignored;
      dst.shutdown(tcp::socket::shutdown_send, ignored);
      co_return PumpEnd::Eof;
    }
    if (ec) co_return failBoth(dst, src, PumpEnd::ReadError);
    if (n == buf.size()) co_return std::nullopt;
  }
}

// The client's bytes to the outbound connection.
asio::awaitable<PumpEnd> upload(Flow& fl) {
  tcp::socket& dst = fl.out->socket();
  if (!fl.out->paced(Direction::Out)) {
    Tap tap{*fl.out, Direction::Out};
    if (std::optional<PumpEnd> end = co_await startCopy(dst, fl.client, tap)) co_return settle(fl, *end);
    if (std::optional<PumpEnd> end = co_await kernelPump(dst, fl.client, tap)) co_return settle(fl, *end);
  }
  Borrowed b{RelayBuffers(), RelayBuffers().Get()};
  for (;;) {
    auto [ec, n] = co_await fl.client.async_read_some(asio::buffer(b.buf.get(), RelayBufferSize), kNoThrow);
    if (n > 0) {
      auto [written, wec] = co_await fl.out->Write(asio::const_buffer(b.buf.get(), n));
      if (wec) co_return failFlow(fl, PumpEnd::WriteError);
    }
    if (!ec) continue;
    if (ec == asio::error::eof) {
      std::error_code ignored;
      dst.shutdown(tcp::socket::shutdown_send, ignored);
      co_return PumpEnd::Eof;
    }
    co_return failFlow(fl, PumpEnd::ReadError);
  }
}

// The outbound connection's bytes to the client.
asio::awaitable<PumpEnd> download(Flow& fl) {
  tcp::socket& src = fl.out->socket();
  if (!fl.out->paced(Direction::In)) {
    Tap tap{*fl.out, Direction::In};
    if (std::optional<PumpEnd> end = co_await startCopy(fl.client, src, tap)) co_return settle(fl, *end);
    if (std::optional<PumpEnd> end = co_await kernelPump(fl.client, src, tap)) co_return settle(fl, *end);
  }
  Borrowed b{RelayBuffers(), RelayBuffers().Get()};
  for (;;) {
    auto [n, ec] = co_await fl.out->Read(asio::buffer(b.buf.get(), RelayBufferSize));
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(fl.client, asio::const_buffer(b.buf.get(), n), kNoThrow);
      if (wec) co_return failFlow(fl, PumpEnd::WriteError);
    }
    if (!ec) continue;
    if (ec == asio::error::eof) {
      std::error_code ignored;
      fl.client.shutdown(tcp::socket::shutdown_send, ignored);
      co_return PumpEnd::Eof;
    }
    co_return failFlow(fl, PumpEnd::ReadError);
  }
}

// Each half gives the slot back as soon as it ends (the first of the two releases it). The half
// has already passed its end on (a half-close, or both connections shut down).
asio::awaitable<void> runUpload(Flow& fl) {
  co_await upload(fl);
  fl.out->Release();
}

// One direction has ended: the other gets at most the linger time more. The timer's handler holds
// the flow; it is cancelled when the relay ends.
void startLinger(const std::shared_ptr<Flow>& fl) {
  if (fl->lingerFor == Duration::max()) return;
  fl->linger.expires_after(fl->lingerFor);
  fl->linger.async_wait([fl](std::error_code ec) {
    if (!ec) failFlow(*fl, PumpEnd::ReadError);
  });
}

}  // namespace

asio::awaitable<void> Relay(tcp::socket client, SlotConnPtr out, RelayOptions opts) {
  auto fl = std::make_shared<Flow>(std::move(client), std::move(out));
  fl->lingerFor = opts.halfCloseLinger;
  // A stop ends both directions, on the flow's own executor.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (opts.stop.stop_possible()) {
    std::function<void()> stopper = [fl] {
      asio::post(fl->client.get_executor(), [fl] { failFlow(*fl, PumpEnd::ReadError); });
    };
    onStop.emplace(opts.stop, std::move(stopper));
  }
  // Should this half end by an exception, the other is ended too rather than left running.
  struct EndBoth {
    Flow& fl;
    bool done = false;
    ~EndBoth() {
      if (!done) failFlow(fl, PumpEnd::ReadError);
    }
  } guard{*fl};
  // The upload runs beside this coroutine, on the same strand; its end cancels the wait below.
  // The completion handler keeps the flow alive until the upload has ended. (The executor is read
  // in a statement of its own: GCC 12 destroys temporaries of an expression with co_await twice,
  // and the handler is one.)
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, runUpload(*fl), [fl](std::exception_ptr) {
    fl->uploadEnded = true;
    fl->uploaded.cancel();
    if (!fl->downloadEnded) startLinger(fl);
  });
  co_await download(*fl);
  fl->out->Release();
  fl->downloadEnded = true;
  guard.done = true;
  if (!fl->uploadEnded) {
    startLinger(fl);
    co_await fl->uploaded.async_wait(kNoThrow);
  }
  fl->linger.cancel();
  std::error_code ignored;
  fl->client.close(ignored);
  fl->out->Close();
}

}  // namespace lc::dial
