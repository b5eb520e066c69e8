#include "shaping/pacing.h"

#include <algorithm>

namespace lc::shaping {

namespace {

// The program's and the program-and-adapter limiters of one direction, in the order they apply.
std::pair<LimiterPtr, LimiterPtr> limiters(const MeterBinding& b, Direction d) {
  if (d == Direction::In) return {b.m->limIn.load(), b.mb->limIn.load()};
  return {b.m->limOut.load(), b.mb->limOut.load()};
}

// Waits on the program's limiter, then on the program-and-adapter limiter. A wait ended by the
// connection's context ends that level silently; the bytes still count.
asio::awaitable<void> waitLimiters(std::pair<LimiterPtr, LimiterPtr> lims, int64_t v, FlowContext* ctx,
                                   const Pacer& pacer) {
  if (lims.first) co_await throttle(ctx, lims.first.get(), v, pacer);
  if (lims.second) co_await throttle(ctx, lims.second.get(), v, pacer);
}

// Whether the slot has a bucket for the direction (so that an uncapped slot costs no coroutine).
bool bucketed(const Slot& sl, Direction d) {
  std::shared_ptr<const LimitPair> cap = sl.limit.load();
  return cap && bucketOf(*cap, d);
}

}  // namespace

bool paced(const Slot& sl, const MeterBinding* b, Direction d) {
  if (bucketed(sl, d)) return true;
  if (!b) return false;
  auto lims = limiters(*b, d);
  return lims.first || lims.second;
}

MeterBinding::MeterBinding(AppMeterPtr meter, std::string adapterName)
    : m(std::move(meter)), mb(m->adapter(adapterName)), adapter(std::move(adapterName)) {
  m->attach(adapter);
}

MeterBinding::~MeterBinding() { Detach(); }

void MeterBinding::Detach() {
  if (!detached_.exchange(true, std::memory_order_acq_rel)) m->detach(adapter);
}

std::unique_ptr<MeterBinding> bindMeter(AppMeterPtr meter, std::string_view adapter) {
  if (!meter) return nullptr;
  return std::make_unique<MeterBinding>(std::move(meter), std::string(adapter));
}

Error checkDenied(const MeterBinding* b) {
  if (b && b->m->Denied()) return ErrDataCap;
  return Error{};
}

size_t tcpReadLimit(const Slot& sl, size_t bufferSize) {
  std::shared_ptr<const LimitPair> cap = sl.limit.load();
  if (!cap || cap->chunkIn <= 0) return bufferSize;
  return std::min(bufferSize, static_cast<size_t>(cap->chunkIn));
}

void countIn(Slot& sl, Family fam, MeterBinding* b, size_t n) {
  LC_ASSERT(fam == IPv4 || fam == IPv6);
  if (n == 0) return;
  const auto v = static_cast<int64_t>(n);
  sl.bytesIn[fam].fetch_add(v, std::memory_order_relaxed);
  if (!b) return;
  b->m->in.fetch_add(v, std::memory_order_relaxed);
  b->mb->in.fetch_add(v, std::memory_order_relaxed);
}

void countOut(Slot& sl, Family fam, MeterBinding* b, size_t n) {
  LC_ASSERT(fam == IPv4 || fam == IPv6);
  if (n == 0) return;
  const auto v = static_cast<int64_t>(n);
  sl.bytesOut[fam].fetch_add(v, std::memory_order_relaxed);
  if (!b) return;
  b->m->out.fetch_add(v, std::memory_order_relaxed);
  b->mb->out.fetch_add(v, std::memory_order_relaxed);
}

asio::awaitable<void> afterTcpRead(Slot& sl, Family fam, MeterBinding* b, size_t n, FlowContext* ctx,
                                   const Pacer& pacer) {
  if (n == 0) co_return;
  countIn(sl, fam, b, n);
  const auto v = static_cast<int64_t>(n);
  if (b) {
    if (auto lims = limiters(*b, Direction::In); lims.first || lims.second) co_await waitLimiters(lims, v, ctx, pacer);
  }
  if (bucketed(sl, Direction::In)) co_await throttle(sl, Direction::In, v, ctx, pacer);
}

asio::awaitable<Error> beforeTcpWrite(MeterBinding* b, size_t n, FlowContext* ctx, const Pacer& pacer) {
  if (!b) co_return Error{};
  if (b->m->Denied()) co_return ErrDataCap;
  const auto v = static_cast<int64_t>(n);
  if (auto lims = limiters(*b, Direction::Out); lims.first || lims.second) co_await waitLimiters(lims, v, ctx, pacer);
  co_return Error{};
}

asio::awaitable<void> afterUdpReceive(Slot& sl, Family fam, MeterBinding* b, size_t n, FlowContext* ctx,
                                      const Pacer& pacer) {
  if (n == 0) co_return;
  countIn(sl, fam, b, n);
  const auto v = static_cast<int64_t>(n);
  if (b) {
    if (auto lims = limiters(*b, Direction::In); lims.first || lims.second) co_await waitLimiters(lims, v, ctx, pacer);
  }
  if (n > SmallDatagram && bucketed(sl, Direction::In)) co_await throttle(sl, Direction::In, v, ctx, pacer);
}

asio::awaitable<Error> beforeUdpSend(const Slot& sl, MeterBinding* b, size_t n, FlowContext* ctx, const Pacer& pacer) {
  const auto v = static_cast<int64_t>(n);
  if (b) {
    if (b->m->Denied()) co_return ErrDataCap;
    if (auto lims = limiters(*b, Direction::Out); lims.first || lims.second) co_await waitLimiters(lims, v, ctx, pacer);
  }
  if (n > SmallDatagram && bucketed(sl, Direction::Out)) {
    if (Error e = co_await throttle(sl, Direction::Out, v, ctx, pacer)) co_return e;
  }
  co_return Error{};
}

}  // namespace lc::shaping
