#pragma once
// Installer packages of the platform stand-in. A package is a tar archive
// (or the same members laid out in a folder) holding:
//   PackageInfo   a property list naming the package
//   Bom           one line per payload entry: "<octal mode> <sha256|-> <path>"
//                 (sha256 of a file's bytes; "-" for a folder), sorted by path
//   Payload/...   the files, at their paths relative to the install target
//   Signature     optional: the Ed25519 signature, base64, of the package's
//                 table of contents, which names PackageInfo and the Bom by
//                 their SHA-256: what the package says it is (identifier,
//                 version) is signed together with what it holds
// Only files and folders may be in a payload, and no member may appear twice.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform_pkg {

struct Member {
  bool folder = false;
  std::string path;  // relative to the payload, no leading "/"
  mode_t mode = 0644;
  std::string data;
};

struct Package {
  std::string info;
  std::string bom;
  std::optional<std::string> signature;
  std::vector<Member> payload;
};

struct KeyPair {
  std::string public_key;  // base64
  std::string secret_key;  // base64
};

// What the header members may hold at most; a larger one is refused before
// it is read.
inline constexpr std::size_t kMaxPackageInfoBytes = 64u << 10;
inline constexpr std::size_t kMaxBomBytes = 16u << 20;
inline constexpr std::size_t kMaxSignatureBytes = 4096;

KeyPair generate_key();
// The Bom text of a payload.
std::string make_bom(std::vector<Member> payload);
// An Ed25519 signature (base64) of `message` by `secret_key`, and its check.
std::expected<std::string, std::string> sign_message(std::string_view message, std::string_view secret_key);
bool verify_message(std::string_view message, std::string_view signature, std::string_view public_key);
// The text a package's signature covers: PackageInfo and the Bom, each named
// with its size and SHA-256.
std::string table_of_contents(std::string_view info, std::string_view bom);
// Signs the table of contents of `info` and `bom`; the result is the
// Signature member's text.
std::expected<std::string, std::string> sign(std::string_view info, std::string_view bom, std::string_view secret_key);
// True when the package carries a signature by `public_key` of its
// PackageInfo and Bom as they are.
bool verify_signature(const Package& package, std::string_view public_key);
// Checks that the payload is exactly what the Bom lists (paths, modes,
// contents); the error names the first difference.
std::expected<void, std::string> check_bom(const Package& package);

// What a package says it is (PackageInfo's "identifier" and "version").
struct Identity {
  std::string identifier;
  std::string version;
};

// The whole check of a package read into memory: it carries a signature by
// `public_key` of its PackageInfo and Bom, its PackageInfo names an
// identifier, and its payload is exactly what the Bom lists. Gives the
// signed identity; the error names what failed.
std::expected<Identity, std::string> verify_package(const Package& package, std::string_view public_key);
// The same check of a package file (tar) as it streams by, never holding a
// payload file in memory.
std::expected<void, std::string> verify_package_file(const std::string& path, std::string_view public_key);
std::expected<Identity, std::string> verify_package_file_identity(const std::string& path, std::string_view public_key);
// The PackageInfo text naming a package, as pkgbuild writes it.
std::string make_package_info(std::string_view identifier, std::string_view version);
// None when PackageInfo names no identifier, or one that cannot be a file
// name (only letters, digits, ".", "-" and "_", not starting with ".").
std::optional<Identity> identity_of(std::string_view package_info);
// Dot-separated numbers compared piece by piece (a missing piece is 0, a
// piece that is not a number counts as 0): <0, 0 or >0.
int compare_versions(std::string_view a, std::string_view b);
// The receipt the installer leaves for each package it installs:
// map_path("/var/db/receipts/<identifier>.plist").
std::string receipt_path(std::string_view identifier);
// The version of the installed package with that identifier, from its
// receipt; none when nothing with it was installed.
std::optional<std::string> installed_version(std::string_view identifier);
std::expected<void, std::string> write_receipt(const Identity& identity);

// Reads a package file (tar) or an expanded package folder. PackageInfo and
// the Bom must be there, once each, as plain files within their limits.
std::expected<Package, std::string> read_package(const std::string& path);
// Writes a package file; signs it when `secret_key` is given.
std::expected<void, std::string> write_package(const std::string& path, const std::string& info,
                                               std::vector<Member> payload,
                                               std::optional<std::string> secret_key = std::nullopt);
// Reads a folder tree as payload members.
std::expected<std::vector<Member>, std::string> read_tree(const std::string& root);
// Writes a package's members as a folder (PackageInfo, Bom, Signature, Payload/).
std::expected<void, std::string> expand(const Package& package, const std::string& dir);
// Installs the payload below `target`; refuses a package whose payload does
// not match its Bom.
std::expected<void, std::string> install(const Package& package, const std::string& target);

}  // namespace platform_pkg
