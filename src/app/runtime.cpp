#include "app/runtime.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace lc::app {

namespace {

unsigned threadCount(unsigned asked) {
  if (asked > 0) return asked;
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned threads)
    : threads_(threadCount(threads)),
      net_(static_cast<int>(threads_)),
      work_(asio::make_work_guard(net_)),
      blocking_(2) {}

Runtime::~Runtime() {
  Stop();
  blocking_.stop();
  blocking_.join();
}

void Runtime::Run() {
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < threads_; i++) extra.emplace_back([this] { net_.run(); });
  net_.run();
  for (std::thread& t : extra) t.join();
}

void Runtime::Stop() {
  work_.reset();
  net_.stop();
}

}  // namespace lc::app
