#include "engine/relay.h"

#include "engine/coro.h"

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace lc::engine {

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

// The first bytes of an uncapped direction go through a small buffer of this coroutine's own: short
// exchanges (requests, answers, handshakes) then cost one read and one write each, with no pipe and
// no pool buffer. A read that fills the buffer shows a bulk transfer, which the caller takes over.
asio::awaitable<std::optional<PumpEnd>> startCopy(tcp::socket& dst, tcp::socket& src, std::atomic<int64_t>& counter,
                                                  FlowActivity& activity) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await src.async_read_some(asio::buffer(buf), kNoThrow);
    if (n > 0) {
      activity.bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
      counter.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
      auto [wec, written] = co_await asio::async_write(dst, asio::buffer(buf.data(), n), kNoThrow);
      if (wec) {
        shutdownBoth(dst);
        shutdownBoth(src);
        co_return PumpEnd::WriteError;
      }
    }
    if (ec == asio::error::eof) {
      std::error_code ignored;
      dst.shutdown(tcp::socket::shutdown_send, ignored);
      co_return PumpEnd::Eof;
    }
    if (ec) {
      shutdownBoth(dst);
      shutdownBoth(src);
      co_return PumpEnd::ReadError;
    }
    if (n == buf.size()) co_return std::nullopt;
  }
}

}  // namespace

asio::awaitable<PumpEnd> pump(tcp::socket& dst, tcp::socket& src, std::atomic<int64_t>& counter, const Slot& sl,
                              Direction dir, FlowActivity& activity) {
  std::shared_ptr<const LimitPair> cap = sl.limit.load();
  if (!cap || bucketOf(*cap, dir) == nullptr) {
    if (std::optional<PumpEnd> end = co_await startCopy(dst, src, counter, activity)) co_return *end;
    if (std::optional<PumpEnd> end = co_await kernelPump(dst, src, counter, activity)) co_return *end;
  }

  Borrowed b{RelayBuffers(), RelayBuffers().Get()};
  auto write = [&](asio::const_buffer piece) -> asio::awaitable<std::pair<size_t, Error>> {
    auto [ec, n] = co_await asio::async_write(dst, piece, kNoThrow);
    co_return std::pair(n, ec ? MakeError(ec.message()) : Error{});
  };
  for (;;) {
    auto [ec, n] = co_await src.async_read_some(asio::buffer(b.buf.get(), RelayBufferSize), kNoThrow);
    if (n > 0) {
      activity.bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
      counter.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
      auto [written, werr] = co_await writePaced(sl, write, asio::const_buffer(b.buf.get(), n), dir);
      if (werr) {
        shutdownBoth(dst);
        shutdownBoth(src);
        co_return PumpEnd::WriteError;
      }
    }
    if (!ec) continue;
    if (ec == asio::error::eof) {
      std::error_code ignored;
      dst.shutdown(tcp::socket::shutdown_send, ignored);
      co_return PumpEnd::Eof;
    }
    shutdownBoth(dst);
    shutdownBoth(src);
    co_return PumpEnd::ReadError;
  }
}

asio::awaitable<void> Relay(tcp::socket& client, tcp::socket& out, SlotPtr sl, Family fam, Scheduler& s) {
  FlowPtr activity = s.track(*sl, fam);
  std::atomic<bool> released{false};
  auto release = [&] {
    if (released.exchange(true, std::memory_order_acq_rel)) return;
    s.untrack(*sl, fam, activity);
    Scheduler::ReleaseFor(*sl, fam);
  };
  auto upload = [&]() -> asio::awaitable<void> {
    co_await pump(out, client, sl->bytesOut[fam], *sl, Direction::Out, *activity);
    release();
  };
  auto download = [&]() -> asio::awaitable<void> {
    co_await pump(client, out, sl->bytesIn[fam], *sl, Direction::In, *activity);
    release();
  };
  // The upload runs beside this coroutine, on the same strand; its end cancels the wait below.
  asio::steady_timer uploaded(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  bool uploadEnded = false;
  asio::co_spawn(co_await asio::this_coro::executor, upload(), [&](std::exception_ptr) {
    uploadEnded = true;
    uploaded.cancel();
  });
  co_await download();
  if (!uploadEnded) co_await uploaded.async_wait(kNoThrow);
  std::error_code ignored;
  client.close(ignored);
  out.close(ignored);
}

}  // namespace lc::engine
