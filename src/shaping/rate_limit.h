#pragma once
// Rate limiting: the pacing of an adapter's cap through its slot buckets, and the token-bucket
// limiters of a program's own caps (per program, and per program and adapter).
//
// Slot buckets (take): a bucket holds up to `burst` bytes and refills at `rate` bytes per second.
// A caller that finds fewer tokens than it needs is granted the remainder as a wait of
// (n - tokens) / rate, and the bucket's `last` moves to the end of that wait with no tokens left.
// The next caller then finds `last` in the future, accrues a negative refill and waits behind the
// first one, so concurrent callers are served in the order they took the bucket's mutex and the
// total rate never exceeds `rate` by more than one burst. Adapter pacing goes in steps of 5 ms of
// traffic (PacingStep), so flows sharing a capped adapter interleave finely.
//
// Limiters: a classic token bucket with a debt. A reservation takes its tokens at once, letting the
// count go negative, and waits until the debt is paid off at the limiter's rate; later reservations
// queue behind it the same way. Rate and burst change in place (the tokens are first brought up to
// date at the old rate), and a wait belongs to a FlowContext whose Cancel ends it early with an
// error.
//
// Every wait is split into a pure step that computes it from a given time (takeWait,
// Limiter::Reserve) and a coroutine that sleeps on a timer of the calling coroutine's executor,
// through a Pacer, which tests replace with a virtual clock.

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/steady_timer.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "links/slot.h"

namespace lc::shaping {

using links::Bucket;
using links::BytesPerMbit;
using links::Family;
using links::IPv4;
using links::IPv6;
using links::LimitPair;
using links::PacingNow;
using links::Slot;

// A traffic direction as the local program sees it: In is received (a Speed's Down), Out is sent
// (Up).
enum class Direction : uint8_t { In, Out };

// Datagrams of this many bytes or fewer (DNS and similar) skip adapter pacing.
inline constexpr size_t SmallDatagram = 512;

// The error of a write that took fewer bytes than it was given: "short write".
[[nodiscard]] Error ErrShortWrite();

// The cancellation of one connection's limiter waits. The connection owns it and must keep it alive
// while waits on it may run. Cancel may be called from any thread, once or many times; it ends every
// pending wait with an error, and every later wait fails at once.
class FlowContext {
 public:
  FlowContext() = default;
  FlowContext(const FlowContext&) = delete;
  FlowContext& operator=(const FlowContext&) = delete;

  void Cancel();
  [[nodiscard]] bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  friend class TimerPacer;

