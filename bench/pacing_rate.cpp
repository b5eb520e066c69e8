// Paced throughput: several writer coroutines on one io_context push in-memory writes through one
// capped adapter (slot bucket) and one program limiter for a fixed time. Reports the achieved rate
// as a ratio of the binding cap (overall, and without the initial burst), how far the total went
// past cap × time in bursts of the binding level (the cap holds when that is at most 1), and the
// CPU time per paced gigabyte (getrusage).
// A run without caps or meter gives the cost of the copying and counting alone.
//
// Usage: pacing_rate [seconds per scenario, default 3]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "shaping/meter.h"
#include "shaping/pacing.h"

namespace {

using namespace lc::shaping;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Scenario {
  const char* name;
  double adapterMbit;  // 0: no adapter cap
  double programMbit;  // 0: no program cap
  bool metered;
  size_t writeSize;
  bool direct = false;  // call the writer itself: the cost of the copy and the loop alone
};

// An in-memory socket: copies each piece into its own sink.
struct MemoryWriter {
  std::vector<char> sink;
  asio::awaitable<std::pair<size_t, lc::Error>> operator()(asio::const_buffer b) {
    std::memcpy(sink.data(), b.data(), b.size());
    co_return std::pair<size_t, lc::Error>(b.size(), lc::Error{});
  }
};

void run(const Scenario& sc, double seconds, int writers) {
  const size_t writeSize = sc.writeSize;
  asio::io_context io(1);
  Slot sl("bench0", 1);
  sl.setLimit(0, sc.adapterMbit, PacingNow());
  AppMeterPtr meter = std::make_shared<AppMeter>("bench", "/usr/bin/bench");
  meter->SetLimits(0, sc.programMbit * BytesPerMbit);

  // Checked by the writers themselves: without caps a write never suspends, so no timer would run.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  int64_t total = 0;
  int64_t writes = 0;
  const std::vector<char> data(writeSize, 'x');
  for (int i = 0; i < writers; i++) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::unique_ptr<MeterBinding> b = sc.metered ? bindMeter(meter, sl.Name) : nullptr;
          MemoryWriter w{std::vector<char>(writeSize)};
          while (std::chrono::steady_clock::now() < deadline) {
            // (Not a conditional expression: GCC 12 mishandles co_await inside one.)
            std::pair<size_t, lc::Error> r;
            if (sc.direct) {
              r = co_await w(asio::buffer(data));
            } else {
              r = co_await meteredWrite(sl, IPv4, b.get(), w, asio::buffer(data));
            }
            auto& [n, err] = r;
            if (err) co_return;
            total += static_cast<int64_t>(n);
            writes++;
          }
        },
        asio::detached);
  }
  double cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  io.run();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpuSeconds() - cpu0;

  double gb = static_cast<double>(total) / 1e9;
  std::printf("%-34s %8.1f MB/s %6.0f ns/write", sc.name, static_cast<double>(total) / elapsed / 1e6,
              elapsed * 1e9 / static_cast<double>(writes));
  double capMbit = 0;
  double burst = 0;
  if (sc.adapterMbit > 0 && (sc.programMbit <= 0 || sc.adapterMbit <= sc.programMbit)) {
    capMbit = sc.adapterMbit;
    burst = sl.limit.load()->out->burst;
  } else if (sc.programMbit > 0) {
    capMbit = sc.programMbit;
    burst = static_cast<double>(LimiterBurst(sc.programMbit * BytesPerMbit));
  }
  if (capMbit > 0) {
    double cap = capMbit * BytesPerMbit;
    double excess = static_cast<double>(total) - cap * elapsed;
    std::printf("  ratio %.4f  after the burst %.4f  excess %+.3f bursts", static_cast<double>(total) / (cap * elapsed),
                (static_cast<double>(total) - burst) / (cap * elapsed), excess / burst);
  }
  std::printf("  cpu %.3f s = %.2f cpu-s/GB\n", cpu, gb > 0 ? cpu / gb : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: pacing_rate [seconds]\n");
    return 2;
  }
  const int writers = 8;
  const size_t big = 64 * 1024;
  std::printf("%d writers, %.1f s per scenario\n", writers, seconds);
  const Scenario scenarios[] = {
      {"adapter 100 Mbit/s, program 200", 100, 200, true, big},
      {"adapter 200 Mbit/s, program 100", 200, 100, true, big},
      {"adapter 1 Gbit/s, program 2", 1000, 2000, true, big},
      {"adapter 2 Gbit/s, program 1", 2000, 1000, true, big},
      {"adapter 8 Gbit/s, no program cap", 8000, 0, true, big},
      {"no caps, metered", 0, 0, true, big},
      {"no caps, no meter", 0, 0, false, big},
      {"no caps, metered, 1500 B", 0, 0, true, 1500},
      {"no caps, no meter, 1500 B", 0, 0, false, 1500},
      {"writer alone, 1500 B", 0, 0, false, 1500, true},
  };
  for (const Scenario& sc : scenarios) run(sc, seconds, writers);
  return 0;
}
