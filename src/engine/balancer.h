#pragma once
// The Balancer opens every outbound connection and datagram socket of the engine. Given a
// destination and a Route it chooses an adapter, binds the socket to that adapter's address and
// interface, connects, and on failure tries further adapters as the route allows: the next name of
// a pinned rule's failover list, another member of a pool, or (when the rule says so) any internet
// adapter. Each attempt's error is classified (dial_error.h); errors that show the adapter itself
// is broken put it into a cool-down. Connections come back wrapped, so that every byte is counted
// on the slot and the slot is given back exactly once.
//
// Dials are coroutines. They must run on a strand (or a single-threaded executor): the context's
// cancellation is delivered by posting to the dialing coroutine's executor, so that a pending
// attempt is never touched from another thread. Choices take the scheduler's mutex briefly;
// connecting holds no lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <tuple>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.h"
#include "engine/choice.h"
#include "engine/dial_error.h"
#include "engine/notes.h"
#include "engine/pacing.h"
#include "engine/route.h"
#include "engine/scheduler.h"
#include "engine/v6.h"

namespace lc::engine {

using asio::ip::tcp;
using asio::ip::udp;

// Keep-alive period of outbound TCP connections.
inline constexpr std::chrono::seconds KeepAlivePeriod{30};

// The family of an outbound TCP connection to host: IPv6 for an IPv6 literal that is not
// IPv4-mapped, else IPv4 (names are always connected over IPv4).
[[nodiscard]] Family familyOf(std::string_view host);

// Why one attempt through one adapter failed: the code for classify and the error for the user.
struct attemptError {
  std::error_code ec;
  Error err;
};

// A connection from DialTCP. The slot stays held (it counts as load) until the holder gives it back
// with Scheduler::ReleaseFor.
struct RawConn {
  tcp::socket sock;
  SlotPtr slot;
  Family fam = IPv4;
};

// An outbound TCP connection bound to its slot. Reads and writes count their bytes on the slot (and
// on the activity when the connection is tracked, and on the program's meter when one is attached),
// refuse to move data once the program reached its data cap, and are paced by the adapter's cap and
// the program's limiters. The slot is given back once, on the first Close, CloseRead or CloseWrite
// (or when the wrapper is destroyed unclosed), so a half-closed connection no longer counts as load.
// Read and Write may run at the same time, one per direction; addresses and socket options are those
// of socket().
class slotConn {
 public:
  slotConn(tcp::socket sock, SlotPtr sl, Family fam, Scheduler& s, FlowPtr activity,
           const Pacer& pacer = SystemPacer());
  ~slotConn();
  slotConn(const slotConn&) = delete;
  slotConn& operator=(const slotConn&) = delete;

  [[nodiscard]] tcp::socket& socket() { return sock; }
  [[nodiscard]] const SlotPtr& slot() const { return sl; }
  [[nodiscard]] Family family() const { return fam; }
  [[nodiscard]] const FlowPtr& flowActivity() const { return activity; }
  [[nodiscard]] const MeterBinding* meter() const { return m.get(); }

  // meterConn: counts this connection for the program from now on (nothing without a meter).
  // Called once, before the first read or write.
  void attachMeter(AppMeterPtr meter);

  // One read into b, at most the slot's receive pacing step when the slot has a receive cap; then
  // the program's limiters and the adapter's receive pacing. Returns the count and the read's
  // error, or FlowErrc::dataCap without reading.
  asio::awaitable<std::pair<size_t, std::error_code>> Read(asio::mutable_buffer b);
  // Waits on the program's send limiters, then writes all of data paced by the adapter's send cap.
  // Returns the count written and the error (FlowErrc::dataCap without writing).
  asio::awaitable<std::pair<size_t, std::error_code>> Write(asio::const_buffer data);

  // Releases the slot, ends pending limiter waits, then closes the connection.
  void Close();
  // Releases the slot, then shuts down the receiving (sending) half.
  std::error_code CloseRead();
  std::error_code CloseWrite();

 private:
  void release();

  tcp::socket sock;
  const SlotPtr sl;
  const Family fam;
  Scheduler& s;
  const Pacer& pacer;
  std::atomic<bool> released{false};  // the release has run (first close wins)
  const FlowPtr activity;             // tracked connections only
  std::unique_ptr<MeterBinding> m;    // the program's meter, its adapter record and the limiter context
};
using SlotConnPtr = std::unique_ptr<slotConn>;

// A datagram socket as the capture side uses it: the balancer's wrapped socket, or a socket
// wrapped again (DNS redirection). Asio sockets have no deadlines; callers time their waits with
// their own timers.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // One datagram: its length, its sender and the error.
  virtual asio::awaitable<std::tuple<size_t, udp::endpoint, std::error_code>> ReadFrom(asio::mutable_buffer b) = 0;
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
  slotPacketConn(udp::socket sock, SlotPtr sl, Family fam, const Pacer& pacer = SystemPacer());
  ~slotPacketConn() override;

