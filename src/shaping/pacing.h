#pragma once
// How a metered connection counts and paces its bytes. The balancer's connection wrappers (and the
// SOCKS5 relay, for the slot level alone) call these around each read and write:
//
//   operation     before the I/O                              after the I/O
//   TCP read      refuse when denied; cut to tcpReadLimit     afterTcpRead: count; program and
//                                                             program-and-adapter receive limiters;
//                                                             the slot's receive bucket
//   TCP write     beforeTcpWrite: refuse when denied; the     count (countOut)
//                 two send limiters for the whole length;
//                 then writePaced through the send bucket
//   UDP receive   refuse when denied                          afterUdpReceive: count; the two receive
//                                                             limiters; the receive bucket only for
//                                                             datagrams above 512 bytes
//   UDP send      beforeUdpSend: refuse when denied; the      count (countOut)
//                 two send limiters; the send bucket only
//                 above 512 bytes
//
// Received bytes are paced after they are read, so a capped sender is held back by stalled reads;
// sent bytes are paced before they leave. Every call fetches the current cap and limiters, so new
// caps apply at a flow's next operation. Without a cap or a meter nothing allocates and no timer
// starts. A tracked connection's activity counter is the caller's to add to. Every wait belongs to
// the connection's FlowContext, so closing the connection ends it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "links/slot.h"
#include "shaping/meter.h"
#include "shaping/rate_limit.h"

namespace lc::shaping {

// A connection's tie to its program's meter: the meter and its record for the connection's adapter.
// Made by bindMeter, owned by the connection; it must outlive the connection's pending reads and
// writes.
class MeterBinding {
 public:
  // Finds or creates the adapter's record and attaches the flow.
  MeterBinding(AppMeterPtr meter, std::string adapter);
  // Detach, if the connection did not.
  ~MeterBinding();
  MeterBinding(const MeterBinding&) = delete;
  MeterBinding& operator=(const MeterBinding&) = delete;

  const AppMeterPtr m;        // the program's meter
  const AdBytesPtr mb;        // its record for the adapter
  const std::string adapter;  // the slot's name, as attached

  // Counts the flow out of the meter, once however many times and threads call it (the first close
  // or half-close).
  void Detach();

 private:
  std::atomic<bool> detached_{false};
};

// Attaches a connection on the adapter to the meter; null when there is no meter.
[[nodiscard]] std::unique_ptr<MeterBinding> bindMeter(AppMeterPtr meter, std::string_view adapter);

// ErrDataCap when the binding's program has reached its data cap; no error otherwise or without a
// binding. Checked before every read.
[[nodiscard]] Error checkDenied(const MeterBinding* b);

// Whether the direction is paced now: the slot's cap has a bucket for it, or the binding's program a
// limiter.
[[nodiscard]] bool paced(const Slot& sl, const MeterBinding* b, Direction d);

// How much a TCP read into a buffer of bufferSize bytes may take: the receive pacing step when the
// slot has a receive cap whose step is smaller than the buffer, else the whole buffer.
[[nodiscard]] size_t tcpReadLimit(const Slot& sl, size_t bufferSize);

// Adds n received (sent) bytes to the slot's counter of the family and, with a binding, to the
// meter's and its adapter record's counters.
void countIn(Slot& sl, Family fam, MeterBinding* b, size_t n);
void countOut(Slot& sl, Family fam, MeterBinding* b, size_t n);

// After a TCP read of n bytes: counts them, waits on the program's and the program-and-adapter
// receive limiters, then paces them through the slot's receive bucket. Nothing for n of 0. A wait
// that ctx ends ends the pacing; the bytes still count.
asio::awaitable<void> afterTcpRead(Slot& sl, Family fam, MeterBinding* b, size_t n, FlowContext* ctx = nullptr,
                                   const Pacer& pacer = SystemPacer());

// Before a TCP write of n bytes: ErrDataCap when denied, else waits on the program's and the
// program-and-adapter send limiters. A wait ended by closing is not an error here: the write goes
// on and reports the socket's error.
asio::awaitable<Error> beforeTcpWrite(MeterBinding* b, size_t n, FlowContext* ctx = nullptr,
                                      const Pacer& pacer = SystemPacer());

// After a UDP datagram of n bytes arrived: counts it, waits on the two receive limiters, then paces
// it through the slot's receive bucket when it is longer than 512 bytes.
asio::awaitable<void> afterUdpReceive(Slot& sl, Family fam, MeterBinding* b, size_t n, FlowContext* ctx = nullptr,
                                      const Pacer& pacer = SystemPacer());

// Before sending a UDP datagram of n bytes: ErrDataCap when denied, else waits on the two send
// limiters and, when it is longer than 512 bytes, paces it through the slot's send bucket.
asio::awaitable<Error> beforeUdpSend(const Slot& sl, MeterBinding* b, size_t n, FlowContext* ctx = nullptr,
                                     const Pacer& pacer = SystemPacer());

// A whole metered TCP write: beforeTcpWrite, writePaced through the send bucket, countOut. Returns
// the count written and its error.
template <PieceWriter W>
asio::awaitable<std::pair<size_t, Error>> meteredWrite(Slot& sl, Family fam, MeterBinding* b, W& write,
                                                       asio::const_buffer data, FlowContext* ctx = nullptr,
                                                       const Pacer& pacer = SystemPacer()) {
  if (b) {
    if (Error e = co_await beforeTcpWrite(b, data.size(), ctx, pacer)) {
      co_return std::pair<size_t, Error>(0, std::move(e));
    }
  }
  auto result = co_await writePaced(sl, write, data, Direction::Out, ctx, pacer);
  countOut(sl, fam, b, result.first);
  co_return result;
}

}  // namespace lc::shaping
