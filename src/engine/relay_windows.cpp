// Windows has no socket-to-socket copy in the kernel that fits the relay; the portable copy is used.

#include "engine/relay.h"

namespace lc::engine {

asio::awaitable<std::optional<PumpEnd>> kernelPump(tcp::socket&, tcp::socket&, std::atomic<int64_t>&, FlowActivity&) {
  co_return std::nullopt;
}

}  // namespace lc::engine
