// Balanced choices per second: concurrent acquire/ReleaseFor pairs from two threads over 2 to 8
// up internet slots, with fixed weights and in automatic mode with 100 tracked connections per slot.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "links/scheduler.h"

namespace {

using lc::links::IPv4;
using lc::links::Scheduler;
using lc::links::SlotPtr;

std::unique_ptr<Scheduler> shared;

std::unique_ptr<Scheduler> makeScheduler(int slots, bool autoMode) {
  lc::links::SchedulerOptions o;
  o.octets = [](int) { return std::optional<lc::nics::OctetCounts>(); };
  o.seed = 1;
  auto s = std::make_unique<Scheduler>(std::move(o));
  std::vector<lc::nics::Nic> scan;
  for (int i = 0; i < slots; i++) {
    lc::nics::Nic n;
    n.Name = "nic" + std::to_string(i);
    n.IP = asio::ip::make_address_v4("10.0." + std::to_string(i) + ".2");
    n.Weight = 1 + i % 3;
    scan.push_back(n);
  }
  s->Update(scan);
  s->SetAuto(autoMode);
  for (const SlotPtr& sl : s->Slots()) {
    s->SetState(*sl, IPv4, true);
    if (!autoMode) continue;
    for (int k = 0; k < 100; k++) {
      (void)s->AcquireNamed(IPv4, sl->Name);
      (void)s->track(*sl, IPv4);
    }
  }
  return s;
}

void BM_AcquireRelease(benchmark::State& state) {
  if (state.thread_index() == 0) shared = makeScheduler(static_cast<int>(state.range(0)), state.range(1) != 0);
  const lc::links::KeySet none;
  for (auto _ : state) {
    SlotPtr sl = shared->acquire(IPv4, none);
    Scheduler::ReleaseFor(*sl, IPv4);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcquireRelease)->ArgNames({"slots", "auto"})->ArgsProduct({{2, 4, 8}, {0, 1}})->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
