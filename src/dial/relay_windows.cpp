// Windows has no socket-to-socket copy in the kernel that fits the relay; the portable copy is used.

#include "dial/relay.h"

namespace lc::dial {

asio::awaitable<std::optional<PumpEnd>> kernelPump(tcp::socket&, tcp::socket&, const Tap&) { co_return std::nullopt; }

void ReleaseIdlePipes() {}

}  // namespace lc::dial
