/*
 * Runs an application's update cycle on a worker thread: read the host's Info.plist, fetch the
 * feed, pick the newest item, download it, check its signature and install it. A request sets a
 * flag under mutex_ and wakes the worker, which runs one cycle at a time and calls the delegate
 * from its own thread. Application archives are extracted and left to a separate installer that
 * waits for this process to end, while packages go through an authorisation helper.
 * observersMutex_ guards the observers and is taken before mutex_, so mutex_ must not be held when
 * calling setCanCheck.
 */
#include "platform_updater/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "platform_updater/signing.hpp"
#include "plist_tool/plist.hpp"

// Handed to each posix_spawn below, so the helpers inherit this process's environment.
extern char** environ;

namespace platform_updater {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The texts of the framework's errors.
constexpr const char* kFeedError = "An error occurred in retrieving update information. Please try again later.";
// Shown both for a missing signature and for one that does not match; only the ErrorCode tells
// them apart.
constexpr const char* kNoSignatureError = "The update is improperly signed and could not be validated.";
constexpr const char* kDownloadError = "An error occurred while downloading the update. Please try again later.";
constexpr const char* kExtractionError = "An error occurred while extracting the archive. Please try again later.";
constexpr const char* kInstallError = "An error occurred while installing the update. Please try again later.";
constexpr const char* kPackageError = "An error occurred while running the installer package";
constexpr const char* kUnknownTypeError = "The update has an unsupported installation type.";

std::string randomName() {
  // One generator per thread, so no lock is needed. The result has a fixed width of 16 hex digits:
  // the number 255 gives 00000000000000ff.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

std::optional<plist_tool::Value> readPlist(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto root = plist_tool::parse_xml(text.str());
  // Callers look keys up in the result, so a root that is not a dictionary counts as unreadable.
  if (!root || root->kind != plist_tool::Value::Kind::Dict) return std::nullopt;
  return *root;
}

// A missing key and a value that is not a string both give an empty string, which readHost treats
// as absent.
std::string plistString(const plist_tool::Value& dict, std::string_view key) {
  const auto* value = dict.find(key);
  return value != nullptr && value->kind == plist_tool::Value::Kind::String ? value->text : std::string();
}

// Splits a version at its dots and keeps the pieces that are whole decimal numbers. Others are
// dropped without leaving a gap: "1.2.3" gives 1, 2, 3, but "1.2b.3" gives 1, 3. A number too
// large for 64 bits is dropped too.
std::vector<std::int64_t> pieces(const std::string& text) {
  std::vector<std::int64_t> out;
  std::size_t i = 0;
  // Running up to and including size() lets the last piece, which has no dot after it, be handled
  // like the others; an empty text gives one empty piece, which is dropped.
  while (i <= text.size()) {
    const std::size_t dot = std::min(text.find('.', i), text.size());
    const std::string piece = text.substr(i, dot - i);
    std::int64_t value = 0;
    // from_chars does not accept a leading plus sign, so it is stepped over.
    const char* first = piece.data() + (piece.starts_with('+') ? 1 : 0);
    const auto [end, error] = std::from_chars(first, piece.data() + piece.size(), value);
    if (!piece.empty() && error == std::errc() && end == piece.data() + piece.size()) out.push_back(value);
    i = dot + 1;
  }
  return out;
}

struct HostInfo {
  std::string bundleId;
  std::string version;
  std::string feedURL;
  std::string publicKey;
};

// Gathers what a cycle needs from the host's Info.plist. start() calls it to refuse a
// misconfigured host early, and runCycle calls it again, so changes to the file take effect at the
// next cycle.
std::expected<HostInfo, std::string> readHost(const std::string& bundle) {
  if (bundle.empty()) return std::unexpected("the host is not an application bundle");
  auto plist = readPlist(bundle + "/Contents/Info.plist");
  if (!plist) return std::unexpected("the host bundle has no readable Info.plist: " + bundle);
  // The values are in the order of HostInfo's fields; reordering one means reordering the other.
  HostInfo info{plistString(*plist, "CFBundleIdentifier"), plistString(*plist, "CFBundleVersion"),
                plistString(*plist, std::string(kFrameworkName) + "FeedURL"),
                plistString(*plist, std::string(kFrameworkName) + "PublicEDKey")};
  // The version may still be empty after this. It then compares as 0, so an item with a positive
  // number in its version counts as newer.
  if (info.version.empty()) info.version = plistString(*plist, "CFBundleShortVersionString");
  if (info.bundleId.empty()) return std::unexpected("the host's Info.plist names no CFBundleIdentifier");
  if (info.feedURL.empty())
    return std::unexpected(fmt::format("the host's Info.plist names no {}FeedURL", kFrameworkName));
  if (info.publicKey.empty()) {
    return std::unexpected(fmt::format("the host's Info.plist names no {}PublicEDKey", kFrameworkName));
  }
  return info;
}

// The longest feed read; a feed is a few kilobytes.
constexpr std::uint64_t kMaxFeedBytes = 1 << 20;
// The most a download whose feed item declares no length may bring.
constexpr std::uint64_t kMaxUndeclaredDownloadBytes = std::uint64_t{1} << 30;
// The longest a whole transfer may take.
constexpr auto kFeedTimeLimit = std::chrono::seconds(30);
constexpr auto kDownloadTimeLimit = std::chrono::minutes(10);

bool loopbackHost(std::string_view host) {
  // Cuts off a port, so "localhost:8080" is compared as "localhost". A host ending in a bracket is
  // a bare IPv6 address whose last colon belongs to the address; "[::1]:8080" ends in a digit and
  // is cut to "[::1]".
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && !host.ends_with(']')) {
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// "scheme://host:port" and "/path" of an address the framework fetches:
// https, or plain HTTP to this machine only.
std::optional<std::pair<std::string, std::string>> splitURL(const std::string& url) {
  // start is the index just after the scheme, and also records which scheme it was: 8 for https, 7
  // for plain HTTP.
  std::size_t start = 0;
  if (url.starts_with("https://")) {
    start = 8;
  } else if (url.starts_with("http://")) {
    start = 7;
  } else {
    return std::nullopt;
  }
  const std::size_t slash = url.find('/', start);
  const std::string host = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  // The loopback test needs a plain host: with user information allowed, "localhost:x@other" would
  // be cut at its colon and pass as this machine. A query or fragment directly after the host is
  // refused as well.
  if (host.empty() || host.find_first_of("@?#") != std::string::npos) return std::nullopt;
  if (start == 7 && !loopbackHost(host)) return std::nullopt;
  if (slash == std::string::npos) return std::make_pair(url, std::string("/"));
  // The path keeps its query, since the server needs it; downloadName strips it for the file name.
  return std::make_pair(url.substr(0, slash), url.substr(slash));
}

// GETs `url`, handing the body to `sink` piece by piece; refused when the
// answer announces or brings more than `limit` bytes or takes longer than
// `time_limit`. The error says why.
std::expected<void, std::string> fetch(const std::string& url, std::uint64_t limit,
                                       std::chrono::steady_clock::duration time_limit,
                                       const std::function<bool(const char*, std::size_t)>& sink) {
  auto parts = splitURL(url);
  if (!parts) return std::unexpected("not an https address (nor plain HTTP to this machine): " + url);
  httplib::Client client(parts->first);
  client.set_connection_timeout(10);
  client.set_read_timeout(30);
  // The deadline is looked at when a piece of the body arrives. A server that goes silent is cut
  // off by the read timeout of 30 seconds instead, so a transfer can end somewhat after its limit.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::uint64_t received = 0;
  // Holds the precise reason when a callback stops the transfer, because httplib itself reports
  // just a general error then.
  std::string refusal;
  auto result = client.Get(
      parts->second, httplib::Headers{},
      [&](const httplib::Response& response) {
        // Only 200 is accepted, so a redirect ends the fetch too and none of its body reaches the
        // sink.
        if (response.status != 200) return false;
        const std::string announced = response.get_header_value("Content-Length");
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(announced.data(), announced.data() + announced.size(), length);
        // An announced length above the limit stops the transfer before any of the body is read. A
        // missing or unreadable length passes here and is left to the running count below.
        if (!announced.empty() && ec == std::errc() && end == announced.data() + announced.size() && length > limit) {
          refusal = fmt::format("the answer announces {} bytes, more than the {} expected", length, limit);
          return false;
        }
        return true;
      },
      [&](const char* data, std::size_t size) {
        // Counted before the sink sees the piece, so the sink receives at most limit bytes in
        // total.
        received += size;
        if (received > limit) {
          refusal = fmt::format("the answer brings more than the {} bytes expected", limit);
          return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
          refusal = "the transfer took too long";
          return false;
        }
        return sink(data, size);
      });
  // Tested before result: a stopped transfer also makes result fail, and its general message would
  // hide this one.
  if (!refusal.empty()) return std::unexpected(refusal);
  if (!result) return std::unexpected("the request failed: " + httplib::to_string(result.error()));
  if (result->status != 200) return std::unexpected(fmt::format("the server answered {}", result->status));
  return {};
}

// Turns the feed's JSON into items. One malformed item rejects the whole feed; an empty list is
// valid and later means that there is no update.
std::expected<std::vector<AppcastItem>, std::string> parseFeed(const std::string& body) {
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
  Json feed = Json::parse(body, nullptr, false);
  if (feed.is_discarded() || !feed.is_object() || !feed.contains("items") || !feed["items"].is_array()) {
    return std::unexpected("the feed is not an object with an \"items\" list");
  }
  std::vector<AppcastItem> items;
  for (const Json& entry : feed["items"]) {
    if (!entry.is_object()) return std::unexpected("a feed item is not an object");
    // An empty optional means the item is unusable: a required key is missing or a value is not a
    // string. A missing optional key gives an empty string, which is replaced by a default below
    // or, for the signature, refused in runCycle.
    auto text = [&](const char* key, bool required) -> std::optional<std::string> {
      if (!entry.contains(key)) return required ? std::nullopt : std::optional<std::string>("");
      if (!entry[key].is_string()) return std::nullopt;
      return entry[key].get<std::string>();
    };
    auto version = text("version", true);
    auto url = text("url", true);
    auto display = text("display_version", false);
    auto type = text("installation_type", false);
    auto signature = text("ed_signature", false);
    if (!version || !url || !display || !type || !signature || version->empty()) {
      return std::unexpected("a feed item lacks \"version\" or \"url\", or has a value of the wrong type");
    }
    // The display version falls back to the version and the type to "application". The length
    // stays unset unless the feed declares one.
    AppcastItem item{
        *version,    display->empty() ? *version : *display, type->empty() ? "application" : *type, *url, *signature,
        std::nullopt};
    if (entry.contains("length")) {
      // Negative numbers, fractions and strings are all refused here, so the length can serve
      // directly as a byte limit.
      if (!entry["length"].is_number_unsigned()) return std::unexpected("a feed item's \"length\" is no count");
      item.length = entry["length"].get<std::uint64_t>();
    }
    items.push_back(std::move(item));
  }
  return items;
}

// The last component of the address's path, when it is a usable file name.
std::string downloadName(const std::string& path) {
  // The query goes first, since it may contain slashes itself: "/a/app.tar.gz?from=x/y" must give
  // "app.tar.gz" and not "y".
  std::string name = path.substr(0, path.find_first_of("?#"));
  // Without a slash find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole
  // name.
  name = name.substr(name.find_last_of('/') + 1);
  // An empty or dot name would point at the folder and not at a file in it, so a fixed name takes
  // its place.
  if (name.empty() || name == "." || name == "..") return "update";
  return name;
}

std::expected<void, std::string> download(const std::string& url, std::uint64_t limit, const fs::path& to) {
  // O_EXCL makes the call fail if the name already exists, so an existing file or link is not
  // written through. The file is readable and writable by its owner only.
  const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(to.string() + ": " + std::strerror(errno));
  bool writeFailed = false;
  auto fetched = fetch(url, limit, kDownloadTimeLimit, [&](const char* data, std::size_t size) {
    // write may take only part of a piece, so the loop goes on until all of it is stored.
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeFailed = true;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  });
  // Closed before any return, so the descriptor is released on failure too. Some file systems
  // report a write error only at close, which is why its result counts.
  const bool closed = ::close(fd) == 0;
  if (!fetched) return fetched;
  if (writeFailed || !closed) return std::unexpected("the download could not be written to " + to.string());
  return {};
}

// Accepts a relative path without a ".." component. Whole components are compared, so "a/..b"
// passes while "a/../b" is refused even though it would end inside.
bool relativeInside(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t slash = std::min(path.find('/', i), path.size());
    if (path.substr(i, slash - i) == "..") return false;
    i = slash + 1;
  }
  return true;
}

// Extracts a tar.gz archive below `into`; entries that would land outside
// it (absolute paths, "..", links on the way) are refused.
std::expected<void, std::string> extract(const fs::path& archivePath, const fs::path& into) {
  archive* in = ::archive_read_new();
  ::archive_read_support_format_tar(in);
  ::archive_read_support_filter_gzip(in);
  archive* out = ::archive_write_disk_new();
  // The entries' own paths are checked below (relative, no ".."); the
  // folder they are joined to is absolute.
  ::archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  // Each way out after this goes through finish, which frees both handles. The error arrives as a
  // string of its own because archive_error_string points into memory that the handles own.
  auto finish = [&](std::string error) -> std::expected<void, std::string> {
    ::archive_read_free(in);
    ::archive_write_free(out);
    if (error.empty()) return {};
    return std::unexpected(error);
  };
  if (::archive_read_open_filename(in, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return finish(std::string("unreadable archive: ") + ::archive_error_string(in));
  }
  archive_entry* entry = nullptr;
  int r = ARCHIVE_OK;
  // Anything but ARCHIVE_OK ends the loop, warnings included; only the end of the archive counts
  // as success afterwards. Files already written stay in the folder on failure.
  while ((r = ::archive_read_next_header(in, &entry)) == ARCHIVE_OK) {
    // Copied, because setting the new path on the entry replaces the string that this points to.
    const std::string name = ::archive_entry_pathname(entry);
    if (!relativeInside(name)) return finish(name + ": a path that leaves the archive's folder");
    const std::string full = (into / name).string();
    ::archive_entry_set_pathname(entry, full.c_str());
    // A hard link names another entry relative to the archive's root, so its target gets the same
    // check and the same prefix as the path. Left relative, it would be looked up from the
    // process's current folder.
    if (const char* link = ::archive_entry_hardlink(entry)) {
      if (!relativeInside(link)) return finish(name + ": a link that leaves the archive's folder");
      const std::string target = (into / link).string();
      ::archive_entry_set_hardlink(entry, target.c_str());
    }
    if (::archive_write_header(out, entry) != ARCHIVE_OK) {
      return finish(fmt::format("{}: {}", name, ::archive_error_string(out)));
    }
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    int d = ARCHIVE_OK;
    while ((d = ::archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
      // The offset is passed along because sparse files come as blocks with gaps between them.
      if (::archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
        return finish(fmt::format("{}: {}", name, ::archive_error_string(out)));
      }
    }
    if (d != ARCHIVE_EOF) return finish(fmt::format("{}: {}", name, ::archive_error_string(in)));
    // Finishing the entry here ties errors that appear only on completion to the entry's name.
    if (::archive_write_finish_entry(out) != ARCHIVE_OK) {
      return finish(fmt::format("{}: {}", name, ::archive_error_string(out)));
    }
  }
  if (r != ARCHIVE_EOF) return finish(std::string("broken archive: ") + ::archive_error_string(in));
  return finish({});
}

// Runs `argv` with `input` on its standard input; its exit status, or -1.
int runWithInput(const std::vector<std::string>& argv, const std::string& input) {
  int pipeFds[2];
  // Close-on-exec keeps the child from inheriting the pipe's write end. Otherwise it would hold
  // its own input open and would not see the end of it. The copy made as standard input stays open
  // across the exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
  // The prompt's answer is its exit status; its report is not ours to print.
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn returns.
  // The list has to end with a null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[0]);
  if (spawned != 0) {
    ::close(pipeFds[1]);
    return -1;
  }
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(pipeFds[1], input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // If the rest cannot be written, the child's exit status still decides the outcome.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(pipeFds[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and gives -1, the same as one that could not be
  // started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts `argv` and does not wait for it (the child's child is reaped by init).
void startDetached(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // The started program itself is waited for, so the call lasts as long as that program runs.
  // Processes it leaves behind are not waited for.
  if (spawned == 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Starts map_path("/usr/libexec/freshet-install") detached, with a pidfd of
// this process as its descriptor 3: it waits for us to end, replaces the
// bundle and reopens it.
bool startInstaller(const std::string& fresh, const std::string& installed) {
  // A pidfd refers to this very process, even if its number is reused later, and becomes readable
  // when the process ends.
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) return false;
  const std::string tool = platform::map_path("/usr/libexec/freshet-install");
  const std::string open = platform::map_path("/usr/bin/open");
  // The installer's arguments are, in order, the new bundle, the bundle to replace and the program
  // that reopens it.
  std::vector<std::string> argv{tool, fresh, installed, open};
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, self, 3);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int r = ::posix_spawn(&pid, tool.c_str(), &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(self);
  // True means only that the installer was started. It is not waited for, since it waits for this
  // process to end.
  return r == 0;
}

// Removes what earlier cycles left: our downloads and our extraction
// folders (only folders of our own user).
void removeLeftovers(const fs::path& downloads, const fs::path& tmp) {
  std::error_code ec;
  // The whole download folder goes, so this may run only when no download is in use; runCycle
  // calls it before creating its own.
  fs::remove_all(downloads, ec);
  // Must match the start of the mkdtemp template in runCycle, or extraction folders would pile up.
  const std::string prefix = std::string(kBundleIdentifier) + ".";
  for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link with a matching name is left alone and
    // not followed.
    if (name.starts_with(prefix) && ::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      // A separate error code, so that one folder that cannot be removed does not end the loop.
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace

// Derives the bundle from the running executable: for Foo.app/Contents/MacOS/foo it returns the
// path of Foo.app. Any other layout gives an empty string, which readHost turns into an error.
std::string mainBundlePath() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const fs::path macos = exe.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app") return {};
  return bundle.string();
}

// Compares the numeric pieces from left to right, and the first difference decides: "1.10" is
// newer than "1.9" because 10 is greater than 9. Missing pieces count as 0, so "1.2" and "1.2.0"
// are equal and neither is newer.
bool isNewerVersion(const std::string& a, const std::string& b) {
  const auto x = pieces(a);
  const auto y = pieces(b);
  for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    const std::int64_t p = i < x.size() ? x[i] : 0;
    const std::int64_t q = i < y.size() ? y[i] : 0;
    if (p != q) return p > q;
  }
  return false;
}

// The delegate is kept as a plain pointer and used from the worker thread, so it must outlive the
// updater. It may be null.
Updater::Updater(UpdaterDelegate* delegate, std::string hostBundlePath)
    : delegate_(delegate), hostBundle_(std::move(hostBundlePath)) {
  // Started in the body, after the member initialisers, because the worker uses the members at
  // once.
  worker_ = std::thread([this] { workerLoop(); });
}

// The worker looks at stopping_ between cycles and while the host holds an installation. A cycle
// that is busy elsewhere, in a download for instance, runs on first, and join waits for it.
Updater::~Updater() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

// Checks the host's configuration and opens the way for checks; it does not start one itself. A
// second call after success does nothing, and after a failure it can be tried again.
std::expected<void, std::string> Updater::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return {};
  }
  if (auto host = readHost(hostBundle_); !host) return std::unexpected(host.error());
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  setCanCheck(true);
  return {};
}

bool Updater::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool Updater::canCheckForUpdates() const {
  std::lock_guard lock(mutex_);
  return canCheck_;
}

Observation Updater::observeCanCheckForUpdates(std::function<void(bool)> observer) {
  std::lock_guard lock(observersMutex_);
  const std::uint64_t id = nextObserver_++;
  // The current value is reported under the same lock that setCanCheck holds while notifying, so
  // no change can slip in between this call and the registration.
  observer(canCheckForUpdates());
  observers_.emplace_back(id, std::move(observer));
  // The removal goes by id, since positions shift when other entries are erased. It uses this, so
  // it must not run after the updater is gone.
  return Observation([this, id] {
    std::lock_guard inner(observersMutex_);
    std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
  });
}

void Updater::setCanCheck(bool value) {
  // Observers hear changes in order: the lock is held across the calls.
  std::lock_guard observing(observersMutex_);
  {
    std::lock_guard lock(mutex_);
    // Observers hear only real changes; setting the same value again is silent.
    if (canCheck_ == value) return;
    canCheck_ = value;
  }
  for (const auto& [id, observer] : observers_) observer(value);
}

// Asks for a cycle and returns at once. The request is dropped if the updater is not started or a
// cycle is already requested or running.
void Updater::checkForUpdatesInBackground() {
  {
    std::lock_guard lock(mutex_);
    if (!started_ || !canCheck_ || cycleRequested_) return;
    // Set under the same lock as the test, so of two simultaneous callers only one gets through.
    cycleRequested_ = true;
  }
  setCanCheck(false);
  wake_.notify_all();
}

void Updater::workerLoop() {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // The condition is tested before sleeping, so a request or a stop made before the worker
      // gets here is not lost. Stopping wins over a waiting request.
      wake_.wait(lock, [this] { return stopping_ || cycleRequested_; });
      if (stopping_) return;
    }
    runCycle();
    {
      std::lock_guard lock(mutex_);
      // Cleared before checks are allowed again; otherwise a caller who sees true could still be
      // turned away by the old flag.
      cycleRequested_ = false;
    }
    setCanCheck(true);
  }
}

// Runs one cycle from start to end on the worker thread, without holding mutex_ during the work.
// Each ending calls didFinishUpdateCycle once, with an error after an abort and without one
// otherwise. The exception is a stop during the host's hold, which returns without telling the
// delegate.
void Updater::runCycle() {
  UpdaterDelegate* delegate = delegate_;
  // Stands in for a missing delegate, so the calls below need no null test.
  UpdaterDelegate none;
  if (delegate == nullptr) delegate = &none;
  auto abort = [&](ErrorCode code, const char* text) {
    const UpdateError error{code, text};
    delegate->didAbortWithError(error);
    delegate->didFinishUpdateCycle(error);
  };
  auto host = readHost(hostBundle_);
  if (!host) {
    abort(ErrorCode::configuration, kFeedError);
    return;
  }
  const fs::path appCache = fs::path(platform::map_path("~/Library/Caches")) / host->bundleId / kBundleIdentifier;
  const fs::path downloads = appCache / "PersistentDownloads";
  const char* tmpEnv = std::getenv("TMPDIR");
  const fs::path tmp = tmpEnv != nullptr && *tmpEnv != '\0' ? fs::path(tmpEnv) : fs::path("/tmp");
  // Cleaning up at the start also catches what an interrupted or failed cycle left, so some
  // failure paths below may simply return.
  removeLeftovers(downloads, tmp);

  // The feed.
  std::string feedBody;
  auto fetchedFeed = fetch(host->feedURL, kMaxFeedBytes, kFeedTimeLimit, [&](const char* data, std::size_t size) {
    feedBody.append(data, size);
    return true;
  });
  if (!fetchedFeed) {
    abort(ErrorCode::feed, kFeedError);
    return;
  }
  auto items = parseFeed(feedBody);
  if (!items) {
    abort(ErrorCode::feed, kFeedError);
    return;
  }
  const AppcastItem* newest = nullptr;
  for (const AppcastItem& item : *items) {
    // The comparison is strict, so of two equal versions the one listed first stays.
    if (newest == nullptr || isNewerVersion(item.version, newest->version)) newest = &item;
  }
  // An empty feed and a feed with nothing newer both end the cycle without an error.
  if (newest == nullptr || !isNewerVersion(newest->version, host->version)) {
    delegate->didFinishUpdateCycle(std::nullopt);
    return;
  }
  const AppcastItem item = *newest;
  delegate->didFindValidUpdate(item);
  if (item.installationType != "application" && item.installationType != "package") {
    abort(ErrorCode::unknownType, kUnknownTypeError);
    return;
  }
  // Tested before the download, so an item that could not be verified costs no transfer.
  if (item.edSignature.empty()) {
    abort(ErrorCode::noSignature, kNoSignatureError);
    return;
  }

  // The download, checked before anyone sees it.
  const fs::path slot = downloads / randomName();
  std::error_code ec;
  fs::create_directories(slot, ec);
  auto urlParts = splitURL(item.url);
  const fs::path file = slot / downloadName(urlParts ? urlParts->second : std::string());
  // Never more than the feed declares: the file lies in the user's caches.
  if (ec || !download(item.url, item.length.value_or(kMaxUndeclaredDownloadBytes), file)) {
    fs::remove_all(slot, ec);
    abort(ErrorCode::download, kDownloadError);
    return;
  }
  // The limit already stopped a longer file, so this catches a shorter one. If the size cannot be
  // read, file_size returns the largest value, which counts as a mismatch in practice.
  if (item.length && fs::file_size(file, ec) != *item.length) {
    fs::remove_all(slot, ec);
    abort(ErrorCode::download, kDownloadError);
    return;
  }
  // Checks the bytes as they lie on disk, before the delegate hears of the download and before
  // anything unpacks it. A file that cannot be read ends here too.
  if (!verifyFile(file.string(), item.edSignature, host->publicKey)) {
    fs::remove_all(slot, ec);
    abort(ErrorCode::badSignature, kNoSignatureError);
    return;
  }
  delegate->didDownloadUpdate(item);

  // Extraction: an application archive goes to a private folder of ours;
  // a package is used as it was downloaded.
  fs::path extracted;
  if (item.installationType == "application") {
    std::string tmpl = (tmp / (std::string(kBundleIdentifier) + ".XXXXXX")).string();
    // mkdtemp replaces the X characters in tmpl with the name it chose and creates the folder for
    // this user only. After a failed extraction the folder stays until the next cycle's
    // removeLeftovers.
    if (::mkdtemp(tmpl.data()) == nullptr || !extract(file, tmpl)) {
      abort(ErrorCode::extraction, kExtractionError);
      return;
    }
    extracted = tmpl;
  }
  delegate->didExtractUpdate(item);
  // The host may hold the installation until it quits; then it goes on
  // when the host calls the block (or the updater goes away).
  auto installNow = std::make_shared<std::promise<void>>();
  std::future<void> released = installNow->get_future();
  const bool held = delegate->willInstallUpdateOnQuit(item, [installNow] {
    try {
      installNow->set_value();
    } catch (const std::future_error&) {
      // Called twice: the first call counts.
    }
  });
  // Waits in steps of 100 milliseconds so that stopping_ is noticed soon; a single endless wait
  // would block the destructor's join. If the host does not hold, the loop is skipped.
  while (held && released.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
  }
  delegate->willInstallUpdate(item);

  if (item.installationType == "application") {
    // The bundle is replaced once the host has quit, by an installer of
    // ours that waits for it, then reopens the application: the running
    // copy keeps its files (and its identity) until it ends.
    fs::path fresh = extracted / fs::path(hostBundle_).filename();
    if (!fs::is_directory(fresh, ec)) {
      fresh.clear();
      for (fs::directory_iterator it(extracted, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".app" && it->is_directory()) {
          fresh = it->path();
          break;
        }
      }
    }
    if (fresh.empty()) {
      abort(ErrorCode::extraction, kExtractionError);
      return;
    }
    // Nothing here ends the host. The delegate hears the announcement and the end of the cycle
    // first, and the installer then waits until the process ends.
    delegate->updaterWillRelaunchApplication();
    delegate->didFinishUpdateCycle(std::nullopt);
    if (!startInstaller(fresh.string(), hostBundle_)) {
      // Nobody is left to tell: the cycle has finished. The next one
      // offers the update again.
      return;
    }
    return;
  } else {
    // The package was checked where the user's processes can change it:
    // the privileged step installs only its own copy, checked again.
    const Json script = Json::array({Json::array({platform::map_path("/usr/libexec/freshet-install"), "--package",
                                                  file.string(), item.edSignature, host->publicKey})});
    const int status = runWithInput({platform::map_path("/usr/libexec/authexec")}, script.dump() + "\n");
    // Covers a helper that could not be started or was killed, both -1, as well as one that
    // reported failure.
    if (status != 0) {
      abort(ErrorCode::installation, kPackageError);
      return;
    }
    delegate->updaterWillRelaunchApplication();
    delegate->didFinishUpdateCycle(std::nullopt);
    // A package is already installed at this point, so the application is opened right away and
    // not by the waiting installer.
    startDetached({platform::map_path("/usr/bin/open"), hostBundle_});
  }
}

StandardUpdaterController::StandardUpdaterController(bool startingUpdater, UpdaterDelegate* updaterDelegate,
                                                     std::nullptr_t)
    : updater_(std::make_unique<Updater>(updaterDelegate, mainBundlePath())) {
  // The result is dropped: if the host is misconfigured, started() stays false and requests for a
  // check do nothing.
  if (startingUpdater) (void)updater_->start();
}

}  // namespace platform_updater
