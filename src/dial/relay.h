#pragma once
// The relay: copies bytes both ways between a captured connection (a SOCKS5 client, a flow of the
// virtual adapter) and its outbound connection until both directions have ended. Every byte is
// counted on the outbound connection (slot, activity and the program's meter) through the same
// path its Read and Write use.
//
// Each direction (pump) copies until its source ends. End of stream is passed on as a half-close,
// so the other direction keeps going. A reset or any other error on either side cuts the relay:
// both connections are reset (closed with linger 0), so that an aborted transfer never looks
// complete to the peer that is left. A relay cut from outside (the other direction's time after a
// half-close is up, or routing stops) resets both the same way. The slot is given back as soon as
// either direction has ended.
//
// A paced direction (the adapter's cap or the program's limiters apply) goes through the outbound
// connection's Read or Write, with one 128 KiB buffer from a shared pool. An unpaced direction
// moves its first bytes through a small buffer of the pump's own, so that short exchanges need
// neither a pool buffer nor a pipe; once a read fills it, and the OS can move bytes between sockets
// inside the kernel (Linux: splice through a pipe), that path takes over. Every path counts the
// same bytes.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/clock.h"
#include "dial/conn.h"

namespace lc::dial {

// The size of one relay buffer.
inline constexpr size_t RelayBufferSize = 131072;

// A pool of relay buffers shared by every relay. Thread-safe. Idle buffers beyond a small number
// are freed, so a burst of relays does not keep its memory.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<std::byte[]>;
  explicit BufferPool(size_t keepIdle = 32) : keep_(keepIdle) {}
  [[nodiscard]] Buffer Get();
  void Put(Buffer b);

 private:
  const size_t keep_;
  std::mutex mu_;             // guards free_
  std::vector<Buffer> free_;  // idle buffers
};

// The process-wide pool of relay buffers.
[[nodiscard]] BufferPool& RelayBuffers();

// How one direction ended.
enum class PumpEnd {
  Eof,         // the source finished
  ReadError,   // reading failed (a reset, an error, or the program reached its data cap)
  WriteError,  // writing failed
};

// Where an unpaced copy reports the bytes it moved: counted on the outbound connection for the
// direction (In: read from it, Out: written to it).
struct Tap {
  slotConn& conn;
  shaping::Direction dir;
  // Counts n bytes; false when the program has reached its data cap and the copy must stop.
  bool operator()(size_t n) const {
    conn.count(dir, n);
    return !conn.denied();
  }
};

// Runs both directions between client and out and closes both when both have ended. Both sockets
// must belong to the calling coroutine's strand. The two halves share ownership of the
// connections, so neither outlives what it uses, however the other ends.
//
// With options, a relay is also cut when stop is requested, and once one direction has ended the
// other gets at most halfCloseLinger more; either way both connections are reset.
struct RelayOptions {
  Duration halfCloseLinger = Duration::max();
  std::stop_token stop{};
};
asio::awaitable<void> Relay(tcp::socket client, SlotConnPtr out, RelayOptions opts = {});

// ---- OS part

// Copies src to dst inside the kernel when this OS can (Linux: splice through a pipe), from a
// moment when src may already hold data, reporting every count to tap. Returns nothing, having
// done nothing, when it cannot; otherwise how the direction ended, leaving both sockets as they are
// (the caller passes the end on).
asio::awaitable<std::optional<PumpEnd>> kernelPump(tcp::socket& dst, tcp::socket& src, const Tap& tap);

// Frees the descriptors the kernel copy keeps for later relays (idle pipes); called when the
// process runs short of descriptors.
void ReleaseIdlePipes();

}  // namespace lc::dial
