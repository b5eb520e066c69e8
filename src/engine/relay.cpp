#include "engine/relay.h"

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace lc::engine {

namespace {

constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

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

asio::awaitable<PumpEnd> pump(tcp::socket& dst, tcp::socket& src, std::atomic<int64_t>& counter, const Slot& sl,
                              Direction dir, FlowActivity& activity) {
  std::shared_ptr<const LimitPair> cap = sl.limit.load();
  if (!cap || bucketOf(*cap, dir) == nullptr) {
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
  using namespace asio::experimental::awaitable_operators;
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
  co_await (upload() && download());
  std::error_code ignored;
  client.close(ignored);
  out.close(ignored);
}

}  // namespace lc::engine
