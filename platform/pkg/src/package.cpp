/*
 * Builds, reads, checks and unpacks packages made of a PackageInfo, a Bom, an optional Signature
 * and a Payload tree, held either as a folder or as a tar archive. Trust runs as a chain: the
 * signature covers a short table with the sizes and hashes of PackageInfo and Bom, and the Bom in
 * turn lists mode, hash and path for the payload members. Reading a package proves nothing by
 * itself, so read_package has to be followed by verify_package before its identity or contents are
 * relied on. verify_package_file_identity runs the same chain straight from an archive, hashing
 * payload files as they stream past. Because signatures and Bom comparisons work on exact text,
 * the line formats and the sort order by path must stay identical wherever they are produced.
 */
#include "platform_pkg/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "platform/paths.h"
#include "plist_tool/plist.hpp"

namespace platform_pkg {

namespace fs = std::filesystem;

namespace {

// Archive names lose their trailing slashes before they are compared, so the payload's own folder
// arrives as "Payload" and does not match this prefix. Readers handle that name in a separate
// branch.
constexpr std::string_view PAYLOAD = "Payload/";
// First line of the text that gets signed. Changing even one character makes every signature made
// before the change fail to verify.
constexpr std::string_view kTocHeader = "kestrella package table of contents 1\n";
constexpr std::string_view kNotSigned = "no valid signature by the given key of the package's PackageInfo and Bom";
constexpr std::string_view kUnnamed = "the signed PackageInfo names no package identifier";

// The static local runs sodium_init on the first call only, even when several threads arrive
// together, so each entry point that needs libsodium can simply call this first.
void init_sodium() {
  static const int ready = ::sodium_init();
  (void)ready;
}

std::string to_base64(const unsigned char* data, std::size_t size) {
  // The length libsodium reports includes the closing NUL: 32 bytes give 45, of which 44 are text.
  // The resize below cuts the string back to the text, or the NUL would end up inside keys and
  // signatures.
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  ::sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Decodes base64 that must yield exactly the expected number of bytes. Spaces and newlines are
// skipped, so a key read from a file with a final newline still decodes. Text that is too long,
// too short or holds other characters gives nullopt, which lets callers use the result as a
// fixed-size key or signature without checking its length again.
std::optional<std::string> from_base64(std::string_view text, std::size_t expected) {
  std::string out(expected, '\0');
  std::size_t len = 0;
  if (::sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \n",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != expected) {
    return std::nullopt;
  }
  return out;
}

// Streamed SHA-256, as lower-case hex.
class Sha256 {
 public:
  // Digest failures abort the process rather than return an error, so no caller can carry on with
  // a hash that was not computed. The class owns the context and cannot be copied, since two
  // owners would free it twice.
  Sha256() : context_(::EVP_MD_CTX_new()) {
    if (context_ == nullptr || ::EVP_DigestInit_ex(context_, ::EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Sha256() { ::EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size) {
    if (size != 0 && ::EVP_DigestUpdate(context_, data, size) != 1) std::abort();
  }
  // Finishes the digest, so call it once and after the last update; the context accepts no more
  // data afterwards.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (::EVP_DigestFinal_ex(context_, digest, &length) != 1) std::abort();
    std::string out;
    out.reserve(2 * length);
    // Two digits per byte with a leading zero, so 0x0a becomes "0a" and a SHA-256 is always 64
    // characters. Bom lines are compared as text and depend on this form.
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* context_;
};

std::string sha256_hex(std::string_view data) {
  Sha256 sha;
  sha.update(data.data(), data.size());
  return sha.hex();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Escapes text for use between tags. Quotes are left alone, so the result is not meant for
// attribute values. Each source character is looked at once, which keeps the ampersand of an added
// "&lt;" from being escaped again.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The most a header member (PackageInfo, Bom, Signature) may hold; 0 for
// any other name.
std::size_t header_limit(std::string_view name) {
  if (name == "PackageInfo") return kMaxPackageInfoBytes;
  if (name == "Bom") return kMaxBomBytes;
  if (name == "Signature") return kMaxSignatureBytes;
  return 0;
}

// A header member of a package folder: a plain file, opened without
// following a link, within its limit. None when it is not there.
std::expected<std::optional<std::string>, std::string> read_header_file(const fs::path& dir, std::string_view name) {
  const fs::path path = dir / name;
  // O_NONBLOCK keeps the open from hanging on a FIFO placed under a header name, and O_NOFOLLOW
  // makes a link fail here. The type and size are then taken from the open descriptor, so they
  // describe the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Absence is not an error at this level: the caller knows that Signature may be missing while
    // PackageInfo and Bom may not.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(fmt::format("{}: {}", name, std::strerror(errno)));
  }
  struct stat st {};
  std::string error;
  std::string data;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = fmt::format("{}: not a plain file", name);
  } else if (static_cast<std::uint64_t>(st.st_size) > header_limit(name)) {
    error = fmt::format("{}: holds {} bytes, more than the {} it may", name, st.st_size, header_limit(name));
  } else {
    data.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, so the offset moves on by what arrived. If the
    // file shrank after fstat, the loop stops at its new end and the resize below drops the unused
    // tail.
    while (done < data.size()) {
      const ssize_t n = ::pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    data.resize(done);
  }
  ::close(fd);
  if (!error.empty()) return std::unexpected(error);
  return data;
}

// A payload path must stay inside the payload.
bool safe_relative(std::string_view path) {
  // An absolute path has to be refused because joining it to a folder with the path operator "/"
  // would discard that folder.
  if (path.empty() || path.front() == '/') return false;
  // Components are compared whole, so "a..b" passes while "lib/../tool" is refused even though it
  // would resolve to a place inside the payload.
  for (const auto& part : fs::path(path)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

}  // namespace

// Both halves come back as base64 text, the form in which sign_message and verify_message expect
// their keys.
KeyPair generate_key() {
  init_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  ::crypto_sign_keypair(pk, sk);
  return KeyPair{to_base64(pk, sizeof pk), to_base64(sk, sizeof sk)};
}

// Gives one line per member: octal mode, hash, path. A folder bin with mode 0755 becomes "755 -
// bin"; a file has its 64-digit hash in place of the dash. The vector is taken by value and sorted
// here, so the text depends on the members and not on the order in which they were collected.
std::string make_bom(std::vector<Member> payload) {
  std::ranges::sort(payload, {}, &Member::path);
  std::string out;
  for (const Member& m : payload) {
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type bits,
    // which the dash for folders already tells apart.
    out += fmt::format("{:o} {} {}\n", m.mode & 07777, m.folder ? "-" : sha256_hex(m.data), m.path);
  }
  return out;
}

// This is the message that gets signed. It names the payload only through the Bom's hash, which is
// enough because a changed payload file changes its Bom line. Signing and verifying must both
// build the text here, byte for byte the same.
std::string table_of_contents(std::string_view info, std::string_view bom) {
  return fmt::format("{}PackageInfo {} {}\nBom {} {}\n", kTocHeader, info.size(), sha256_hex(info), bom.size(),
                     sha256_hex(bom));
}

// Makes a detached Ed25519 signature. The key must decode to the full libsodium secret key of
// crypto_sign_SECRETKEYBYTES, as generate_key returns it; anything else is reported as an error
// before signing.
std::expected<std::string, std::string> sign_message(std::string_view message, std::string_view secret_key) {
  init_sodium();
  auto sk = from_base64(secret_key, crypto_sign_SECRETKEYBYTES);
  if (!sk) return std::unexpected("the secret key is not a base64 Ed25519 key");
  unsigned char sig[crypto_sign_BYTES];
  ::crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         reinterpret_cast<const unsigned char*>(sk->data()));
  return to_base64(sig, sizeof sig);
}

// A key or signature that does not decode to its exact length counts as a failed verification, so
// callers see one answer for malformed and for wrong input.
bool verify_message(std::string_view message, std::string_view signature, std::string_view public_key) {
  init_sodium();
  auto pk = from_base64(public_key, crypto_sign_PUBLICKEYBYTES);
  auto sig = from_base64(signature, crypto_sign_BYTES);
  if (!pk || !sig) return false;
  return ::crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                       reinterpret_cast<const unsigned char*>(pk->data())) == 0;
}

std::expected<std::string, std::string> sign(std::string_view info, std::string_view bom, std::string_view secret_key) {
  return sign_message(table_of_contents(info, bom), secret_key);
}

// A package without a signature returns false before any hash is computed. Payload contents are
// not looked at here; check_bom ties them to the signed Bom.
bool verify_signature(const Package& package, std::string_view public_key) {
  return package.signature &&
         verify_message(table_of_contents(package.info, package.bom), *package.signature, public_key);
}

// The order matters: the signature is checked first, so PackageInfo is parsed and the Bom compared
// only once both are known to be what the key's holder signed. An identity is returned only if all
// three steps pass.
std::expected<Identity, std::string> verify_package(const Package& package, std::string_view public_key) {
  if (!verify_signature(package, public_key)) return std::unexpected(std::string(kNotSigned));
  auto identity = identity_of(package.info);
  if (!identity) return std::unexpected(std::string(kUnnamed));
  if (auto matches = check_bom(package); !matches) return std::unexpected(matches.error());
  return *identity;
}

// Rebuilds the Bom from the payload and compares the two texts exactly, so extra, missing or
// changed members, modes and paths all count as a mismatch. The line-by-line pass below serves
// only to name the first difference in the error.
std::expected<void, std::string> check_bom(const Package& package) {
  const std::string actual = make_bom(package.payload);
  if (actual == package.bom) return {};
  std::istringstream want(package.bom), got(actual);
  std::string a, b;
  while (true) {
    const bool more_a = static_cast<bool>(std::getline(want, a));
    const bool more_b = static_cast<bool>(std::getline(got, b));
    if (!more_a && !more_b) break;
    // The flags are compared as well as the strings, because a getline that fails at the end of a
    // stream can leave the previous line in its string. The side that has run out is shown as
    // empty.
    if (a != b || more_a != more_b) {
      return std::unexpected(fmt::format("payload does not match the Bom: Bom has \"{}\", payload has \"{}\"",
                                         more_a ? a : "", more_b ? b : ""));
    }
  }
  // Reached when the texts differ but no line does, for example when the Bom lacks its final
  // newline.
  return std::unexpected("payload does not match the Bom");
}

// Collects the tree under root with paths relative to it, holding file contents in memory. Links
// are neither followed nor packed: symlink_status reports the link itself, which then falls into
// the error branch, as do sockets and devices.
std::expected<std::vector<Member>, std::string> read_tree(const std::string& root) {
  std::vector<Member> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto st = it->symlink_status();
    const std::string rel = fs::relative(it->path(), root).string();
    const auto mode = static_cast<mode_t>(st.permissions()) & 07777;
    if (fs::is_directory(st)) {
      out.push_back({true, rel, mode, {}});
    } else if (fs::is_regular_file(st)) {
      out.push_back({false, rel, mode, read_file(it->path())});
    } else {
      return std::unexpected(fmt::format("{}: only files and folders can be packaged", it->path().string()));
    }
  }
  // Errors from opening or advancing the iterator end the loop through ec instead of throwing, so
  // this check separates a complete walk from one that broke off.
  if (ec) return std::unexpected(fmt::format("{}: {}", root, ec.message()));
  std::ranges::sort(out, {}, &Member::path);
  return out;
}

// Accepts a package folder or a tar archive, compressed or not, and returns its members sorted by
// path. It checks structure and sizes only; signature and Bom are left to verify_package and
// check_bom.
std::expected<Package, std::string> read_package(const std::string& path) {
  Package package;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (const char* name : {"PackageInfo", "Bom", "Signature"}) {
      auto data = read_header_file(path, name);
      if (!data) return std::unexpected(data.error());
      if (!*data) {
        // Unsigned packages can be read, and package.signature stays empty for them, which
        // verify_signature later answers with false.
        if (std::string_view(name) == "Signature") continue;
        return std::unexpected(fmt::format("the package has no {}", name));
      }
      (std::string_view(name) == "PackageInfo" ? package.info
       : std::string_view(name) == "Bom"       ? package.bom
                                               : package.signature.emplace()) = std::move(**data);
    }
    // The status is that of the entry itself, so a Payload that is a link is not followed. In that
    // case, or when the folder is missing, the payload stays empty, and check_bom will report the
    // mismatch if the Bom lists anything.
    if (fs::is_directory(fs::symlink_status(fs::path(path) / "Payload"))) {
      auto members = read_tree((fs::path(path) / "Payload").string());
      if (!members) return std::unexpected(members.error());
      package.payload = std::move(*members);
    }
    return package;
  }
  // A member never holds more bytes than the file: a header that says so is
  // refused before anything is allocated for it. (A compressed archive may
  // grow, but not beyond this bound.)
  const auto file_size = fs::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path, ec.message()));
  // Ceiling for one member of a compressed archive: a 2,000,000-byte file may declare members of
  // up to 2,048,000,000 bytes. The max keeps the bound above zero for an empty file.
  const std::uint64_t member_limit = std::max<std::uint64_t>(file_size, 1) * 1024;
  archive* a = ::archive_read_new();
  ::archive_read_support_format_tar(a);
  ::archive_read_support_filter_all(a);
  if (::archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    // The message belongs to the archive object, so it has to be copied into a string before the
    // free.
    std::string error = fmt::format("{}: {}", path, ::archive_error_string(a));
    ::archive_read_free(a);
    return std::unexpected(error);
  }
  archive_entry* entry = nullptr;
  std::string error;
  // Names are recorded after trailing slashes are removed, so "Payload/bin" and "Payload/bin/"
  // count as the same member. Refusing duplicates keeps a later entry from replacing one that was
  // already taken in.
  std::set<std::string> seen;
  int rc = 0;
  while ((rc = ::archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    const char* raw_name = ::archive_entry_pathname(entry);
    // A missing name becomes an empty one, which matches no branch below and ends as "not a
    // package member".
    std::string name = raw_name != nullptr ? raw_name : "";
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const auto type = ::archive_entry_filetype(entry);
    if (!seen.insert(name).second) {
      error = fmt::format("{}: appears twice in the package", name);
      break;
    }
    const std::size_t header = header_limit(name);
    if (header != 0 && type != AE_IFREG) {
      error = fmt::format("{}: not a plain file", name);
      break;
    }
    std::string data;
    if (type == AE_IFREG) {
      const la_int64_t declared = ::archive_entry_size(entry);
      // An uncompressed archive still reports one filter, so a count above one means compression.
      // Without it a member cannot be larger than the file that holds it, and the tighter bound
      // applies.
      const bool plain = ::archive_filter_count(a) <= 1;
      if (declared < 0 || static_cast<std::uint64_t>(declared) > (plain ? file_size : member_limit)) {
        error = fmt::format("{}: declares {} bytes, more than the package holds", name, declared);
        break;
      }
      if (header != 0 && static_cast<std::uint64_t>(declared) > header) {
        error = fmt::format("{}: holds {} bytes, more than the {} it may", name, declared, header);
        break;
      }
      data.resize(static_cast<std::size_t>(declared));
      // Fewer bytes than declared means the archive ends early or is damaged, so a partial member
      // is refused instead of being kept.
      if (!data.empty() && ::archive_read_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
        error = fmt::format("{}: {}", name, ::archive_error_string(a));
        break;
      }
    }
    if (name == "PackageInfo") {
      package.info = std::move(data);
    } else if (name == "Bom") {
      package.bom = std::move(data);
    } else if (name == "Signature") {
      package.signature = std::move(data);
    } else if (name == "Payload") {
      // The payload's root folder has no line in the Bom, so it must not become a member here
      // either, or check_bom would find one line too many.
      continue;
    } else if (name.starts_with(PAYLOAD)) {
      const std::string rel = name.substr(PAYLOAD.size());
      if (!safe_relative(rel)) {
        error = fmt::format("{}: a payload path must stay inside the payload", name);
        break;
      }
      if (type != AE_IFREG && type != AE_IFDIR) {
        error = fmt::format("{}: only files and folders can be in a payload", name);
        break;
      }
      package.payload.push_back(
          {type == AE_IFDIR, rel, static_cast<mode_t>(::archive_entry_perm(entry)), std::move(data)});
    } else {
      error = fmt::format("{}: not a package member", name);
      break;
    }
  }
  // Only ARCHIVE_EOF is a normal end. Any other result that stopped the loop, a warning included,
  // becomes an error, unless a more exact one was set before a break.
  if (error.empty() && rc != ARCHIVE_EOF) error = fmt::format("{}: {}", path, ::archive_error_string(a));
  ::archive_read_free(a);
  if (error.empty()) {
    for (const char* name : {"PackageInfo", "Bom"}) {
      // Presence is judged by name, not by content, so an empty PackageInfo passes this test and
      // is left to identity_of.
      if (!seen.contains(name)) {
        error = fmt::format("the package has no {}", name);
        break;
      }
    }
  }
  if (!error.empty()) return std::unexpected(error);
  // In path order a folder comes before what it holds, since "bin" sorts ahead of "bin/tool".
  std::ranges::sort(package.payload, {}, &Member::path);
  return package;
}

// For callers that need only a yes or no with a reason; the identity is computed all the same and
// dropped.
std::expected<void, std::string> verify_package_file(const std::string& path, std::string_view public_key) {
  auto identity = verify_package_file_identity(path, public_key);
  if (!identity) return std::unexpected(identity.error());
  return {};
}

// Does the work of read_package and verify_package in one pass over an archive, without holding
// payload files in memory. For each payload entry it keeps only a Bom line. The member rules
// repeat those of read_package, so a change to what counts as a valid member belongs in both.
std::expected<Identity, std::string> verify_package_file_identity(const std::string& path,
                                                                  std::string_view public_key) {
  init_sodium();
  archive* a = ::archive_read_new();
  ::archive_read_support_format_tar(a);
  ::archive_read_support_filter_all(a);
  if (::archive_read_open_filename(a, path.c_str(), 1 << 20) != ARCHIVE_OK) {
    std::string error = fmt::format("{}: {}", path, ::archive_error_string(a));
    ::archive_read_free(a);
    return std::unexpected(error);
  }
  Package small;                                           // PackageInfo, Bom and Signature only
  std::vector<std::pair<std::string, std::string>> lines;  // path, Bom line
  archive_entry* entry = nullptr;
  std::string error;
  std::set<std::string> seen;
  int rc = 0;
  // Reads a header member whole, within its limit; payload files are hashed
  // block by block.
  auto read_small = [&](std::string& into, std::size_t limit) -> std::string {
    // entry is captured by reference, so this sees whichever member the loop has just reached. The
    // lambda returns an empty string on success and otherwise the reason, to which the caller adds
    // the member's name.
    const la_int64_t size = ::archive_entry_size(entry);
    if (size < 0 || static_cast<std::uint64_t>(size) > limit) {
      return fmt::format("holds {} bytes, more than the {} it may", size, limit);
    }
    into.resize(static_cast<std::size_t>(size));
    if (!into.empty() && ::archive_read_data(a, into.data(), into.size()) != static_cast<la_ssize_t>(into.size())) {
      return "unreadable member";
    }
    return {};
  };
  while ((rc = ::archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    const char* raw_name = ::archive_entry_pathname(entry);
    std::string name = raw_name != nullptr ? raw_name : "";
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const auto type = ::archive_entry_filetype(entry);
    if (!seen.insert(name).second) {
      error = fmt::format("{}: appears twice in the package", name);
      break;
    }
    if (const std::size_t limit = header_limit(name); limit != 0) {
      std::string data;
      if (type != AE_IFREG) {
        error = fmt::format("{}: not a plain file", name);
        break;
      }
      if (const std::string why = read_small(data, limit); !why.empty()) {
        error = fmt::format("{}: {}", name, why);
        break;
      }
      (name == "PackageInfo" ? small.info : name == "Bom" ? small.bom : small.signature.emplace()) = std::move(data);
    } else if (name == "Payload") {
      continue;
    } else if (name.starts_with(PAYLOAD)) {
      const std::string rel = name.substr(PAYLOAD.size());
      if (!safe_relative(rel) || (type != AE_IFREG && type != AE_IFDIR)) {
        error = fmt::format("{}: not a file or folder inside the payload", name);
        break;
      }
      std::string hash = "-";
      if (type == AE_IFREG) {
        // The payload is most of a package, and its hash most of the time a
        // check takes: OpenSSL's SHA-256 uses the processor's SHA
        // instructions where there are any, several times libsodium's speed.
        Sha256 sha;
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int d = ARCHIVE_OK;
        while ((d = ::archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK) sha.update(block, size);
        // The block loop stops on the end of the member or on a failure; without this test a
        // truncated file would be hashed as if it were complete.
        if (d != ARCHIVE_EOF) {
          error = fmt::format("{}: {}", name, ::archive_error_string(a));
          break;
        }
        hash = sha.hex();
      }
      // Must match the line make_bom writes, character for character, because the joined lines are
      // compared with the signed Bom.
      lines.emplace_back(rel, fmt::format("{:o} {} {}\n", ::archive_entry_perm(entry) & 07777, hash, rel));
    } else {
      error = fmt::format("{}: not a package member", name);
      break;
    }
  }
  if (error.empty() && rc != ARCHIVE_EOF) error = fmt::format("{}: {}", path, ::archive_error_string(a));
  ::archive_read_free(a);
  if (!error.empty()) return std::unexpected(error);
  for (const char* name : {"PackageInfo", "Bom"}) {
    if (!seen.contains(name)) return std::unexpected(fmt::format("the package has no {}", name));
  }
  // Members may come in any order, so the signature can be judged only after the whole archive has
  // been read. Nothing gathered in the loop is returned to the caller before this point.
  if (!verify_signature(small, public_key)) return std::unexpected(std::string(kNotSigned));
  auto identity = identity_of(small.info);
  if (!identity) return std::unexpected(std::string(kUnnamed));
  // Pairs sort by their first element, the path, and paths are unique because duplicates were
  // refused, so this gives the order make_bom uses.
  std::ranges::sort(lines);
  std::string bom;
  for (const auto& [rel, line] : lines) bom += line;
  if (bom != small.bom) return std::unexpected("the payload does not match the Bom");
  return *identity;
}

// Writes a tar package, signed if a secret key is given. Bom and signature are computed before the
// output file is opened, so an unusable key returns an error without touching what is already at
// path.
std::expected<void, std::string> write_package(const std::string& path, const std::string& info,
                                               std::vector<Member> payload, std::optional<std::string> secret_key) {
  std::ranges::sort(payload, {}, &Member::path);
  const std::string bom = make_bom(payload);
  std::optional<std::string> signature;
  if (secret_key) {
    auto s = sign(info, bom, *secret_key);
    if (!s) return std::unexpected(s.error());
    signature = *s;
  }
  archive* a = ::archive_write_new();
  ::archive_write_set_format_pax_restricted(a);
  if (::archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    std::string error = fmt::format("{}: {}", path, ::archive_error_string(a));
    ::archive_write_free(a);
    return std::unexpected(error);
  }
  std::string error;
  auto add = [&](const std::string& name, bool folder, mode_t mode, const std::string& data) {
    // After the first failure the remaining calls do nothing, which keeps the first error message
    // and adds no members behind a broken one.
    if (!error.empty()) return;
    archive_entry* e = ::archive_entry_new();
    ::archive_entry_set_pathname(e, name.c_str());
    ::archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
    ::archive_entry_set_perm(e, mode);
    ::archive_entry_set_size(e, folder ? 0 : static_cast<la_int64_t>(data.size()));
    // A tar header carries the size ahead of the data, so the size was set on the entry before
    // this call and the data must match it exactly. Folders carry no data.
    if (::archive_write_header(a, e) != ARCHIVE_OK ||
        (!folder && !data.empty() &&
         ::archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size()))) {
      error = fmt::format("{}: {}", name, ::archive_error_string(a));
    }
    ::archive_entry_free(e);
  };
  add("PackageInfo", false, 0644, info);
  add("Bom", false, 0644, bom);
  if (signature) add("Signature", false, 0644, *signature);
  // The root folder gets an entry of its own but no Bom line; the readers skip it accordingly.
  add("Payload", true, 0755, {});
  for (const Member& m : payload) add(std::string(PAYLOAD) + m.path, m.folder, m.mode, m.data);
  // Closing writes out what is still buffered and the end of the archive, so it can fail after
  // every member succeeded. An earlier error takes precedence.
  if (::archive_write_close(a) != ARCHIVE_OK && error.empty()) error = ::archive_error_string(a);
  ::archive_write_free(a);
  if (!error.empty()) return std::unexpected(error);
  return {};
}

// Lays a package out as the folder form that read_package accepts. Neither signature nor Bom is
// checked, so the result is no more verified than the package passed in.
std::expected<void, std::string> expand(const Package& package, const std::string& dir) {
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "Payload", ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir, ec.message()));
  auto write = [](const fs::path& p, const std::string& data, mode_t mode) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    fs::permissions(p, static_cast<fs::perms>(mode));
  };
  write(fs::path(dir) / "PackageInfo", package.info, 0644);
  write(fs::path(dir) / "Bom", package.bom, 0644);
  if (package.signature) write(fs::path(dir) / "Signature", *package.signature, 0644);
  for (const Member& m : package.payload) {
    // Checked again because a Package need not come from the archive reader, which is where paths
    // were tested before.
    if (!safe_relative(m.path)) return std::unexpected(m.path + ": a payload path must stay inside the payload");
    const fs::path p = fs::path(dir) / "Payload" / m.path;
    if (m.folder) {
      fs::create_directories(p, ec);
      fs::permissions(p, static_cast<fs::perms>(m.mode), ec);
    } else {
      // A payload may list a file without listing its folder, so the parent is created first.
      fs::create_directories(p.parent_path(), ec);
      write(p, m.data, m.mode);
    }
  }
  return {};
}

