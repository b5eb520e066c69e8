#pragma once
// The SOCKS5 relay: copies bytes both ways between a client connection and its outbound
// connection, counting them on the slot, until both directions have ended.
//
// Each direction (pump) copies until its source ends. End of stream is passed on as a half-close,
// so the other direction keeps going; any other error shuts both connections down, which ends the
// other direction too. The slot is given back as soon as either direction has ended.
//
// The portable copy reads into one 128 KiB buffer from a shared pool and writes it out, one read
// and usually one write per chunk. When the slot has no speed cap for the direction, the first bytes
// go through a small buffer of the pump's own instead, so that short exchanges need neither a pool
// buffer nor a pipe; once a read fills it, and the OS can move bytes between sockets inside the
// kernel (Linux: splice through a pipe), that path takes over. Every path counts the same bytes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "engine/rate_limit.h"
#include "engine/scheduler.h"

namespace lc::engine {

using asio::ip::tcp;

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
  Eof,         // the source finished; the destination was half-closed for writing
  ReadError,   // reading failed; both connections were shut down
  WriteError,  // writing failed; both connections were shut down
};

// Copies src to dst until src ends, adding every count to counter (the slot's bytesIn or bytesOut
// of the family) and to the activity, and pacing the writes by the slot's bucket of the direction
// (In: from the outbound connection to the client).
asio::awaitable<PumpEnd> pump(tcp::socket& dst, tcp::socket& src, std::atomic<int64_t>& counter, const Slot& sl,
                              Direction dir, FlowActivity& activity);

// Tracks the connection on the slot, runs both directions and gives the slot back (and ends the
// tracking) when the first of them ends; closes both connections when both have ended. Both
// sockets must belong to the calling coroutine's strand.
asio::awaitable<void> Relay(tcp::socket& client, tcp::socket& out, SlotPtr sl, Family fam, Scheduler& s);

// ---- OS part

// Copies src to dst inside the kernel when this OS can (Linux: splice through a pipe), from a
// moment when src may already hold data. Returns nothing, having done nothing, when it cannot;
// otherwise how the direction ended.
asio::awaitable<std::optional<PumpEnd>> kernelPump(tcp::socket& dst, tcp::socket& src, std::atomic<int64_t>& counter,
                                                   FlowActivity& activity);

// Shuts a connection down both ways and cancels its pending operations; it is closed later by its
// owner, so its descriptor cannot be reused while the other direction still refers to it.
void shutdownBoth(tcp::socket& s);

}  // namespace lc::engine
