#pragma once
// The connections the balancer hands out: an outbound TCP connection or datagram socket bound to
// its slot, counting every byte on the slot and on the program's meter, refusing data once the
// program reached its data cap, and paced by the adapter's cap and the program's limiters.

#include <atomic>
#include <cstddef>
#include <memory>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "links/scheduler.h"
#include "shaping/pacing.h"

namespace lc::dial {

using asio::ip::tcp;
using asio::ip::udp;

// An outbound TCP connection bound to its slot. Reads and writes count their bytes on the slot (and
// on the activity when the connection is tracked, and on the program's meter when one is attached),
// refuse to move data once the program reached its data cap, and are paced by the adapter's cap and
// the program's limiters. The slot is given back once, on the first Close, CloseRead or CloseWrite
// (or when the wrapper is destroyed unclosed), so a half-closed connection no longer counts as load.
// Read and Write may run at the same time, one per direction; addresses and socket options are those
// of socket().
class slotConn {
 public:
  slotConn(tcp::socket sock, links::SlotPtr sl, links::Family fam, links::Scheduler& s, links::FlowPtr activity,
           const shaping::Pacer& pacer = shaping::SystemPacer());
  ~slotConn();
  slotConn(const slotConn&) = delete;
  slotConn& operator=(const slotConn&) = delete;

  [[nodiscard]] tcp::socket& socket() { return sock; }
  [[nodiscard]] const links::SlotPtr& slot() const { return sl; }
  [[nodiscard]] links::Family family() const { return fam; }
  [[nodiscard]] const links::FlowPtr& flowActivity() const { return activity; }
  [[nodiscard]] const shaping::MeterBinding* meter() const { return m.get(); }

  // meterConn: counts this connection for the program from now on (nothing without a meter).
  // Called once, before the first read or write.
  void attachMeter(shaping::AppMeterPtr meter);

  // One read into b, at most the slot's receive pacing step when the slot has a receive cap; then
  // the program's limiters and the adapter's receive pacing. Returns the count and the read's
  // error, or FlowErrc::dataCap without reading.
  asio::awaitable<std::pair<size_t, std::error_code>> Read(asio::mutable_buffer b);
  // Waits on the program's send limiters, then writes all of data paced by the adapter's send cap.
  // Returns the count written and the error (FlowErrc::dataCap without writing).
  asio::awaitable<std::pair<size_t, std::error_code>> Write(asio::const_buffer data);

  // For a relay that moves an unpaced direction's bytes itself (a kernel copy): counts n bytes
  // read from (In) or written to (Out) this connection exactly as Read and Write count them. Every
  // byte of the connection is counted here.
  void count(shaping::Direction d, size_t n);
  // Whether the direction is paced right now: the adapter's cap has a bucket for it, or the program
  // a limiter. An unpaced direction may be copied without Read and Write.
  [[nodiscard]] bool paced(shaping::Direction d) const;
  // Whether the program has reached its data cap.
  [[nodiscard]] bool denied() const;

  // Releases the slot, as the first close does, and leaves the socket alone: for a relay whose
  // direction has ended and has already passed its end on.
  void Release() { release(); }
  // Releases the slot, ends pending pacing and limiter waits, then closes the connection.
  void Close();
  // Ends pending pacing and limiter waits, and fails later ones at once; the connection stays open.
  // Thread-safe.
  void CancelWaits() { ctx.Cancel(); }
  // Releases the slot, then shuts down the receiving (sending) half.
  std::error_code CloseRead();
  std::error_code CloseWrite();

 private:
  void release();

  tcp::socket sock;
  const links::SlotPtr sl;
  const links::Family fam;
  links::Scheduler& s;
  const shaping::Pacer& pacer;
  std::atomic<bool> released{false};         // the release has run (first close wins)
  const links::FlowPtr activity;             // tracked connections only
  shaping::FlowContext ctx;                  // ends pending pacing and limiter waits at Close
  std::unique_ptr<shaping::MeterBinding> m;  // the program's meter and its adapter record
};
using SlotConnPtr = std::unique_ptr<slotConn>;

// A datagram socket as the capture side uses it: the balancer's wrapped socket, or a socket
// wrapped again (DNS redirection). Asio sockets have no deadlines; callers time their waits with
// their own timers.
//
// Reading comes in three steps, so that many sockets can share one receive buffer per thread:
// WaitRead waits until a datagram is there, TryReadFrom takes it without waiting (into a buffer the
// caller uses up before it waits again), AfterRead counts it and waits as the caps require.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // Waits until a datagram (or an error) can be read without waiting.
  virtual asio::awaitable<std::error_code> WaitRead() = 0;
  // Reads one datagram if one is there: its length, its sender and the error (would_block when
  // none is; FlowErrc::dataCap, without reading, once the program reached its data cap).
  virtual std::tuple<size_t, udp::endpoint, std::error_code> TryReadFrom(asio::mutable_buffer b) = 0;
  // What a datagram of n bytes just read owes: it is counted, and waits for the caps as they
  // require.
  virtual asio::awaitable<void> AfterRead(size_t n) = 0;
  // One datagram, waiting for it: the three steps above.
  asio::awaitable<std::tuple<size_t, udp::endpoint, std::error_code>> ReadFrom(asio::mutable_buffer b);
  // Sends one datagram to the address: the count sent and the error.
  virtual asio::awaitable<std::pair<size_t, std::error_code>> WriteTo(asio::const_buffer data, udp::endpoint to) = 0;
  virtual void Close() = 0;
  [[nodiscard]] virtual udp::endpoint LocalAddr() const = 0;
};
using PacketConnPtr = std::unique_ptr<PacketConn>;

// A datagram socket bound through a slot. Its slot was given back right after the bind (a UDP
// socket never counts as load); datagrams are counted on the slot and on the program's meter, and
// datagrams above 512 bytes are paced by the adapter's cap.
class slotPacketConn final : public PacketConn {
 public:
  slotPacketConn(udp::socket sock, links::SlotPtr sl, links::Family fam,
                 const shaping::Pacer& pacer = shaping::SystemPacer());
  ~slotPacketConn() override;

  asio::awaitable<std::error_code> WaitRead() override;
  std::tuple<size_t, udp::endpoint, std::error_code> TryReadFrom(asio::mutable_buffer b) override;
  asio::awaitable<void> AfterRead(size_t n) override;
  asio::awaitable<std::pair<size_t, std::error_code>> WriteTo(asio::const_buffer data, udp::endpoint to) override;
  void Close() override;
  [[nodiscard]] udp::endpoint LocalAddr() const override;

  [[nodiscard]] udp::socket& socket() { return sock; }
  [[nodiscard]] const links::SlotPtr& slot() const { return sl; }
  [[nodiscard]] links::Family family() const { return fam; }
  [[nodiscard]] const shaping::MeterBinding* meter() const { return m.get(); }

  // meterPacket: counts this socket's datagrams for the program (nothing without a meter).
  void attachMeter(shaping::AppMeterPtr meter);

 private:
  udp::socket sock;
  const links::SlotPtr sl;
  const links::Family fam;
  const shaping::Pacer& pacer;
  std::atomic<bool> closed{false};           // the close bookkeeping has run
  shaping::FlowContext ctx;                  // ends pending pacing and limiter waits at Close
  std::unique_ptr<shaping::MeterBinding> m;  // the program's meter and its adapter record
};

}  // namespace lc::dial
