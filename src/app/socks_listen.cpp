#include "app/socks_listen.h"

#include <fmt/format.h>

#include "app/hostport.h"
#include "net/dial_error.h"
#include "nics/nics.h"

namespace lc::app {

namespace {

using asio::ip::tcp;

// The endpoint a -listen text names, whoever can reach it.
Result<tcp::endpoint> resolve(asio::io_context& io, std::string_view text) {
  Result<HostPort> hp = SplitHostPort(text);
  if (!hp) return Fail(Wrap("listen", hp.error()));
  Result<uint16_t> port = ParsePort(hp->port);
  if (!port) return Fail(Errorf("listen on {}: {}", text, port.error().message));
  if (hp->host.empty()) return tcp::endpoint(tcp::v4(), *port);
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    ip = nics::Unmap(ip);
    if (!ip.is_v4()) return Fail(Errorf("listen on {}: {} is not an IPv4 address", text, hp->host));
    return tcp::endpoint(ip, *port);
  }
  tcp::resolver resolver(io);
  auto found = resolver.resolve(tcp::v4(), hp->host, "", ec);
  if (ec || found.empty()) {
    return Fail(Errorf("listen on {}: look up {}: {}", text, hp->host, ec ? net::errorText(ec) : "no IPv4 address"));
  }
  return tcp::endpoint(found.begin()->endpoint().address(), *port);
}

}  // namespace

Result<tcp::endpoint> SocksListenEndpoint(asio::io_context& io, std::string_view text, bool allowLan) {
  Result<tcp::endpoint> at = resolve(io, text);
  if (!at || allowLan || at->address().is_loopback()) return at;
  return Fail(Errorf(
      "-listen {} is not a loopback address: any machine that can reach it could use the proxy without a password "
      "(give -allow-lan to allow that)",
      text));
}

std::string LanWarning(std::string_view text) {
  return fmt::format("warning: -allow-lan: any machine that can reach {} can use this proxy, without a password\n",
                     text);
}

}  // namespace lc::app
