#include "app/runtime.h"

#include <algorithm>
#include <thread>

namespace lc::app {

namespace {

unsigned threadCount(unsigned asked) {
  if (asked > 0) return asked;
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned threads) : blocking_(2) {
  const unsigned n = threadCount(threads);
  nets_.reserve(n);
  for (unsigned i = 0; i < n; i++) nets_.push_back(std::make_unique<Net>());
}

Runtime::~Runtime() {
  Stop();
  blocking_.stop();
  blocking_.join();
  for (const std::unique_ptr<Net>& n : nets_) n->io.DropPending();
}

asio::io_context::executor_type Runtime::NextNet() {
  size_t i = next_.fetch_add(1, std::memory_order_relaxed) % nets_.size();
  return nets_[i]->io.get_executor();
}

std::vector<asio::any_io_executor> Runtime::NetExecutors() {
  std::vector<asio::any_io_executor> out;
  for (const std::unique_ptr<Net>& n : nets_) out.emplace_back(n->io.get_executor());
  return out;
}

void Runtime::Run() {
  std::vector<std::thread> extra;
  for (size_t i = 1; i < nets_.size(); i++) extra.emplace_back([&io = nets_[i]->io] { io.run(); });
  nets_.front()->io.run();
  for (std::thread& t : extra) t.join();
}

void Runtime::Stop() {
  for (const std::unique_ptr<Net>& n : nets_) {
    n->work.reset();
    n->io.stop();
  }
}

}  // namespace lc::app
