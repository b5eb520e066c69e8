#pragma once
// How much heap an operation costs, for tests that bound memory: the test executable's operator
// new and delete count the bytes in use (heap_meter.cpp replaces them), and a HeapMeter reports the
// most that was in use at once since it was made, above what was in use then. Allocations of every
// thread count, so measure while nothing else runs.

#include <cstddef>

namespace lc::test {

class HeapMeter {
 public:
  HeapMeter();
  // The highest heap in use since construction, less what was in use at construction.
  [[nodiscard]] size_t Peak() const;

 private:
  size_t base_;
};

}  // namespace lc::test
