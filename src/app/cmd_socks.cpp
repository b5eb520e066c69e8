// lanecaster socks: a SOCKS5 proxy on a loopback address (another only with -allow-lan) whose
// connections are balanced over the internet adapters. No administrator rights, no rules, no status
// file.

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>

#include "app/boot.h"
#include "app/commands.h"
#include "app/common.h"
#include "app/socks_listen.h"
#include "base/log.h"
#include "net/dial_error.h"
#include "net/sockopt.h"
#include "socks/socks5.h"

namespace lc::app {

using asio::ip::tcp;

int cmdSocks(std::string_view, std::span<const std::string> args, const Io& io) {
  FlagSet fs("socks");
  CommonFlags c;
  RegisterCommon(fs, c);
  std::string listen;
  bool allowLan = false;
  fs.String(&listen, "listen", "127.0.0.1:1080", "SOCKS5 listen address: a loopback one unless -allow-lan is given");
  fs.Bool(&allowLan, "allow-lan", false,
          "let -listen be an address other machines can reach; any of them can then use the proxy, without a "
          "password");
  if (auto exit = fs.Parse(args)) {
    io.err(exit->message);
    return exit->status;
  }
  if (Error e = PrepareStateAndLog(c)) return die(io, e);

  Runtime rt;
  // Checked before the engine starts: a proxy open to the network is refused at once.
  Result<tcp::endpoint> at = SocksListenEndpoint(rt.net(), listen, allowLan);
  if (!at) return die(io, at.error());
  // No mode function: this mode publishes no status file. No note printer either.
  Result<Engine> eng = boot(c, rt, nullptr);
  if (!eng) return die(io, eng.error());

  tcp::acceptor ln(rt.net());
  if (auto [op, ec] = net::ListenTCP(ln, *at); ec) {
    return die(io, Errorf("listen on {}: {}: {}", listen, op, net::errorText(ec)));
  }
  if (!at->address().is_loopback()) log::Write(LanWarning(listen));
  log::Printf("Lanecaster SOCKS5 listening on {}\n", listen);

  Error served;
  // Each client lives on the next network thread, from its handshake to the end of its relay.
  socks::SocksOptions so;
  so.place = [&rt] { return asio::any_io_executor(rt.NextNet()); };
  asio::co_spawn(rt.net(), socks::ServeSocks5(ln, *eng->balancer, std::move(so)), [&](std::exception_ptr ex, Error e) {
    served = ex ? MakeError("the SOCKS5 server stopped unexpectedly") : std::move(e);
    rt.Stop();
  });
  rt.Run();
  return die(io, served);
}

}  // namespace lc::app
