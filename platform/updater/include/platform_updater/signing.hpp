#pragma once
// Ed25519ph signatures of whole files (libsodium's multi-part Ed25519 over
// a SHA-512 pre-hash), read in chunks: a file never sits in memory whole.
// Keys and signatures are base64 (the standard alphabet).

#include <expected>
#include <string>
#include <string_view>

namespace platform_updater {

struct SigningKeyPair {
  std::string publicKey;
  std::string secretKey;
};

SigningKeyPair generateSigningKey();
std::expected<std::string, std::string> signFile(const std::string& path, std::string_view secretKey);
// Nothing on success; the error says what failed (an unreadable file, a
// malformed key or signature, a signature that does not verify).
std::expected<void, std::string> verifyFile(const std::string& path, std::string_view signature,
                                            std::string_view publicKey);

}  // namespace platform_updater
