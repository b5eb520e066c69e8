// Linux: splice(2) moves a connection's bytes to the other connection through a pipe, without
// copying them into this process. Both sockets are non-blocking; when a splice has nothing to do
// the pump waits for the socket's readiness on the io_context and tries again. Every byte taken from
// the source is counted before it is passed on, as the portable copy does.

#include "dial/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <vector>

#include <asio/use_awaitable.hpp>

#include "base/unique_fd.h"
#include "net/coro.h"

namespace lc::dial {

using net::kNoThrow;

namespace {

// The most one splice takes from a socket: what the pipe holds.
constexpr int kPipeSize = 1 << 18;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// A pipe's two ends.
struct Pipe {
  UniqueFd r, w;
  size_t capacity = 0;
};
using PipePtr = std::unique_ptr<Pipe>;

// Empty pipes kept for the next relays: creating one costs two descriptors and three system calls,
// which short connections would otherwise pay twice each.
class PipePool {
 public:
  PipePtr Get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        PipePtr p = std::move(free_.back());
        free_.pop_back();
        return p;
      }
    }
    int fds[2];
    // Out of descriptors: the copy goes through a buffer instead.
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    auto p = std::make_unique<Pipe>();
    p->r.reset(fds[0]);
    p->w.reset(fds[1]);
    // A larger pipe means fewer splices per megabyte; the default (64 KiB) stays when the system's
    // limits refuse more.
    int size = ::fcntl(p->w.get(), F_SETPIPE_SZ, kPipeSize);
    if (size < 0) size = ::fcntl(p->w.get(), F_GETPIPE_SZ);
    p->capacity = size > 0 ? static_cast<size_t>(size) : 65536;
    return p;
  }
  // Only empty pipes come back.
  void Put(PipePtr p) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(p));
  }
  // Closes every idle pipe.
  void Clear() {
    std::vector<PipePtr> idle;
    std::lock_guard lock(mu_);
    idle.swap(free_);
  }

 private:
  static constexpr size_t kKeep = 64;
  std::mutex mu_;              // guards free_
  std::vector<PipePtr> free_;  // empty pipes
};

PipePool& pipes() {
  static PipePool pool;
  return pool;
}

}  // namespace

void ReleaseIdlePipes() { pipes().Clear(); }

asio::awaitable<std::optional<PumpEnd>> kernelPump(tcp::socket& dst, tcp::socket& src, const Tap& tap) {
  // splice has no MSG_NOSIGNAL: writing into a connection the peer has reset raises SIGPIPE, which
  // would end the process. The error (EPIPE) is what the pump wants.
  static const bool sigpipeIgnored = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipeIgnored;
  PipePtr pipe = pipes().Get();
  if (!pipe) co_return std::nullopt;
  // The dialer and the server put their sockets into non-blocking mode when they made them; this
  // is for any other caller.
  std::error_code ec;
  auto nonBlocking = [](const tcp::socket& s) { return s.non_blocking() || s.native_non_blocking(); };
  if (!nonBlocking(src)) src.native_non_blocking(true, ec);
  if (!ec && !nonBlocking(dst)) dst.native_non_blocking(true, ec);
  if (ec) {
    pipes().Put(std::move(pipe));
    co_return std::nullopt;
  }

  size_t inPipe = 0;  // bytes taken from src and not yet passed to dst
  // Whether src may hold more right now: at first yes (the caller hands over a bulk transfer), and
  // after a splice that filled the pipe. A splice that took less has emptied the socket; then
  // waiting first saves a splice that would only say "try again". (Asio re-arms the descriptor
  // when a wait starts, so a wait never misses data that is already there.)
  bool mayHaveMore = true;
  PumpEnd end;
  for (;;) {
    if (!mayHaveMore) {
      auto [rec] = co_await src.async_wait(tcp::socket::wait_read, kNoThrow);
      if (rec) {
        end = PumpEnd::ReadError;
        break;
      }
    }
    // Descriptors are read afresh after every wait: a socket closed by its owner reads as -1,
    // never as a descriptor number that something else may have reused.
    ssize_t n = ::splice(src.native_handle(), nullptr, pipe->w.get(), nullptr, pipe->capacity, kSpliceFlags);
    if (n > 0) {
      if (!tap(static_cast<size_t>(n))) {
        inPipe = static_cast<size_t>(n);  // dropped with the pipe: the program may move no more
        end = PumpEnd::ReadError;
        break;
      }
      mayHaveMore = static_cast<size_t>(n) == pipe->capacity;
      inPipe = static_cast<size_t>(n);
      bool writeFailed = false;
      while (inPipe > 0) {
        ssize_t m = ::splice(pipe->r.get(), nullptr, dst.native_handle(), nullptr, inPipe, kSpliceFlags);
        if (m > 0) {
          inPipe -= static_cast<size_t>(m);
        } else if (m < 0 && errno == EAGAIN) {
          auto [wec] = co_await dst.async_wait(tcp::socket::wait_write, kNoThrow);
          if (wec) {
            writeFailed = true;
            break;
          }
        } else if (m < 0 && errno == EINTR) {
          continue;
        } else {
          writeFailed = true;
          break;
        }
      }
      if (writeFailed) {
        end = PumpEnd::WriteError;
        break;
      }
      continue;
    }
    if (n == 0) {
      end = PumpEnd::Eof;
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      mayHaveMore = false;
      continue;
    }
    end = PumpEnd::ReadError;
    break;
  }
  if (inPipe == 0) pipes().Put(std::move(pipe));
  co_return end;
}

}  // namespace lc::dial
