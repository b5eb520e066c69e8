#pragma once
// The completion token of our coroutines: an operation's error comes back as a value beside its
// results, never as an exception. (Asio 1.22 keeps as_tuple in experimental.)

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace lc::net {

inline constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace lc::net
