#include "net/dial_error.h"

#include <winsock2.h>

namespace lc::net {

// Asio reports resolver failures as WSA codes in the system category here; the Winsock table
// lists them.
bool isResolveError(const std::error_code&) { return false; }

std::span<const CodeClass> nativeCodes() { return WinsockCodes(); }

std::error_code addressNotAvailable() { return osError(WSAEADDRNOTAVAIL); }

}  // namespace lc::net