  std::mutex mu_;
  // Written under mu_; read without it by Cancelled (acquire pairs with the release store in Cancel,
  // but a stale false only costs one timer start that is then cancelled under mu_).
  std::atomic<bool> cancelled_{false};
  // Guarded by mu_: timers of pending waits. A wait starts its timer and leaves this list under
  // mu_, so Cancel never touches a timer that is being started or destroyed.
  std::vector<asio::steady_timer*> waits_;
};

// How pacing reads the time and sleeps. Thread-safe; shared by every flow.
class Pacer {
 public:
  virtual ~Pacer() = default;
  // The pacing clock.
  [[nodiscard]] virtual SteadyTime Now() const = 0;
  // Sleeps for d (above 0) on the calling coroutine. With a context, ends early with an error when
  // the context is cancelled (also when it already was); without one it cannot fail.
  virtual asio::awaitable<Error> Sleep(Duration d, FlowContext* ctx) const = 0;
};

// Steady-timer sleeps on the calling coroutine's executor, timed by PacingNow.
class TimerPacer final : public Pacer {
 public:
  [[nodiscard]] SteadyTime Now() const override { return PacingNow(); }
  asio::awaitable<Error> Sleep(Duration d, FlowContext* ctx) const override;
};

// The process-wide TimerPacer.
[[nodiscard]] const Pacer& SystemPacer();

// ---- Slot buckets

// The pure step of take: charges n bytes to the bucket at now and returns how long the caller must
// wait (0 when the tokens sufficed). Holds the bucket's mutex only for the arithmetic.
[[nodiscard]] Duration takeWait(Bucket& b, int64_t n, SteadyTime now);

// Waits until n bytes may pass the bucket. Ends early with an error when ctx is cancelled (the
// connection was closed); without a context it cannot fail.
asio::awaitable<Error> take(Bucket& b, int64_t n, FlowContext* ctx = nullptr, const Pacer& pacer = SystemPacer());

// The receive or send bucket of a cap and its pacing step; null and 0 when that direction has none.
[[nodiscard]] inline Bucket* bucketOf(const LimitPair& p, Direction d) {
  return d == Direction::In ? p.in.get() : p.out.get();
}
[[nodiscard]] inline int64_t stepOf(const LimitPair& p, Direction d) {
  return d == Direction::In ? p.chunkIn : p.chunkOut;
}

// Paces n bytes through the slot's bucket for the direction, in steps of at most the pacing step.
// Returns at once when the slot has no cap for the direction or n is 0 or less; stops early, with
// the error, when ctx is cancelled.
asio::awaitable<Error> throttle(const Slot& sl, Direction d, int64_t n, FlowContext* ctx = nullptr,
                                const Pacer& pacer = SystemPacer());

// One write of a writePaced: given a buffer, the count written and its error.
template <class W>
concept PieceWriter = requires(W w, asio::const_buffer b) {
  { w(b) } -> std::same_as<asio::awaitable<std::pair<size_t, Error>>>;
};

// Writes data in paced steps of the direction's pacing step, pacing each piece before it is written.
// Without a bucket for the direction: one plain write. Returns the total written and the first
// write's error, ErrShortWrite when a write took less than its piece, or the error of a pacing wait
// that ctx ended.
template <PieceWriter W>
asio::awaitable<std::pair<size_t, Error>> writePaced(const Slot& sl, W& write, asio::const_buffer data, Direction d,
                                                     FlowContext* ctx = nullptr, const Pacer& pacer = SystemPacer()) {
  std::shared_ptr<const LimitPair> cap = sl.limit.load();
  Bucket* b = cap ? bucketOf(*cap, d) : nullptr;
  if (!b) co_return co_await write(data);
  const size_t step = static_cast<size_t>(stepOf(*cap, d));
  size_t total = 0;
  while (data.size() > 0) {
    asio::const_buffer piece(data.data(), std::min(data.size(), step));
    if (Error e = co_await take(*b, static_cast<int64_t>(piece.size()), ctx, pacer)) {
      co_return std::pair<size_t, Error>(total, std::move(e));
    }
    auto [n, err] = co_await write(piece);
    total += n;
    if (err) co_return std::pair<size_t, Error>(total, std::move(err));
    if (n < piece.size()) co_return std::pair<size_t, Error>(total, ErrShortWrite());
    data += piece.size();
  }
  co_return std::pair<size_t, Error>(total, Error{});
}

// ---- Limiters

// A token-bucket limiter: rate in bytes per second, an integer burst. Thread-safe.
class Limiter {
 public:
  // A full limiter; now is its clock's reading.
  Limiter(double rate, int64_t burst, SteadyTime now);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  [[nodiscard]] double Rate() const;
  [[nodiscard]] int64_t Burst() const;
  // The tokens available at now (negative while reservations wait).
  [[nodiscard]] double Tokens(SteadyTime now) const;

  // Changes rate and burst in place: the tokens are first brought up to now at the old rate, then
  // kept (at most the new burst). Waits already granted keep their length.
  void Set(double rate, int64_t burst, SteadyTime now);

  // The pure step of Wait: takes n tokens at now and returns how long the caller must wait; an
  // error, taking nothing, when n exceeds the burst.
  [[nodiscard]] Result<Duration> Reserve(int64_t n, SteadyTime now);

  // Waits for n tokens (n not above the burst). Ends early with an error when ctx is cancelled;
  // without a context it only fails when n exceeds the burst. A cancelled wait keeps its tokens:
  // the bytes it paced may already have moved.
  asio::awaitable<Error> Wait(FlowContext* ctx, int64_t n, const Pacer& pacer = SystemPacer());

 private:
  void advance(SteadyTime now);  // mu_ held

  mutable std::mutex mu_;  // guards the fields below; never held across a sleep
  double rate_;
  int64_t burst_;
  double tokens_;
  SteadyTime last_;  // the time up to which tokens_ is accounted
};

using LimiterPtr = std::shared_ptr<Limiter>;
// An atomic reference to a limiter, or none when the level has no cap.
using LimiterRef = std::atomic<LimiterPtr>;

// The burst of a program limiter of rate r bytes per second: the larger of 0.25 × r and 65536,
// fractions dropped.
[[nodiscard]] int64_t LimiterBurst(double r);

// Creates, updates in place or removes (r 0 or less, or not a finite number) the limiter in ref.
void setLimiter(LimiterRef& ref, double r, SteadyTime now = PacingNow());

// Paces n bytes through a connection's limiter in steps of at most its burst. Stops early, silently,
// when a wait fails (the connection's context was cancelled). A null limiter or n of 0 or less
// returns at once; ctx may be null (never cancelled).
asio::awaitable<void> throttle(FlowContext* ctx, Limiter* lim, int64_t n, const Pacer& pacer = SystemPacer());

}  // namespace lc::shaping
