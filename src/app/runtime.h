#pragma once
// The engine's executors: one io_context per network thread, as many as the machine has cores (at
// least 2), each run by its own thread, and a small pool for blocking work (adapter discovery,
// counter files, the status file, printing), so that no network thread ever waits on the OS.
//
// A flow lives on one network context from accept to close: listeners hand accepted connections to
// NextNet in turn. A context run by one thread serializes everything on it, as a strand would, at
// no cost; work that is not a flow's (listeners, probes, the diagnostic pages) runs on net().

#include <atomic>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace lc::app {

class Runtime {
 public:
  // threads: the network threads; 0 for the number of cores, at least 2.
  explicit Runtime(unsigned threads = 0);
  // Stops everything and waits for the threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first network context: listeners and the engine's own loops.
  [[nodiscard]] asio::io_context& net() { return nets_.front()->io; }
  // The network contexts' executors in turn, for handing out flows; callable from any thread.
  [[nodiscard]] asio::io_context::executor_type NextNet();
  // Every network context's executor, in order.
  [[nodiscard]] std::vector<asio::any_io_executor> NetExecutors();
  [[nodiscard]] size_t NetThreads() const { return nets_.size(); }
  [[nodiscard]] asio::thread_pool& blocking() { return blocking_; }

  // Runs every network context on its own thread, net() on this one, until Stop.
  void Run();
  // Makes Run return; callable from any thread.
  void Stop();

 private:
  // A network context that can drop its pending work before any context is destroyed: a flow's
  // pending accept on one context holds a socket of another, so every context must let go of its
  // pending operations while all of them still exist.
  class Context : public asio::io_context {
   public:
    using asio::io_context::io_context;
    void DropPending() { shutdown(); }
  };
  struct Net {
    // Concurrency hint 1: only this context's thread runs it, so Asio skips the hand-offs between
    // threads that a shared context needs.
    Context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  };
  std::vector<std::unique_ptr<Net>> nets_;
  std::atomic<size_t> next_{0};  // relaxed: only spreads flows over the contexts
  asio::thread_pool blocking_;
};

}  // namespace lc::app
