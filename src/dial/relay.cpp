#include "dial/relay.h"

#include <array>

#include <functional>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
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
  bool aborted = false;       // both connections are to be reset
  asio::steady_timer linger;  // the time left to the other direction once one has ended
  Duration lingerFor = Duration::max();
};

// A connection whose close resets it (linger 0) rather than ending it in order.
void resetOnClose(tcp::socket& s) {
  std::error_code ignored;
  s.set_option(tcp::socket::linger(true, 0), ignored);
}

// The relay is cut (one side ended with a reset or an error, the other direction's time is up,
// routing stops): both connections are reset when the relay closes them, so that neither peer
// mistakes the cut for the end of a complete transfer. Every pending operation and cap wait ends
// at once; each direction then ends without passing anything on.
void abortFlow(Flow& fl) {
  if (fl.aborted) return;
  fl.aborted = true;
  resetOnClose(fl.client);
  resetOnClose(fl.out->socket());
  fl.out->CancelWaits();
  std::error_code ignored;
  fl.client.cancel(ignored);
  fl.out->socket().cancel(ignored);
}

// Passes on how a direction ended: the end of its stream as a half-close of dst (the other
// direction goes on), anything else as the end of the whole relay with both connections reset.
PumpEnd settle(Flow& fl, tcp::socket& dst, PumpEnd end) {
  if (end == PumpEnd::Eof) {
    if (!fl.aborted) {
      std::error_code ignored;
      dst.shutdown(tcp::socket::shutdown_send, ignored);
    }
  } else {
    abortFlow(fl);
  }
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
      if (!tap(n)) co_return PumpEnd::ReadError;
      if (co_await writeAll(dst, asio::buffer(buf.data(), n))) co_return PumpEnd::WriteError;
    }
    if (ec == asio::error::eof) co_return PumpEnd::Eof;
    if (ec) co_return PumpEnd::ReadError;
    if (n == buf.size()) co_return std::nullopt;
  }
}

// The client's bytes to the outbound connection.
asio::awaitable<PumpEnd> upload(Flow& fl) {
  tcp::socket& dst = fl.out->socket();
  if (!fl.out->paced(Direction::Out)) {
    Tap tap{*fl.out, Direction::Out};
    if (std::optional<PumpEnd> end = co_await startCopy(dst, fl.client, tap)) co_return settle(fl, dst, *end);
    if (std::optional<PumpEnd> end = co_await kernelPump(dst, fl.client, tap)) co_return settle(fl, dst, *end);
  }
  Borrowed b{RelayBuffers(), RelayBuffers().Get()};
  for (;;) {
    auto [ec, n] = co_await fl.client.async_read_some(asio::buffer(b.buf.get(), RelayBufferSize), kNoThrow);
    if (n > 0) {
      auto [written, wec] = co_await fl.out->Write(asio::const_buffer(b.buf.get(), n));
      if (wec) co_return settle(fl, dst, PumpEnd::WriteError);
    }
    if (!ec) continue;
    co_return settle(fl, dst, ec == asio::error::eof ? PumpEnd::Eof : PumpEnd::ReadError);
  }
}

// The outbound connection's bytes to the client.
asio::awaitable<PumpEnd> download(Flow& fl) {
  tcp::socket& src = fl.out->socket();
  if (!fl.out->paced(Direction::In)) {
    Tap tap{*fl.out, Direction::In};
    if (std::optional<PumpEnd> end = co_await startCopy(fl.client, src, tap)) co_return settle(fl, fl.client, *end);
    if (std::optional<PumpEnd> end = co_await kernelPump(fl.client, src, tap)) co_return settle(fl, fl.client, *end);
  }
  Borrowed b{RelayBuffers(), RelayBuffers().Get()};
  for (;;) {
    auto [n, ec] = co_await fl.out->Read(asio::buffer(b.buf.get(), RelayBufferSize));
    if (n > 0) {
      auto [wec, written] = co_await asio::async_write(fl.client, asio::const_buffer(b.buf.get(), n), kNoThrow);
      if (wec) co_return settle(fl, fl.client, PumpEnd::WriteError);
    }
    if (!ec) continue;
    co_return settle(fl, fl.client, ec == asio::error::eof ? PumpEnd::Eof : PumpEnd::ReadError);
  }
}

// Each half gives the slot back as soon as it ends (the first of the two releases it). The half
// has already passed its end on (a half-close, or both connections reset).
asio::awaitable<void> runUpload(Flow& fl) {
  co_await upload(fl);
  fl.out->Release();
}

// One direction has ended: the other gets at most the linger time more, and is then cut (both
// connections reset). The timer's handler holds the flow; it is cancelled when the relay ends.
void startLinger(const std::shared_ptr<Flow>& fl) {
  if (fl->lingerFor == Duration::max()) return;
  fl->linger.expires_after(fl->lingerFor);
  fl->linger.async_wait([fl](std::error_code ec) {
    if (!ec) abortFlow(*fl);
  });
}

}  // namespace

asio::awaitable<void> Relay(tcp::socket client, SlotConnPtr out, RelayOptions opts) {
  auto fl = std::make_shared<Flow>(std::move(client), std::move(out));
  fl->lingerFor = opts.halfCloseLinger;
  // A stop cuts the relay, on the flow's own executor.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (opts.stop.stop_possible()) {
    std::function<void()> stopper = [fl] { asio::post(fl->client.get_executor(), [fl] { abortFlow(*fl); }); };
    onStop.emplace(opts.stop, std::move(stopper));
  }
  // Should this half end by an exception, the other is ended too rather than left running.
  struct EndBoth {
    Flow& fl;
    bool done = false;
    ~EndBoth() {
      if (!done) abortFlow(fl);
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
