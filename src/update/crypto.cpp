#include "update/crypto.h"

#include <gcrypt.h>

#include <mutex>

namespace lc::update {

namespace {

constexpr std::string_view kBase64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Sexp {
  gcry_sexp_t s = nullptr;
  ~Sexp() { gcry_sexp_release(s); }
};

}  // namespace

void InitCrypto() {
  static std::once_flag once;
  std::call_once(once, [] {
    gcry_check_version(nullptr);
    // Only public keys and digests pass through here: no secret needs locked memory.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

bool VerifyEd25519(std::span<const uint8_t, 32> key, std::string_view message, std::span<const uint8_t> sig) {
  if (sig.size() != 64) return false;
  InitCrypto();
  Sexp pub, sigExp, data;
  if (gcry_sexp_build(&pub.s, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32, key.data()) != 0)
    return false;
  if (gcry_sexp_build(&sigExp.s, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32, sig.data() + 32) != 0)
    return false;
  if (gcry_sexp_build(&data.s, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  return gcry_pk_verify(sigExp.s, data.s, pub.s) == 0;
}

Sha256::Sha256() {
  InitCrypto();
  gcry_md_hd_t md = nullptr;
  // Opening a built-in algorithm fails only when memory runs out.
  if (gcry_md_open(&md, GCRY_MD_SHA256, 0) != 0) std::abort();
  md_ = md;
}

Sha256::~Sha256() { gcry_md_close(static_cast<gcry_md_hd_t>(md_)); }

void Sha256::Write(std::string_view data) { gcry_md_write(static_cast<gcry_md_hd_t>(md_), data.data(), data.size()); }

std::string Sha256::HexSum() {
  const unsigned char* sum = gcry_md_read(static_cast<gcry_md_hd_t>(md_), GCRY_MD_SHA256);
  return EncodeHex(std::span<const uint8_t>(sum, 32));
}

std::optional<std::vector<uint8_t>> DecodeHex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string EncodeHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::optional<std::vector<uint8_t>> DecodeBase64URL(std::string_view text) {
  // Without padding a length of 1 modulo 4 cannot occur.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    size_t v = kBase64URL.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string EncodeBase64URL(std::span<const uint8_t> bytes) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = acc << 8 | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64URL[(acc >> bits) & 63];
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out += kBase64URL[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace lc::update
