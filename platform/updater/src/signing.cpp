/*
 * Creates Ed25519 key pairs and signs and checks whole files, with keys and signatures passed
 * around as base64 text. Signing and checking both feed the file through hashFile into libsodium's
 * multi-part state, so a file of any size needs only one fixed buffer. The multi-part scheme signs
 * a hash of the data, so its signatures do not match those of libsodium's one-shot crypto_sign
 * calls. Failures come back as text in std::expected, except that key generation returns an empty
 * pair.
 */
#include "platform_updater/signing.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace platform_updater {

namespace {

std::string toBase64(const unsigned char* data, std::size_t size) {
  // The encoded length counts the closing NUL, which the resize below cuts off: a 64-byte
  // signature takes 89 bytes here and ends as 88 characters.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  ::sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::vector<unsigned char>> fromBase64(std::string_view text, std::size_t expected) {
  // One spare byte lets input that is one byte too long decode and then fail the length test;
  // anything longer fails in the decoder itself.
  std::vector<unsigned char> out(expected + 1);
  std::size_t len = 0;
  // Spaces and newlines are skipped, so a key read from a file with a trailing newline still
  // decodes. With no end pointer given, other leftover characters make the call fail.
  if (::sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \n", &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != expected) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Feeds the file to the multi-part state in chunks.
std::expected<void, std::string> hashFile(const std::string& path, crypto_sign_state& state) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(path + ": " + std::strerror(errno));
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so the read's error is kept first.
      const int e = errno;
      ::close(fd);
      return std::unexpected(path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    ::crypto_sign_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

SigningKeyPair generateSigningKey() {
  if (::sodium_init() < 0) return {};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  ::crypto_sign_keypair(pk, sk);
  SigningKeyPair pair{toBase64(pk, sizeof pk), toBase64(sk, sizeof sk)};
  ::sodium_memzero(sk, sizeof sk);
  return pair;
}

std::expected<std::string, std::string> signFile(const std::string& path, std::string_view secretKey) {
  if (::sodium_init() < 0) return std::unexpected("libsodium could not start");
  auto sk = fromBase64(secretKey, crypto_sign_SECRETKEYBYTES);
  if (!sk) return std::unexpected("the secret key is not a base64 Ed25519 key");
  crypto_sign_state state;
  ::crypto_sign_init(&state);
  if (auto read = hashFile(path, state); !read) return std::unexpected(read.error());
  unsigned char sig[crypto_sign_BYTES];
  ::crypto_sign_final_create(&state, sig, nullptr, sk->data());
  ::sodium_memzero(sk->data(), sk->size());
  return toBase64(sig, sizeof sig);
}

std::expected<void, std::string> verifyFile(const std::string& path, std::string_view signature,
                                            std::string_view publicKey) {
  if (::sodium_init() < 0) return std::unexpected("libsodium could not start");
  auto pk = fromBase64(publicKey, crypto_sign_PUBLICKEYBYTES);
  if (!pk) return std::unexpected("the public key is not a base64 Ed25519 key");
  auto sig = fromBase64(signature, crypto_sign_BYTES);
  if (!sig) return std::unexpected("the signature is not a base64 Ed25519 signature");
  crypto_sign_state state;
  ::crypto_sign_init(&state);
  if (auto read = hashFile(path, state); !read) return std::unexpected(read.error());
  // The signature must be made by signFile's multi-part scheme over the same bytes.
  if (::crypto_sign_final_verify(&state, sig->data(), pk->data()) != 0) {
    return std::unexpected("the signature does not match the file");
  }
  return {};
}

}  // namespace platform_updater
