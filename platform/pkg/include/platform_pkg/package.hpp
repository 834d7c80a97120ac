#pragma once
// Installer packages of the platform stand-in. A package is a tar archive
// (or the same members laid out in a folder) holding:
//   PackageInfo   a property list naming the package
//   Bom           one line per payload entry: "<octal mode> <sha256|-> <path>"
//                 (sha256 of a file's bytes; "-" for a folder), sorted by path
//   Payload/...   the files, at their paths relative to the install target
//   Signature     optional: the Ed25519 signature of the Bom, base64
// Only files and folders may be in a payload.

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

KeyPair generate_key();
// The Bom text of a payload.
std::string make_bom(std::vector<Member> payload);
// Signs a Bom; the result is the Signature member's text.
std::expected<std::string, std::string> sign(std::string_view bom, std::string_view secret_key);
// True when the package carries a signature of its Bom by `public_key`.
bool verify_signature(const Package& package, std::string_view public_key);
// Checks that the payload is exactly what the Bom lists (paths, modes,
// contents); the error names the first difference.
std::expected<void, std::string> check_bom(const Package& package);

// Checks a package file (tar) as it streams by, never holding a payload
// file in memory: it carries a signature of its Bom by `public_key`, and its
// payload is exactly what the Bom lists. The error names what failed.
std::expected<void, std::string> verify_package_file(const std::string& path, std::string_view public_key);
// The same check; gives the package's PackageInfo text.
std::expected<std::string, std::string> verify_package_file_info(const std::string& path, std::string_view public_key);

// What a package says it is (PackageInfo's "identifier" and "version").
struct Identity {
  std::string identifier;
  std::string version;
};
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

// Reads a package file (tar) or an expanded package folder.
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
