#pragma once
// The SOCKS5 proxy mode's server (RFC 1928, CONNECT without authentication). Every accepted client
// runs where the server places it, from the handshake through the balanced dial to the end of the
// relay: on the next network thread's io_context (the runtime hands them out in turn), or on a
// strand of its own. Names are connected over IPv4; the reply's bound address is always 0.0.0.0:0.

#include <chrono>
#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "dial/balancer.h"

namespace lc::socks {

using asio::ip::tcp;

struct SocksOptions {
  // The greeting and the request must arrive within this time of the accept, and the reply must be
  // written within it; the dial in between has its own deadlines.
  Duration handshakeTimeout = std::chrono::seconds(15);
  // Where each accepted client runs: a strand, or an io_context run by one thread. Empty: a new
  // strand of the listener's executor.
  std::function<asio::any_io_executor()> place{};
};

// Accepts clients until accepting fails (the listener was closed), each handled where place puts
// it; returns the accept error. Brief shortages of descriptors or memory are waited out.
asio::awaitable<Error> ServeSocks5(tcp::acceptor& ln, dial::Balancer& b, SocksOptions opts = {});

// One client: the method exchange, the request, the balanced dial, the reply and the relay. Runs
// on the client socket's executor (a strand, or an io_context run by one thread). A client that
// goes away while its dial runs stops the dial.
asio::awaitable<void> handleSocks5(dial::Balancer& b, tcp::socket client, SocksOptions opts = {});

}  // namespace lc::socks