// Puts the payload under target after confirming that it matches the Bom. The signature is not
// consulted, so a caller who needs that must run verify_package first. Members are placed one
// after another, and an error returns at once with the earlier ones left in place.
std::expected<void, std::string> install(const Package& package, const std::string& target) {
  if (auto ok = check_bom(package); !ok) return ok;
  std::error_code ec;
  for (const Member& m : package.payload) {
    if (!safe_relative(m.path)) return std::unexpected(m.path + ": a payload path must stay inside the payload");
    const fs::path p = fs::path(target) / m.path;
    if (m.folder) {
      // An existing folder is kept with its contents and only has its mode set to the one in the
      // package.
      fs::create_directories(p, ec);
      if (ec) return std::unexpected(fmt::format("{}: {}", p.string(), ec.message()));
      fs::permissions(p, static_cast<fs::perms>(m.mode), ec);
      continue;
    }
    fs::create_directories(p.parent_path(), ec);
    // Written beside and renamed, so a link at the destination is replaced
    // rather than written through.
    const fs::path tmp = p.parent_path() / ("." + p.filename().string() + ".pkgtmp");
    fs::remove(tmp, ec);
    {
      // The inner scope closes the stream, and so flushes it, before the mode is set and the file
      // renamed.
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << m.data;
      if (!out) return std::unexpected(fmt::format("{}: cannot write", tmp.string()));
    }
    fs::permissions(tmp, static_cast<fs::perms>(m.mode), ec);
    fs::rename(tmp, p, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", p.string(), ec.message()));
  }
  return {};
}

// Produces the two keys that identity_of reads back. Both values are escaped, but the identifier
// is not held to the character rules there, so one that breaks them gives a package that fails
// verification as unnamed.
std::string make_package_info(std::string_view identifier, std::string_view version) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "\t<key>identifier</key>\n\t<string>{}</string>\n\t<key>version</key>\n\t<string>{}</string>\n"
      "</dict>\n</plist>\n",
      xml_escaped(identifier), xml_escaped(version));
}

