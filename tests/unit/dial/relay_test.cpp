#include "dial/relay.h"

#include <gtest/gtest.h>

namespace lc::dial {
namespace {

TEST(BufferPool, ReusesAndBoundsIdleBuffers) {
  BufferPool pool(1);
  BufferPool::Buffer a = pool.Get(), b = pool.Get();
  std::byte* first = a.get();
  pool.Put(std::move(a));
  pool.Put(std::move(b));  // beyond the one kept: freed
  EXPECT_EQ(pool.Get().get(), first);
}

}  // namespace
}  // namespace lc::dial
