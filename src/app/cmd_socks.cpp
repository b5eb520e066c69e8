// lanecaster socks: a SOCKS5 proxy on a loopback address whose connections are balanced over the
// internet adapters. No administrator rights, no rules, no status file.

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>

#include "app/boot.h"
#include "app/commands.h"
#include "app/common.h"
#include "app/hostport.h"
#include "base/log.h"
#include "net/dial_error.h"
#include "net/sockopt.h"
#include "nics/nics.h"
#include "socks/socks5.h"

namespace lc::app {

namespace {

using asio::ip::tcp;

// The IPv4 endpoint of a -listen text: an IPv4 address, a name with an IPv4 address, or an empty
// host for every address.
Result<tcp::endpoint> listenEndpoint(asio::io_context& io, const std::string& text) {
  Result<HostPort> hp = SplitHostPort(text);
  if (!hp) return Fail(Wrap("listen tcp4", hp.error()));
  Result<uint16_t> port = ParsePort(hp->port);
  if (!port) return Fail(Errorf("listen tcp4 {}: {}", text, port.error().message));
  if (hp->host.empty()) return tcp::endpoint(tcp::v4(), *port);
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(hp->host, ec);
  if (!ec) {
    ip = nics::Unmap(ip);
    if (!ip.is_v4()) return Fail(Errorf("listen tcp4 {}: {} is not an IPv4 address", text, hp->host));
    return tcp::endpoint(ip, *port);
  }
  // A name: its first IPv4 address (looked up once, before anything is served).
  tcp::resolver resolver(io);
  auto found = resolver.resolve(tcp::v4(), hp->host, "", ec);
  if (ec || found.empty()) {
    return Fail(Errorf("listen tcp4 {}: lookup {}: {}", text, hp->host, ec ? net::errorText(ec) : "no IPv4 address"));
  }
  return tcp::endpoint(found.begin()->endpoint().address(), *port);
}

}  // namespace

int cmdSocks(std::string_view, std::span<const std::string> args, const Io& io) {
  FlagSet fs("socks");
  common c;
  registerCommon(fs, c);
  std::string listen;
  fs.String(&listen, "listen", "127.0.0.1:1080", "SOCKS5 listen address");
  if (auto exit = fs.Parse(args)) {
    io.err(exit->message);
    return exit->status;
  }
  if (Error e = setup(c)) return die(io, e);

  Runtime rt;
  // No mode function: this mode publishes no status file. No note printer either.
  Result<Engine> eng = boot(c, rt, nullptr);
  if (!eng) return die(io, eng.error());

  Result<tcp::endpoint> at = listenEndpoint(rt.net(), listen);
  if (!at) return die(io, at.error());
  tcp::acceptor ln(rt.net());
  if (auto [op, ec] = net::ListenTCP(ln, *at); ec) {
    return die(io, Errorf("listen tcp4 {}: {}: {}", listen, op, net::errorText(ec)));
  }
  log::Printf("Lanecaster SOCKS5 listening on {}\n", listen);

  Error served;
  // Each client lives on the next network thread, from its handshake to the end of its relay.
  socks::SocksOptions so;
  so.place = [&rt] { return asio::any_io_executor(rt.NextNet()); };
  asio::co_spawn(rt.net(), socks::ServeSocks5(ln, *eng->B, std::move(so)), [&](std::exception_ptr ex, Error e) {
    served = ex ? MakeError("the SOCKS5 server stopped unexpectedly") : std::move(e);
    rt.Stop();
  });
  rt.Run();
  return die(io, served);
}

}  // namespace lc::app
