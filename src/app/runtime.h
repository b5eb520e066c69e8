#pragma once
// The engine's executors: one io_context for the network work, run by as many threads as the
// machine has cores (at least 2), and a small pool for blocking work (adapter discovery, counter
// files, the status file, printing), so that no network thread ever waits on the OS.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

namespace lc::app {

class Runtime {
 public:
  // threads: the io_context's threads; 0 for the number of cores, at least 2.
  explicit Runtime(unsigned threads = 0);
  // Stops everything and waits for the threads.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& net() { return net_; }
  [[nodiscard]] asio::thread_pool& blocking() { return blocking_; }

  // Runs the io_context on its threads, this one included, until Stop.
  void Run();
  // Makes Run return; callable from any thread.
  void Stop();

 private:
  const unsigned threads_;
  asio::io_context net_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
};

}  // namespace lc::app
