#include "shaping/rate_limit.h"

#include "net/coro.h"

#include <algorithm>
#include <cmath>

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace lc::shaping {

using net::kNoThrow;

namespace {

// The tokens that accrue over d at rate. Multiplying before dividing keeps whole results exact.
double accrued(Duration d, double rate) { return static_cast<double>(d.count()) * rate / 1e9; }

// The longest wait: about eleven days. A cap of a few bytes per second asks for longer ones, which
// would not fit the clock's 64-bit count; a flow that waits this long has no use for more.
constexpr double kMaxWaitNanos = 1e15;

// The time n tokens take at rate, in whole nanoseconds, the fraction dropped; at most kMaxWaitNanos.
Duration timeFor(double n, double rate) {
  const double ns = n * 1e9 / rate;
  return Duration(static_cast<int64_t>(ns < kMaxWaitNanos ? ns : kMaxWaitNanos));
}

Error cancelledError() { return MakeError("the connection was closed"); }

}  // namespace

Error ErrShortWrite() { return MakeError("short write"); }

// ---- FlowContext and the timer pacer

void FlowContext::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_.store(true, std::memory_order_release);
  // Timers are not safe for concurrent use; this one is safe to cancel here because its wait
  // started under mu_ and it leaves waits_ under mu_ before its owner touches it again.
  for (asio::steady_timer* t : waits_) t->cancel();
}

asio::awaitable<Error> TimerPacer::Sleep(Duration d, FlowContext* ctx) const {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  if (!ctx) {
    co_await timer.async_wait(kNoThrow);
    co_return Error{};
  }
  if (ctx->Cancelled()) co_return cancelledError();
  // The wait is started inside the initiation, under the context's mutex, so that a Cancel from
  // another thread either comes first (and the wait ends at once) or finds the timer registered.
  co_await asio::async_initiate<decltype(kNoThrow), void(asio::error_code)>(
      [ctx, &timer](auto handler) {
        std::lock_guard lock(ctx->mu_);
        if (ctx->cancelled_.load(std::memory_order_relaxed)) {
          timer.expires_after(Duration::zero());
        } else {
          ctx->waits_.push_back(&timer);
        }
        timer.async_wait(std::move(handler));
      },
      kNoThrow);
  {
    std::lock_guard lock(ctx->mu_);
    std::erase(ctx->waits_, &timer);
  }
  if (ctx->Cancelled()) co_return cancelledError();
  co_return Error{};
}

const Pacer& SystemPacer() {
  static const TimerPacer pacer;
  return pacer;
}

// ---- Slot buckets

Duration takeWait(Bucket& b, int64_t n, SteadyTime now) {
  std::lock_guard lock(b.mu);
  b.tokens = std::min(b.burst, b.tokens + accrued(now - b.last, b.rate));
  b.last = now;
  const double need = static_cast<double>(n);
  if (b.tokens >= need) {
    b.tokens -= need;
    return Duration{0};
  }
  Duration wait = timeFor(need - b.tokens, b.rate);
  b.tokens = 0;
  b.last = now + wait;
  return wait;
}

asio::awaitable<Error> take(Bucket& b, int64_t n, FlowContext* ctx, const Pacer& pacer) {
  if (ctx && ctx->Cancelled()) co_return cancelledError();
  Duration wait = takeWait(b, n, pacer.Now());
  if (wait <= Duration{0}) co_return Error{};
  co_return co_await pacer.Sleep(wait, ctx);
}

asio::awaitable<Error> throttle(const Slot& sl, Direction d, int64_t n, FlowContext* ctx, const Pacer& pacer) {
  if (n <= 0) co_return Error{};
  std::shared_ptr<const LimitPair> cap = sl.limit.load();
  Bucket* b = cap ? bucketOf(*cap, d) : nullptr;
  if (!b) co_return Error{};
  const int64_t step = stepOf(*cap, d);
  while (n > 0) {
    int64_t piece = std::min(n, step);
    if (Error e = co_await take(*b, piece, ctx, pacer)) co_return e;
    n -= piece;
  }
  co_return Error{};
}

// ---- Limiters

Limiter::Limiter(double rate, int64_t burst, SteadyTime now)
    : rate_(rate), burst_(burst), tokens_(static_cast<double>(burst)), last_(now) {}

double Limiter::Rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

int64_t Limiter::Burst() const {
  std::lock_guard lock(mu_);
  return burst_;
}

double Limiter::Tokens(SteadyTime now) const {
  std::lock_guard lock(mu_);
  if (now <= last_) return tokens_;
  return std::min(static_cast<double>(burst_), tokens_ + accrued(now - last_, rate_));
}

void Limiter::advance(SteadyTime now) {
  // A reading before last_ (two callers racing to the mutex, or a limiter made on another clock
  // reading) adds nothing and accounts from now on.
  if (now > last_) tokens_ = std::min(static_cast<double>(burst_), tokens_ + accrued(now - last_, rate_));
  last_ = now;
}

void Limiter::Set(double rate, int64_t burst, SteadyTime now) {
  std::lock_guard lock(mu_);
  advance(now);
  rate_ = rate;
  burst_ = burst;
  tokens_ = std::min(tokens_, static_cast<double>(burst));
}

Result<Duration> Limiter::Reserve(int64_t n, SteadyTime now) {
  std::lock_guard lock(mu_);
  if (n > burst_) return Fail(Errorf("limiter: a wait for {} bytes exceeds the burst of {}", n, burst_));
  advance(now);
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return Duration{0};
  return timeFor(-tokens_, rate_);
}

asio::awaitable<Error> Limiter::Wait(FlowContext* ctx, int64_t n, const Pacer& pacer) {
  if (ctx && ctx->Cancelled()) co_return cancelledError();
  Result<Duration> wait = Reserve(n, pacer.Now());
  if (!wait) co_return wait.error();
  if (*wait <= Duration{0}) co_return Error{};
  co_return co_await pacer.Sleep(*wait, ctx);
}

int64_t LimiterBurst(double r) { return static_cast<int64_t>(std::max(0.25 * r, 65536.0)); }

void setLimiter(LimiterRef& ref, double r, SteadyTime now) {
  if (!(r > 0) || !std::isfinite(r)) {
    ref.store(nullptr);
    return;
  }
  const int64_t b = LimiterBurst(r);
  LimiterPtr cur = ref.load();
  if (!cur) {
    auto fresh = std::make_shared<Limiter>(r, b, now);
    // Two setters racing on an empty reference: the loser updates the winner's limiter in place.
    if (ref.compare_exchange_strong(cur, fresh)) return;
    if (!cur) return;
  }
  cur->Set(r, b, now);
}

asio::awaitable<void> throttle(FlowContext* ctx, Limiter* lim, int64_t n, const Pacer& pacer) {
  if (!lim) co_return;
  while (n > 0) {
    int64_t step = std::min(lim->Burst(), n);
    if (step <= 0 || co_await lim->Wait(ctx, step, pacer)) co_return;
    n -= step;
  }
}

}  // namespace lc::shaping
