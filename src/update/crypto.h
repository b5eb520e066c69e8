#pragma once
// The cryptography of updates, over libgcrypt: Ed25519 verification, SHA-256, and the text forms
// of keys, digests and signatures.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lc::update {

// Whether sig (64 bytes) is a valid Ed25519 signature of message under key (32 bytes).
[[nodiscard]] bool VerifyEd25519(std::span<const uint8_t, 32> key, std::string_view message,
                                 std::span<const uint8_t> sig);

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Write(std::string_view data);
  // The digest as lower-case hexadecimal; the hash cannot be written to afterwards.
  [[nodiscard]] std::string HexSum();

 private:
  void* md_;  // gcry_md_hd_t
};

// Bytes from hexadecimal of either case; nothing when the text is not hexadecimal.
[[nodiscard]] std::optional<std::vector<uint8_t>> DecodeHex(std::string_view text);
[[nodiscard]] std::string EncodeHex(std::span<const uint8_t> bytes);
// Bytes from URL-safe Base64 without padding; nothing when the text is not that.
[[nodiscard]] std::optional<std::vector<uint8_t>> DecodeBase64URL(std::string_view text);
[[nodiscard]] std::string EncodeBase64URL(std::span<const uint8_t> bytes);

// Sets libgcrypt up once per process; every use of it calls this first.
void InitCrypto();

}  // namespace lc::update
