#pragma once
// The maker's signature of a bundle folder (a plug-in bundle), made with the
// same Ed25519 key as the maker's packages. The bundle's manifest lists
// every entry below the bundle, one line each, "<sha256|-> <path>" (the
// SHA-256 of a file's bytes, "-" for a folder), sorted by path, after a
// first line naming the format; the manifest and the signature of its text
// live inside the bundle, in Contents/_CodeSignature (which the manifest
// leaves out). A bundle may hold only folders and regular files with a
// single link: a symbolic link, FIFO, device, socket or hard-linked file
// fails the check, as does anything not listed or listed and missing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform_pkg {

inline constexpr std::string_view kBundleSignatureFolder = "Contents/_CodeSignature";
inline constexpr std::string_view kBundleManifestName = "CodeResources";
inline constexpr std::string_view kBundleSignatureName = "CodeSignature";

// What a check reads at most; beyond it the bundle is refused.
struct BundleLimits {
  std::uint64_t max_bytes = 256ull << 20;
  std::size_t max_entries = 10000;
};

// The manifest of the opened bundle folder `bundle_dir` as it is now.
std::expected<std::string, std::string> bundle_manifest(int bundle_dir, const BundleLimits& limits = {});

// Writes the manifest and its signature by `secret_key` into the bundle.
std::expected<void, std::string> sign_bundle(const std::string& bundle_path, std::string_view secret_key);

// Checks the opened bundle folder: it carries a signature by `public_key`
// of a manifest that is exactly the bundle's. Files are hashed as they are
// read, never held whole. The error names what failed.
std::expected<void, std::string> verify_bundle(int bundle_dir, std::string_view public_key,
                                               const BundleLimits& limits = {});

// The version the opened bundle folder names (CFBundleVersion of its
// Contents/Info.plist, read without following a link); none when it names
// none or the property list cannot be read.
std::optional<std::string> bundle_version(int bundle_dir);

}  // namespace platform_pkg
