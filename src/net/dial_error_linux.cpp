#include "net/dial_error.h"

#include <cerrno>

#include <asio/error.hpp>

namespace lc::net {

bool isResolveError(const std::error_code& ec) {
  return ec.category() == asio::error::get_netdb_category() || ec.category() == asio::error::get_addrinfo_category();
}

std::span<const CodeClass> nativeCodes() { return PosixCodes(); }

std::error_code addressNotAvailable() { return osError(EADDRNOTAVAIL); }

}  // namespace lc::net
