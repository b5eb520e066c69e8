#pragma once
// The figures of a frame benchmark: milliseconds per frame and frames per second, from the
// iterations of the run (real time).

#include <benchmark/benchmark.h>

inline void FrameCounters(benchmark::State& state) {
  state.counters["ms_per_frame"] =
      benchmark::Counter(double(state.iterations()) / 1e3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
