// Random and mutated byte strings for the SOCKS5 parsers, from a fixed seed. Only what must hold
// for every input is checked: nothing crashes or reads past the input (the sanitizer builds run
// this), NeedMore asks for more than it was given, Done takes no more than it was given and gives a
// plausible host, Refuse carries a reply code, and a Done message parses the same alone and with
// other bytes behind it. LC_FUZZ_ITERATIONS=1000000 runs longer; a failure prints its input as hex.

#include "socks/protocol.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace lc::socks {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSeed = 0x50C55;
constexpr uint64_t kDefaultIterations = 4000;

uint64_t iterations() {
  const char* env = std::getenv("LC_FUZZ_ITERATIONS");
  if (env == nullptr || *env == '\0') return kDefaultIterations;
  char* end = nullptr;
  unsigned long long n = std::strtoull(env, &end, 10);
  if (*end != '\0' || n == 0) {
    ADD_FAILURE() << "LC_FUZZ_ITERATIONS must be a positive whole number, got \"" << env << "\"";
    return kDefaultIterations;
  }
  return n;
}

std::string hex(const Bytes& in) {
  std::string out;
  for (uint8_t b : in) out += fmt::format("{:02x}", b);
  return out;
}

// A copy in a heap block of exactly its size, so that a read past the end is one the address
// sanitizer sees.
class Exact {
 public:
  explicit Exact(std::span<const uint8_t> in) : p_(new uint8_t[in.size()]), n_(in.size()) {
    std::copy(in.begin(), in.end(), p_.get());
  }
  [[nodiscard]] std::span<const uint8_t> Span() const { return {p_.get(), n_}; }

 private:
  std::unique_ptr<uint8_t[]> p_;
  size_t n_;
};

// A complete message's bytes alone, and with each of two bytes behind it.
std::vector<Bytes> alone(const Bytes& in, size_t size) {
  Bytes head(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
  Bytes low = head, high = head;
  low.push_back(0x00);
  high.push_back(0xff);
  return {head, low, high};
}

bool hostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == ':';
}

// What is wrong with the greeting parser's answer to in; empty when nothing is.
std::string checkGreeting(const Bytes& in) {
  Greeting g = ParseGreeting(Exact(in).Span());
  switch (g.status) {
    case Parse::NeedMore:
      if (g.need <= in.size()) return fmt::format("NeedMore asks for {} bytes of {}", g.need, in.size());
      return "";
    case Parse::Done: {
      if (g.size > in.size() || g.size < 3) return fmt::format("Done takes {} bytes of {}", g.size, in.size());
      for (const Bytes& other : alone(in, g.size)) {
        Greeting again = ParseGreeting(Exact(other).Span());
        if (again.status != Parse::Done || again.size != g.size || again.noAuth != g.noAuth) {
          return "the greeting parses differently alone or with other bytes behind it";
        }
      }
      return "";
    }
    case Parse::Refuse:
      return "a greeting has no reply code to refuse with";
    case Parse::Malformed:
      return "";
  }
  return "unknown status";
}

// The same for the request parser.
std::string checkRequest(const Bytes& in) {
  Request r = ParseRequest(Exact(in).Span());
  switch (r.status) {
    case Parse::NeedMore:
      if (r.need <= in.size()) return fmt::format("NeedMore asks for {} bytes of {}", r.need, in.size());
      return "";
    case Parse::Done: {
      if (r.size > in.size() || r.size < 8) return fmt::format("Done takes {} bytes of {}", r.size, in.size());
      if (r.host.empty()) return "Done with an empty host";
      for (char c : r.host) {
        if (!hostByte(c)) return fmt::format("Done with byte {:#04x} in the host", static_cast<uint8_t>(c));
      }
      for (const Bytes& other : alone(in, r.size)) {
        Request again = ParseRequest(Exact(other).Span());
        if (again.status != Parse::Done || again.size != r.size || again.host != r.host || again.port != r.port) {
          return "the request parses differently alone or with other bytes behind it";
        }
      }
      return "";
    }
    case Parse::Refuse:
      if (r.refuse != RepHostUnreachable && r.refuse != RepCommandNotSupported &&
          r.refuse != RepAddressTypeNotSupported) {
        return fmt::format("Refuse with reply code {}", r.refuse);
      }
      return "";
    case Parse::Malformed:
      return "";
  }
  return "unknown status";
}

// Well-formed messages to start mutations from.
std::vector<Bytes> seeds() {
  return {
      {5, 1, 0},
      {5, 3, 0, 1, 2},
      {5, 1, 0, 1, 10, 9, 0, 1, 0, 80},
      {5, 1, 0, 3, 10, 's', 'e', 'r', 'v', 'e', 'r', '.', 'l', 'a', 'b', 1, 187},
      {5, 1, 0, 4, 0xfd, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7},
      {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 9, 0, 1, 0, 7},
  };
}

// Bytes that mean something to the parsers, so that random changes often hit a boundary.
constexpr uint8_t kTelling[] = {0, 1, 2, 3, 4, 5, 7, 8, 0x7f, 0x80, 0xff, ' ', '/', '.', ':', 'a'};

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}

  Bytes Next(const std::vector<Bytes>& from) {
    switch (below(4)) {
      case 0:
        return random();
      case 1: {  // a seed cut short
        Bytes b = from[below(from.size())];
        b.resize(below(b.size() + 1));
        return b;
      }
      default: {  // a seed changed in a few places
        Bytes b = from[below(from.size())];
        for (size_t n = 1 + below(4); n > 0; n--) mutate(b, from);
        return b;
      }
    }
  }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  uint8_t byte() { return below(2) == 0 ? kTelling[below(std::size(kTelling))] : static_cast<uint8_t>(below(256)); }
  // Up to 300 bytes, most often starting with the version byte.
  Bytes random() {
    Bytes b(below(301));
    for (uint8_t& x : b) x = byte();
    if (!b.empty() && below(4) != 0) b[0] = 5;
    return b;
  }
  void mutate(Bytes& b, const std::vector<Bytes>& from) {
    switch (below(5)) {
      case 0:  // change a byte
        if (!b.empty()) b[below(b.size())] = byte();
        break;
      case 1:  // insert one
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(below(b.size() + 1)), byte());
        break;
      case 2:  // remove one
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(below(b.size())));
        break;
      case 3: {  // a message behind it
        const Bytes& more = from[below(from.size())];
        b.insert(b.end(), more.begin(), more.end());
        break;
      }
      default:  // random bytes behind it
        for (size_t n = below(16); n > 0; n--) b.push_back(byte());
        break;
    }
  }

  std::mt19937_64 rng_;
};

TEST(ProtocolFuzz, InvariantsHoldForAnyInput) {
  const uint64_t n = iterations();
  const std::vector<Bytes> from = seeds();
  Mutator m(kSeed);
  for (uint64_t i = 0; i < n; i++) {
    Bytes in = m.Next(from);
    std::string greeting = checkGreeting(in);
    ASSERT_EQ(greeting, "") << "ParseGreeting, iteration " << i << ", input " << hex(in);
    std::string request = checkRequest(in);
    ASSERT_EQ(request, "") << "ParseRequest, iteration " << i << ", input " << hex(in);
  }
}

}  // namespace
}  // namespace lc::socks