  asio::awaitable<std::tuple<size_t, udp::endpoint, std::error_code>> ReadFrom(asio::mutable_buffer b) override;
  asio::awaitable<std::pair<size_t, std::error_code>> WriteTo(asio::const_buffer data, udp::endpoint to) override;
  void Close() override;
  [[nodiscard]] udp::endpoint LocalAddr() const override;

  [[nodiscard]] udp::socket& socket() { return sock; }
  [[nodiscard]] const SlotPtr& slot() const { return sl; }
  [[nodiscard]] Family family() const { return fam; }
  [[nodiscard]] const MeterBinding* meter() const { return m.get(); }

  // meterPacket: counts this socket's datagrams for the program (nothing without a meter).
  void attachMeter(AppMeterPtr meter);

 private:
  udp::socket sock;
  const SlotPtr sl;
  const Family fam;
  const Pacer& pacer;
  std::atomic<bool> closed{false};  // the close bookkeeping has run
  std::unique_ptr<MeterBinding> m;  // the program's meter, its adapter record and the limiter context
};

class Balancer {
 public:
  // ConnectTimeout and FailCooldown as start-up sets them. notes: where failover notes go (the
  // process-wide table when null); pacer: how the wrappers wait for caps and limiters. The
  // scheduler, the notes and the pacer must outlive the balancer and its connections.
  explicit Balancer(Scheduler& s, Duration connectTimeout = std::chrono::seconds(8),
                    Duration failCooldown = std::chrono::seconds(15), RouteNotes* notes = nullptr,
                    const Pacer& pacer = SystemPacer());
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  Scheduler& S;
  const Duration ConnectTimeout;  // of every outbound TCP attempt
  const Duration FailCooldown;    // given to an adapter after a failure that points at it

  // The IPv6 mode (the -ipv6 option), read without locks.
  [[nodiscard]] V6Policy& V6() { return v6mode; }
  [[nodiscard]] const V6Policy& V6() const { return v6mode; }

  // Balanced connection over the internet adapters, retrying on other adapters as the error class
  // allows. On success the slot stays held.
  asio::awaitable<DialResult<RawConn>> DialTCP(std::stop_token ctx, std::string host, uint16_t port);
  // DialTCP, tracked on its slot and wrapped: the path of flows that go to all adapters.
  asio::awaitable<DialResult<SlotConnPtr>> DialPinned(std::stop_token ctx, std::string host, uint16_t port);
  // A connection as the route decides, metered for the route's program.
  asio::awaitable<DialResult<SlotConnPtr>> DialVia(std::stop_token ctx, std::string host, uint16_t port, Route r);

  // A balanced datagram socket of the family on ex. A failed bind moves on to the next adapter.
  [[nodiscard]] Result<std::unique_ptr<slotPacketConn>> ListenUDP(const asio::any_io_executor& ex, Family f);
  // A datagram socket as the route decides, metered for the route's program.
  [[nodiscard]] Result<std::unique_ptr<slotPacketConn>> ListenUDPVia(const asio::any_io_executor& ex, Family f,
                                                                     const Route& r);

  // The internal forms (without the meter).
  asio::awaitable<DialResult<SlotConnPtr>> dialVia(std::stop_token ctx, std::string host, uint16_t port, Route r);
  asio::awaitable<DialResult<SlotConnPtr>> dialPool(std::stop_token ctx, std::string host, uint16_t port, Family f,
                                                    Route r);
  [[nodiscard]] Result<std::unique_ptr<slotPacketConn>> listenUDPVia(const asio::any_io_executor& ex, Family f,
                                                                     const Route& r);
  [[nodiscard]] Result<std::unique_ptr<slotPacketConn>> listenPool(const asio::any_io_executor& ex, Family f,
                                                                   const Route& r);

 private:
  struct Target;

  // One connection attempt through the slot (which stays held; the caller gives it back on failure).
  asio::awaitable<std::expected<tcp::socket, attemptError>> connectThrough(const Slot& sl, Family f, Target& t,
                                                                           std::stop_token ctx);
  // One bind through the slot.
  [[nodiscard]] std::expected<udp::socket, attemptError> bindThrough(const asio::any_io_executor& ex, const Slot& sl,
                                                                     Family f);
  // Binds through the slots pick gives, excluding each one tried, until a bind works; every
  // failure moves on to the next pick and becomes pending. Null when pick has no more to give.
  [[nodiscard]] std::unique_ptr<slotPacketConn> bindFirst(const asio::any_io_executor& ex, Family f, const Picker& pick,
                                                          Error& pending);
  // Gives a failed attempt's slot back (when release is set), classifies the error and starts the
  // adapter's cool-down when the class calls for one.
  ErrorClass failed(Slot& sl, Family f, const std::error_code& ec, bool release);

  RouteNotes& notes;
  const Pacer& pacer;
  V6Policy v6mode;
};

}  // namespace lc::engine
