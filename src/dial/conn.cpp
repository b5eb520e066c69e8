#include "dial/conn.h"

#include <asio/error.hpp>
#include <asio/write.hpp>

#include "net/coro.h"
#include "net/dial_error.h"

namespace lc::dial {

using links::Family;
using links::Scheduler;
using links::SlotPtr;
using net::FlowErrc;
using net::kNoThrow;
using shaping::AppMeterPtr;
using shaping::Direction;

namespace {

// The error code of a write that metering stopped: the data cap, the connection closed while it
// waited for its cap, or a short write.
std::error_code pacingError(const Error& err, const shaping::FlowContext& ctx) {
  if (shaping::IsDataCap(err)) return FlowErrc::dataCap;
  if (ctx.Cancelled()) return asio::error::operation_aborted;
  return std::make_error_code(std::errc::io_error);
}

}  // namespace

slotConn::slotConn(tcp::socket sock_, SlotPtr sl_, Family fam_, Scheduler& s_, links::FlowPtr activity_,
                   const shaping::Pacer& p)
    : sock(std::move(sock_)), sl(std::move(sl_)), fam(fam_), s(s_), pacer(p), activity(std::move(activity_)) {}

slotConn::~slotConn() {
  release();
  ctx.Cancel();
}

void slotConn::attachMeter(AppMeterPtr meter) { m = shaping::bindMeter(std::move(meter), sl->Name); }

void slotConn::release() {
  if (released.exchange(true, std::memory_order_acq_rel)) return;
  s.untrack(*sl, fam, activity);
  Scheduler::ReleaseFor(*sl, fam);
  if (m) m->Detach();
}

asio::awaitable<std::pair<size_t, std::error_code>> slotConn::Read(asio::mutable_buffer b) {
  if (shaping::checkDenied(m.get())) co_return std::pair(size_t{0}, std::error_code(FlowErrc::dataCap));
  // A capped adapter is charged in small steps, so flows sharing it interleave finely.
  b = asio::buffer(b.data(), shaping::tcpReadLimit(*sl, b.size()));
  auto [ec, n] = co_await sock.async_read_some(b, kNoThrow);
  if (n == 0) co_return std::pair(n, ec);
  if (activity) activity->bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  co_await shaping::afterTcpRead(*sl, fam, m.get(), n, &ctx, pacer);
  co_return std::pair(n, ec);
}

asio::awaitable<std::pair<size_t, std::error_code>> slotConn::Write(asio::const_buffer data) {
  std::error_code ioError;
  auto write = [&](asio::const_buffer piece) -> asio::awaitable<std::pair<size_t, Error>> {
    auto [ec, n] = co_await asio::async_write(sock, piece, kNoThrow);
    ioError = ec;
    co_return std::pair(n, ec ? MakeError(net::errorText(ec), net::osCode(ec)) : Error{});
  };
  auto [n, err] = co_await shaping::meteredWrite(*sl, fam, m.get(), write, data, &ctx, pacer);
  if (activity && n > 0) activity->bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
  std::error_code ec = ioError;
  if (!ec && err) ec = pacingError(err, ctx);
  co_return std::pair(n, ec);
}

void slotConn::count(Direction d, size_t n) {
  if (d == Direction::In) {
    shaping::countIn(*sl, fam, m.get(), n);
  } else {
    shaping::countOut(*sl, fam, m.get(), n);
  }
  if (activity && n > 0) activity->bytes.fetch_add(static_cast<int64_t>(n), std::memory_order_relaxed);
}

bool slotConn::paced(Direction d) const { return shaping::paced(*sl, m.get(), d); }

bool slotConn::denied() const { return m && m->m->Denied(); }

void slotConn::Close() {
  release();
  ctx.Cancel();
  std::error_code ignored;
  sock.close(ignored);
}

std::error_code slotConn::CloseRead() {
  release();
  std::error_code ec;
  sock.shutdown(tcp::socket::shutdown_receive, ec);
  return ec;
}

std::error_code slotConn::CloseWrite() {
  release();
  std::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  return ec;
}

asio::awaitable<std::tuple<size_t, udp::endpoint, std::error_code>> PacketConn::ReadFrom(asio::mutable_buffer b) {
  for (;;) {
    if (std::error_code ec = co_await WaitRead()) co_return std::tuple(size_t{0}, udp::endpoint(), ec);
    auto [n, from, ec] = TryReadFrom(b);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (!ec) co_await AfterRead(n);
    co_return std::tuple(n, from, ec);
  }
}

slotPacketConn::slotPacketConn(udp::socket sock_, SlotPtr sl_, Family fam_, const shaping::Pacer& p)
    : sock(std::move(sock_)), sl(std::move(sl_)), fam(fam_), pacer(p) {
  // Reads take what is there without waiting (TryReadFrom).
  std::error_code ignored;
  sock.non_blocking(true, ignored);
}

slotPacketConn::~slotPacketConn() { Close(); }

void slotPacketConn::attachMeter(AppMeterPtr meter) { m = shaping::bindMeter(std::move(meter), sl->Name); }

asio::awaitable<std::error_code> slotPacketConn::WaitRead() {
  auto [ec] = co_await sock.async_wait(udp::socket::wait_read, kNoThrow);
  co_return ec;
}

std::tuple<size_t, udp::endpoint, std::error_code> slotPacketConn::TryReadFrom(asio::mutable_buffer b) {
  if (shaping::checkDenied(m.get())) return std::tuple(size_t{0}, udp::endpoint(), std::error_code(FlowErrc::dataCap));
  udp::endpoint from;
  std::error_code ec;
  size_t n = sock.receive_from(b, from, 0, ec);
  return std::tuple(n, from, ec);
}

asio::awaitable<void> slotPacketConn::AfterRead(size_t n) {
  co_await shaping::afterUdpReceive(*sl, fam, m.get(), n, &ctx, pacer);
}

asio::awaitable<std::pair<size_t, std::error_code>> slotPacketConn::WriteTo(asio::const_buffer data, udp::endpoint to) {
  if (Error e = co_await shaping::beforeUdpSend(*sl, m.get(), data.size(), &ctx, pacer)) {
    co_return std::pair(size_t{0}, pacingError(e, ctx));
  }
  auto [ec, n] = co_await sock.async_send_to(data, to, kNoThrow);
  shaping::countOut(*sl, fam, m.get(), n);
  co_return std::pair(n, ec);
}

void slotPacketConn::Close() {
  if (closed.exchange(true, std::memory_order_acq_rel)) return;
  ctx.Cancel();
  if (m) m->Detach();
  std::error_code ignored;
  sock.close(ignored);
}

udp::endpoint slotPacketConn::LocalAddr() const {
  std::error_code ec;
  return sock.local_endpoint(ec);
}

}  // namespace lc::dial