// Takes identifier and version from a PackageInfo, or nullopt when it is not a dictionary with a
// usable identifier. A missing or non-text version does not fail; it becomes an empty string,
// which compare_versions treats as 0.
std::optional<Identity> identity_of(std::string_view package_info) {
  auto root = plist_tool::parse_xml(package_info);
  if (!root || root->kind != plist_tool::Value::Kind::Dict) return std::nullopt;
  const plist_tool::Value* identifier = root->find("identifier");
  const plist_tool::Value* version = root->find("version");
  if (identifier == nullptr || identifier->kind != plist_tool::Value::Kind::String) return std::nullopt;
  const std::string& id = identifier->text;
  // The identifier becomes a file name in receipt_path, hence no slash, no leading dot and a
  // length cap. "org.example.tool" passes, "a/b" and ".tool" do not. At 200 characters the longest
  // name derived from it, write_receipt's temporary one, has 1 + 200 + 6 + 4 = 211 characters.
  const bool file_name = !id.empty() && id.size() <= 200 && id.front() != '.' && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
  if (!file_name) return std::nullopt;
  return Identity{id, version != nullptr && version->kind == plist_tool::Value::Kind::String ? version->text : ""};
}

// Compares dot-separated numbers from left to right and returns -1, 0 or 1. "1.10" is above "1.9"
// because 10 and 9 are compared as numbers, and "1.2" equals "1.2.0" because a missing piece
// counts as 0.
int compare_versions(std::string_view a, std::string_view b) {
  // Takes the first piece off text and returns its value, leaving the remainder for the next call.
  // Empty text gives 0 and stays empty, which is what pads the shorter version.
  auto next = [](std::string_view& text) -> std::uint64_t {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    std::uint64_t value = 0;
    for (const char c : piece) {
      // A piece with any non-digit counts as 0 as a whole, so "1.2b" compares like "1.0". The
      // bound is tested before multiplying, so value * 10 + 9 still fits in 64 bits; a piece too
      // large for that also counts as 0.
      if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return 0;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  while (!a.empty() || !b.empty()) {
    const std::uint64_t x = next(a);
    const std::uint64_t y = next(b);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The identifier goes into the path unchanged, so it should be one that identity_of has accepted.
std::string receipt_path(std::string_view identifier) {
  return platform::map_path("/var/db/receipts") + "/" + std::string(identifier) + ".plist";
}

// Two kinds of "no version" are kept apart: nullopt when the receipt cannot be opened, and an
// empty string when it opens but holds no readable PackageVersion. The second still says that a
// receipt exists.
std::optional<std::string> installed_version(std::string_view identifier) {
  std::ifstream in(receipt_path(identifier), std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // At most 65,536 bytes are read. A shorter file makes the read stop early, and gcount then gives
  // the true length to cut the buffer to.
  text.resize(1 << 16);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  auto root = plist_tool::parse_xml(text);
  if (!root) return std::string();
  const plist_tool::Value* version = root->find("PackageVersion");
  return version != nullptr && version->kind == plist_tool::Value::Kind::String ? version->text : std::string();
}

// Records the identity under the key names installed_version looks for, which differ from those in
// PackageInfo. The text goes to a temporary file that is then renamed, so a reader finds either
// the previous receipt or the new one, not a half-written file.
std::expected<void, std::string> write_receipt(const Identity& identity) {
  const fs::path path = receipt_path(identity.identifier);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  // Clears away a temporary file left by an interrupted run. Its result is not examined, because
  // the rename below sets ec anew.
  fs::remove(tmp, ec);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        << "\t<key>PackageIdentifier</key>\n\t<string>" << xml_escaped(identity.identifier) << "</string>\n"
        << "\t<key>PackageVersion</key>\n\t<string>" << xml_escaped(identity.version) << "</string>\n"
        << "</dict>\n</plist>\n";
    if (!out) return std::unexpected(fmt::format("{}: cannot write", tmp.string()));
  }
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", path.string(), ec.message()));
  return {};
}

}  // namespace platform_pkg
