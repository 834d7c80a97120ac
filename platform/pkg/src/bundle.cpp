/*
 * Builds a text manifest of a bundle folder, signs it into the bundle, and later checks the folder
 * against it. Signing and verifying both go through bundle_manifest(), which walks the tree,
 * hashes each file and sorts the lines, so equal contents give equal text. Verifying first checks
 * the signature of the stored manifest, then rebuilds it and compares the two whole. The walk
 * works from open directory descriptors and refuses links, so a path swapped during the walk
 * cannot lead it elsewhere. Errors travel up as text that names the path or limit concerned.
 */
#include "platform_pkg/bundle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform_pkg/package.hpp"
#include "plist_tool/plist.hpp"

namespace platform_pkg {

namespace {

// Part of the signed text, so changing it makes existing signatures fail.
constexpr std::string_view kManifestHeader = "kestrella bundle manifest 1\n";
// Bounds the recursion and the descriptors open at once, as each level keeps its folder open. The
// bundle itself is depth 0, so a folder at depth 32 is still walked and one at 33 is refused.
constexpr std::size_t kMaxDepth = 32;
// Limits each file read_small_file() loads whole, which includes Info.plist besides the two
// signature files.
constexpr std::size_t kMaxSignatureFile = 4u << 20;

// Owns one descriptor and closes it on each way out of a scope. It cannot be copied, as two owners
// would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string error_of(const std::string& path, int error) { return fmt::format("{}: {}", path, std::strerror(error)); }

// The names in an opened folder, "." and ".." left out.
std::expected<std::vector<std::string>, std::string> names_in(int dir, const std::string& where) {
  // closedir() closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open. The two share one read position, which is why the list is rewound before reading: an
  // earlier listing would have left it at the end.
  const int list = ::dup(dir);
  if (list < 0) return std::unexpected(error_of(where, errno));
  DIR* d = ::fdopendir(list);
  if (d == nullptr) {
    const int e = errno;
    ::close(list);
    return std::unexpected(error_of(where, e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// State of one whole walk, shared by the levels of the recursion, so the limits apply to the
// bundle and not to each folder. It refers to the limits without copying them, so they must
// outlive it. The 64 KiB read buffer is reused for each file.
struct Walk {
  explicit Walk(const BundleLimits& l) : limits(l) {}
  const BundleLimits& limits;
  std::uint64_t bytes = 0;
  std::size_t entries = 0;
  std::vector<std::pair<std::string, std::string>> lines;  // path, line
  std::vector<unsigned char> buffer = std::vector<unsigned char>(1 << 16);
};

// Opens `name` in `dir` without following a link and checks that it is the
// object that was looked at.
std::expected<int, std::string> open_entry(int dir, const std::string& name, const struct stat& seen, int flags,
                                           const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since it was
  // looked at.
  const int fd = ::openat(dir, name.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_of(path, errno));
  struct stat st {};
  // Device, inode and type together tell whether the name still leads to the object that
  // walk_folder() examined; otherwise its checks would apply to something else.
  if (::fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
      (st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    ::close(fd);
    return std::unexpected(path + ": changed while it was read");
  }
  return fd;
}

// Reads to the end in pieces and returns 64 lowercase hex digits. The caller must have started
// libsodium, as bundle_manifest() does.
std::expected<std::string, std::string> hash_file(int fd, const std::string& path, Walk& walk) {
  crypto_hash_sha256_state state;
  ::crypto_hash_sha256_init(&state);
  for (;;) {
    const ssize_t n = ::read(fd, walk.buffer.data(), walk.buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_of(path, errno));
    if (n == 0) break;
    // Counts the bytes really read, not the size stat gave, so a file that grows meanwhile still
    // meets the limit. A total of exactly max_bytes passes.
    walk.bytes += static_cast<std::uint64_t>(n);
    if (walk.bytes > walk.limits.max_bytes) {
      return std::unexpected(fmt::format("the bundle holds more than {} bytes", walk.limits.max_bytes));
    }
    ::crypto_hash_sha256_update(&state, walk.buffer.data(), static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  ::crypto_hash_sha256_final(&state, digest);
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (const unsigned char c : digest) hex += fmt::format("{:02x}", c);
  return hex;
}

// A newline in a name would make the manifest ambiguous: a file named "a\n- b" would give the same
// text as a file "a" beside a folder "b". The cast keeps UTF-8 bytes from 0x80 up from counting as
// negative and being refused.
bool plain_name(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Goes depth first and adds one line per entry, with paths relative to the bundle. The first
// problem ends the whole walk; lines already gathered are then of no use.
std::expected<void, std::string> walk_folder(int dir, const std::string& prefix, std::size_t depth, Walk& walk) {
  if (depth > kMaxDepth) return std::unexpected(prefix + ": folders nested too deep");
  auto names = names_in(dir, prefix.empty() ? "." : prefix);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    if (!plain_name(name)) return std::unexpected(prefix + "/...: a control character in a name");
    if (++walk.entries > walk.limits.max_entries) {
      return std::unexpected(fmt::format("the bundle holds more than {} entries", walk.limits.max_entries));
    }
    struct stat st {};
    // Looks at a link itself rather than its target, so links end in the refusal at the bottom.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(error_of(path, errno));
    // Left out because the manifest cannot list its own hash or a signature made from it. Only
    // this exact path is skipped; a folder of the same name elsewhere is listed.
    if (path == kBundleSignatureFolder) continue;  // checked on its own
    if (S_ISDIR(st.st_mode)) {
      auto sub = open_entry(dir, name, st, O_DIRECTORY, path);
      if (!sub) return std::unexpected(sub.error());
      Descriptor owner(*sub);
      // Folders get a line too, so adding or removing an empty one changes the manifest.
      walk.lines.emplace_back(path, fmt::format("- {}\n", path));
      if (auto r = walk_folder(owner.get(), path, depth + 1, walk); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      // A second link would let the contents be changed through a name outside the bundle.
      if (st.st_nlink != 1) return std::unexpected(path + ": a file with more than one link");
      auto file = open_entry(dir, name, st, 0, path);
      if (!file) return std::unexpected(file.error());
      Descriptor owner(*file);
      auto hash = hash_file(owner.get(), path, walk);
      if (!hash) return std::unexpected(hash.error());
      walk.lines.emplace_back(path, fmt::format("{} {}\n", *hash, path));
    } else {
      return std::unexpected(path + ": not a file or folder (links, FIFOs and devices are refused)");
    }
  }
  return {};
}

// Opens a folder below `dir` step by step without following links.
std::expected<int, std::string> open_folder_path(int dir, std::string_view relative) {
  // A duplicate, because the loop closes each folder once it has opened the next, and the caller's
  // descriptor must survive. The result belongs to the caller.
  int current = ::dup(dir);
  if (current < 0) return std::unexpected(error_of(std::string(relative), errno));
  std::size_t start = 0;
  while (start < relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    const std::string part(relative.substr(start, end - start));
    // O_NOFOLLOW guards only the last part of a path, hence one part at a time:
    // "Contents/_CodeSignature" opens "Contents", then goes on from position 9 with
    // "_CodeSignature".
    const int next = ::openat(current, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(current);
    if (next < 0) return std::unexpected(error_of(std::string(relative), e));
    current = next;
    start = end + 1;
  }
  return current;
}

std::expected<std::string, std::string> read_small_file(int dir, const std::string& name, const std::string& path) {
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_of(path, errno));
  Descriptor owner(fd);
  struct stat st {};
  // Tested on the open descriptor, so the answer concerns the very file that is read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return std::unexpected(path + ": not a plain file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSignatureFile) return std::unexpected(path + ": too large");
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(error_of(path, errno));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that shrank during the read leaves fewer bytes than its size promised; the zero filling
  // is cut off.
  data.resize(done);
  return data;
}

}  // namespace

std::expected<std::string, std::string> bundle_manifest(int bundle_dir, const BundleLimits& limits) {
  // Calling this again is harmless: it returns 1 when the library is already running, and only a
  // negative result is a failure.
  if (::sodium_init() < 0) return std::unexpected("libsodium could not start");
  Walk walk(limits);
  if (auto r = walk_folder(bundle_dir, "", 0, walk); !r) return std::unexpected(r.error());
  // Folder listings come in no fixed order, so the lines are sorted by the bytes of the full path:
  // "a", "a-b", "a/b", because "-" is below "/".
  std::ranges::sort(walk.lines);
  std::string manifest(kManifestHeader);
  for (const auto& [path, line] : walk.lines) manifest += line;
  return manifest;
}

std::expected<void, std::string> sign_bundle(const std::string& bundle_path, std::string_view secret_key) {
  const int dir = ::open(bundle_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return std::unexpected(error_of(bundle_path, errno));
  Descriptor owner(dir);
  // Made before the signature files are written; they lie in the folder the walk skips, so writing
  // them does not change it.
  auto manifest = bundle_manifest(dir);
  if (!manifest) return std::unexpected(manifest.error());
  auto signature = sign_message(*manifest, secret_key);
  if (!signature) return std::unexpected(signature.error());
  if (::mkdirat(dir, "Contents", 0755) != 0 && errno != EEXIST) return std::unexpected(error_of("Contents", errno));
  const std::string folder(kBundleSignatureFolder);
  // An existing folder is fine, which lets a bundle be signed again.
  if (::mkdirat(dir, folder.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(error_of(folder, errno));
  auto signatures = open_folder_path(dir, folder);
  if (!signatures) return std::unexpected(signatures.error());
  Descriptor signatures_owner(*signatures);
  // Only the two files of the signature may be in its folder.
  auto names = names_in(*signatures, folder);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (name != kBundleManifestName && name != kBundleSignatureName) {
      return std::unexpected(fmt::format("{}/{}: not part of a signature", folder, name));
    }
  }
  for (const auto& [name, text] : {std::pair{std::string(kBundleManifestName), *manifest},
                                   std::pair{std::string(kBundleSignatureName), *signature + "\n"}}) {
    ::unlinkat(*signatures, name.c_str(), 0);
    // The old file was unlinked and O_EXCL demands a new one, so the text cannot go through a link
    // left at that name.
    const int fd = ::openat(*signatures, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(error_of(folder + "/" + name, errno));
    Descriptor file(fd);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return std::unexpected(error_of(folder + "/" + name, errno));
    }
  }
  return {};
}

// The cheap checks come first: the tree is hashed only once the stored manifest has proved to be
// signed. Limits apply to that walk, while the signature files have their own size limit.
std::expected<void, std::string> verify_bundle(int bundle_dir, std::string_view public_key,
                                               const BundleLimits& limits) {
  const std::string folder(kBundleSignatureFolder);
  auto signatures = open_folder_path(bundle_dir, folder);
  if (!signatures) return std::unexpected("no signature: " + signatures.error());
  Descriptor signatures_owner(*signatures);
  auto names = names_in(*signatures, folder);
  if (!names) return std::unexpected(names.error());
  for (const std::string& name : *names) {
    if (name != kBundleManifestName && name != kBundleSignatureName) {
      return std::unexpected(fmt::format("{}/{}: not part of a signature", folder, name));
    }
  }
  auto stored = read_small_file(*signatures, std::string(kBundleManifestName), folder + "/CodeResources");
  if (!stored) return std::unexpected("no signature: " + stored.error());
  auto signature = read_small_file(*signatures, std::string(kBundleSignatureName), folder + "/CodeSignature");
  if (!signature) return std::unexpected("no signature: " + signature.error());
  // The same key signs packages, so the header is required as well: a signed text of another kind
  // does not pass as a bundle manifest.
  if (!stored->starts_with(kManifestHeader) || !verify_message(*stored, *signature, public_key)) {
    return std::unexpected("no valid signature by the maker's key");
  }
  auto actual = bundle_manifest(bundle_dir, limits);
  if (!actual) return std::unexpected(actual.error());
  // One comparison covers added, missing, renamed and altered entries, since each of them changes
  // the text.
  if (*actual != *stored) return std::unexpected("the bundle's contents differ from what was signed");
  return {};
}

// Checks no signature; that is left to verify_bundle(). A missing file, a failed parse and a root
// that is not a dictionary all give none.
std::optional<std::string> bundle_version(int bundle_dir) {
  const int contents = ::openat(bundle_dir, "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (contents < 0) return std::nullopt;
  const Descriptor contents_fd(contents);
  const auto text = read_small_file(contents, "Info.plist", "Contents/Info.plist");
  if (!text) return std::nullopt;
  const auto root = plist_tool::parse_xml(*text);
  if (!root || root->kind != plist_tool::Value::Kind::Dict) return std::nullopt;
  const plist_tool::Value* version = root->find("CFBundleVersion");
  // Only a non-empty string counts; a version stored as another kind of value is treated as
  // absent.
  if (version == nullptr || version->kind != plist_tool::Value::Kind::String || version->text.empty()) {
    return std::nullopt;
  }
  return version->text;
}

}  // namespace platform_pkg
