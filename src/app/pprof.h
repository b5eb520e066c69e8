#pragma once
// The diagnostic pages (-pprof): a small HTTP/1.0 server on a loopback address that answers GET
// requests under /debug/pprof/ with plain-text pages: the threads, the memory figures and whatever
// the engine registers (slots, open flows, meters). Each request runs on a strand of its own, is
// read and answered within 10 seconds (at most 8 KiB of header), and its connection closed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"

namespace lc::app {

// Where the pages live.
inline constexpr std::string_view PprofPath = "/debug/pprof/";

// Builds one page's text when it is asked for; called on a network thread, so it must not block.
using DiagPage = std::function<std::string()>;

class DiagServer : public std::enable_shared_from_this<DiagServer> {
 public:
  explicit DiagServer(asio::io_context& io);

  // Adds (or replaces) the page at /debug/pprof/<name>, listed on the index with its title.
  void Handle(std::string name, std::string title, DiagPage page);
  // The listener's address.
  [[nodiscard]] asio::ip::tcp::endpoint Address() const { return address_; }
  // The page's text and status for a request path: 200 with the page, or 404.
  [[nodiscard]] std::pair<int, std::string> Respond(std::string_view path) const;
  // Stops accepting (the pages already being served finish).
  void Close();
  // How often accepting a connection failed (out of descriptors); each failure pauses the
  // listener for a moment instead of trying again at full speed.
  [[nodiscard]] uint64_t AcceptFailures() const { return acceptFailures_.load(std::memory_order_relaxed); }

 private:
  friend Result<std::shared_ptr<DiagServer>> startPprof(std::string_view address, asio::io_context& io);
  // Accepts connections and serves each on a strand of its own; runs on the listener's strand,
  // where Close reaches it too.
  static asio::awaitable<void> acceptLoop(std::shared_ptr<DiagServer> server, asio::io_context& io);
  struct Page {
    std::string name, title;
    DiagPage build;
  };

  asio::ip::tcp::acceptor ln_;  // on a strand: the accept loop and Close meet there
  asio::ip::tcp::endpoint address_;
  mutable std::mutex mu_;    // guards pages_
  std::vector<Page> pages_;  // in the order they were added
  // relaxed: a figure for diagnostics and tests; it orders nothing.
  std::atomic<uint64_t> acceptFailures_{0};
};

// Checks the address (host:port, the host a loopback IP address), listens there, serves the pages
// from the io_context's threads and prints "pprof on http://<address>/debug/pprof/".
[[nodiscard]] Result<std::shared_ptr<DiagServer>> startPprof(std::string_view address, asio::io_context& io);

}  // namespace lc::app
