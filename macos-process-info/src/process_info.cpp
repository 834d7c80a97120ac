/*
 * Attributes a process to an application by trying a chain of sources and stopping at the first
 * that answers. The executable path is read first, since everything else depends on it. Framework
 * identifiers and system paths are matched against a fixed table; after that come the responsible
 * process, the parent chain and the process's own bundle. Bundle details come from property lists,
 * each value read by a separate run of the plist tool. The steps share no state apart from the
 * logger, and a step with no answer returns an empty optional.
 */
#include "macos_process_info/process_info.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kestrella_core/utf8.hpp"
#include "kestrella_logging/logger.hpp"
#include "macos_process_info/child_process.hpp"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace macos_process_info {
namespace {

// The logger is created on the first call and kept for the life of the process; initialization of
// a local static is thread-safe, so concurrent lookups may race to be first.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = kestrella_logging::logger("macos_process_info");
  return logger;
}

// The longest path accepted is 4095 bytes, because a full buffer is treated as a truncated one.
constexpr std::size_t PATH_BUFFER_SIZE = 4096;
// Doubled after each failed attempt, so three attempts sleep 300 ms in total.
constexpr std::chrono::milliseconds FIRST_RETRY_DELAY{100};

// A pid that kill() takes as one process: 1 … INT32_MAX. 0 means the
// caller's process group and negative values (what a u32 above INT32_MAX
// turns into) a group or every process.
bool is_single_process_pid(std::uint32_t pid) { return pid != 0 && pid <= static_cast<std::uint32_t>(INT32_MAX); }

// The result is a view into the argument and must not outlive it. Input made only of whitespace
// gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return s.substr(first, last - first + 1);
}

// Takes ext without its dot and compares case-sensitively: "Foo.app" matches "app", "Foo.APP" does
// not.
bool has_extension(const fs::path& p, std::string_view ext) {
  // ".app" alone is a hidden file's name, not an extension.
  const std::string e = p.extension().string();
  return !e.empty() && std::string_view(e).substr(1) == ext;
}

// Ancestors of `path` from its parent upward, ending at the root (or at the
// first component of a relative path).
std::vector<fs::path> ancestors_of(const fs::path& path) {
  std::vector<fs::path> out;
  fs::path current = path;
  for (;;) {
    fs::path parent = current.parent_path();
    // The parent of "/" is "/" itself, and a single relative component has an empty parent; either
    // ends the loop. "/a/b/c" yields "/a/b", "/a" and "/", nearest first, an order the callers
    // depend on.
    if (parent.empty() || parent == current) break;
    out.push_back(parent);
    current = std::move(parent);
  }
  return out;
}

// The first matching row wins, so a longer prefix would have to stand before a shorter one that it
// starts with. The pointer refers to the constant table and stays valid.
const FrameworkAppMapping* mapping_for_framework_id(std::string_view id) {
  for (const auto& row : FRAMEWORK_APP_MAPPINGS) {
    if (id.starts_with(row.framework_prefix)) return &row;
  }
  return nullptr;
}

// Builds the answer from a table row. bundle_path stays as the table spells it, while the icon
// path is looked up under the mapped location and may therefore have a different root.
ProcessAppInfo info_from_mapping(const FrameworkAppMapping& row, const std::string& process_path) {
  ProcessAppInfo info;
  info.app_name = std::string(row.app_name);
  info.bundle_id = std::string(row.bundle_id);
  info.bundle_path = std::string(row.bundle_path);
  // The bundle's files are looked for where this machine keeps system paths.
  info.icon_path = app_icon_path(platform::map_path(row.bundle_path));
  info.executable_path = process_path;
  // Set to false even when the executable lies under a system prefix, because the process now
  // counts as part of the application.
  info.is_system_process = false;
  return info;
}

// Combines two sources: name, identifier, icon and bundle path describe the owning bundle, while
// executable_path remains that of the process looked up. Values that cannot be read stay empty.
ProcessAppInfo info_from_bundle(const fs::path& bundle, const std::string& process_path, bool is_system) {
  ProcessAppInfo info;
  info.app_name = app_display_name(bundle);
  info.bundle_id = read_info_plist_value(bundle, "CFBundleIdentifier");
  info.icon_path = app_icon_path(bundle);
  info.executable_path = process_path;
  info.bundle_path = bundle.string();
  info.is_system_process = is_system;
  return info;
}

// Looks for a framework around the executable, innermost first. The first one with a readable
// identifier decides.
std::optional<ProcessAppInfo> framework_step(const std::string& path) {
  for (const fs::path& ancestor : ancestors_of(path)) {
    if (!has_extension(ancestor, "framework")) continue;
    auto id = read_plist_value(ancestor / "Resources/Info.plist", "CFBundleIdentifier");
    // Second place to look, for a framework whose top-level Resources entry gave no value. If this
    // fails too, the search moves on to the next enclosing framework.
    if (!id) id = read_plist_value(ancestor / "Versions/A/Resources/Info.plist", "CFBundleIdentifier");
    if (!id) continue;
    if (const FrameworkAppMapping* row = mapping_for_framework_id(*id)) {
      log()->debug("Mapped framework {} to parent app: {}", *id, row->app_name);
      return info_from_mapping(*row, path);
    }
    log()->debug("Framework {} has no parent mapping", *id);
    // An identifier without a table row ends this step; frameworks further out are not tried, and
    // the lookup goes on with its next step.
    return std::nullopt;
  }
  return std::nullopt;
}

// Changes only A to Z, so the result does not depend on the locale and bytes of multi-byte UTF-8
// characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Catches system executables that framework_step did not map, by searching the whole path for a
// table word.
std::optional<ProcessAppInfo> system_path_step(const std::string& path) {
  if (!is_system_path(path)) return std::nullopt;
  const std::string lowered = ascii_lower(path);
  for (const auto& row : FRAMEWORK_APP_MAPPINGS) {
    // Takes the last part of the prefix: "com.apple.VoiceOver" gives "voiceover", which is then
    // found anywhere in the lowered path. A prefix with no dot would be used whole, since npos + 1
    // wraps to 0.
    const auto dot = row.framework_prefix.rfind('.');
    const std::string needle = ascii_lower(row.framework_prefix.substr(dot + 1));
    if (lowered.find(needle) != std::string::npos) {
      log()->debug("Mapped path {} to parent app: {}", path, row.app_name);
      return info_from_mapping(row, path);
    }
  }
  return std::nullopt;
}

// Returns the bundle of the process that the system names as responsible. A null resolver, a
// missing function or an unreadable path gives none, which leaves the parent walk to try.
std::optional<fs::path> responsible_step(std::uint32_t pid, ResponsibilityResolver resolver) {
  ResponsibleForPidFn fn = resolver != nullptr ? resolver() : nullptr;
  if (fn == nullptr) {
    log()->trace("responsibility_get_pid_responsible_for_pid not available");
    return std::nullopt;
  }
  if (!is_single_process_pid(pid)) return std::nullopt;
  const pid_t responsible = fn(static_cast<pid_t>(pid));
  // Zero or a negative value names no process. A process responsible for itself says nothing about
  // an owner, so it also counts as no answer.
  if (responsible <= 0 || static_cast<std::uint32_t>(responsible) == pid) return std::nullopt;
  auto path = executable_path_for_pid(static_cast<std::uint32_t>(responsible));
  if (!path) return std::nullopt;
  auto bundle = outermost_app_bundle(*path);
  if (!bundle) return std::nullopt;
  log()->debug("Found responsible app bundle for PID {}: {} (responsible PID {})", pid, bundle->string(), responsible);
  return bundle;
}

// Climbs the parent chain until an ancestor's executable lies inside an application. The starting
// process is not examined here; its own bundle is the last resort of the lookup.
std::optional<fs::path> parent_walk_step(std::uint32_t pid) {
  std::uint32_t current = pid;
  for (int depth = 0; depth < PARENT_WALK_MAX_DEPTH; ++depth) {
    const auto parent = parent_pid(current);
    // Pid 1 is the root of the process tree and 0 means no parent, so neither can lead to an
    // application.
    if (!parent || *parent == 0 || *parent == 1) {
      log()->trace("Parent walk stopped at depth {}: PID {} has no parent or is launchd", depth, current);
      return std::nullopt;
    }
    auto parent_path = executable_path_for_pid(*parent);
    // One unreadable ancestor ends the walk instead of being skipped. There is no retry here,
    // unlike for the process being looked up.
    if (!parent_path) {
      log()->trace("Parent walk stopped at depth {}: could not get path for PID {}: {}", depth, *parent,
                   parent_path.error().to_string());
      return std::nullopt;
    }
    log()->trace("Parent walk depth {}: PID {} -> parent PID {} at {}", depth, current, *parent, *parent_path);
    if (auto bundle = outermost_app_bundle(*parent_path)) {
      log()->debug("Found parent app bundle via PPID walk: {} (PID {})", bundle->string(), *parent);
      return bundle;
    }
    // The next round asks for the parent of this one. The depth limit bounds the work, as each
    // level reads /proc afresh and processes may come and go meanwhile.
    current = *parent;
  }
  log()->trace("Parent walk exceeded max depth ({}) starting from PID {}", PARENT_WALK_MAX_DEPTH, pid);
  return std::nullopt;
}

}  // namespace

std::string PathError::to_string() const {
  switch (kind) {
    case Kind::SystemCall:
      return fmt::format("proc_pidpath failed for PID {}: {} (errno={})", pid, std::strerror(error_number),
                         error_number);
    case Kind::Unterminated:
      return fmt::format("invalid path for PID {}", pid);
    case Kind::NonUtf8:
      return fmt::format("non-UTF8 path for PID {}", pid);
  }
  return fmt::format("invalid path for PID {}", pid);
}

// Signal 0 makes kill check existence and permission without delivering anything.
bool process_is_alive(std::uint32_t pid) {
  if (!is_single_process_pid(pid)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

std::expected<std::string, PathError> executable_path_for_pid(std::uint32_t pid) {
  const std::string link = fmt::format("/proc/{}/exe", pid);
  std::array<char, PATH_BUFFER_SIZE> buffer{};
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0) {
    // errno is set only for a negative result, so an empty link is given ENOENT to keep the error
    // meaningful.
    const int e = n < 0 ? errno : ENOENT;
    return std::unexpected(PathError{PathError::Kind::SystemCall, pid, e});
  }
  // readlink never writes a terminator; a path that fills the whole buffer
  // may have been cut short.
  if (static_cast<std::size_t>(n) >= buffer.size()) {
    return std::unexpected(PathError{PathError::Kind::Unterminated, pid, 0});
  }
  std::string_view path(buffer.data(), static_cast<std::size_t>(n));
  // Keeps what precedes the first NUL; without one, find returns npos and substr keeps the whole
  // view.
  path = path.substr(0, path.find('\0'));
  if (!kestrella_core::valid_utf8(path)) {
    return std::unexpected(PathError{PathError::Kind::NonUtf8, pid, 0});
  }
  return std::string(path);
}

std::expected<std::string, PathError> process_path_with_retry(std::uint32_t pid) {
  auto delay = FIRST_RETRY_DELAY;
  for (int attempt = 1;; ++attempt) {
    auto path = executable_path_for_pid(pid);
    // The last attempt returns its error directly, so no time is spent sleeping when no further
    // try follows.
    if (path || attempt == PATH_ATTEMPTS) return path;
    log()->trace("Failed to get process path for PID {} (attempt {}/{}): {}, retrying in {}", pid, attempt,
                 PATH_ATTEMPTS, path.error().to_string(), delay);
    std::this_thread::sleep_for(delay);
    delay *= 2;
  }
}

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
  if (!is_single_process_pid(pid)) return std::nullopt;
  std::ifstream in(fmt::format("/proc/{}/stat", pid), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // "pid (comm) state ppid ...": the command name may hold spaces and ')',
  // so the fields start after the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 7 1" the rest is " S 7 1", so the two fields read below are "S" and "7".
  std::string_view rest = std::string_view(stat).substr(close + 1);
  // Cuts the next space-separated field off the front of rest; an empty view means that nothing is
  // left.
  auto next_field = [&rest]() -> std::string_view {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    const auto end = rest.find(' ');
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return field;
  };
  const std::string_view state = next_field();
  const std::string_view ppid_text = next_field();
  if (state.empty() || ppid_text.empty()) return std::nullopt;
  std::uint32_t ppid = 0;
  const auto [ptr, ec] = std::from_chars(ppid_text.data(), ppid_text.data() + ppid_text.size(), ppid);
  // The entire field must be a number that fits 32 bits; trailing characters or an overflow give
  // none instead of a partial value.
  if (ec != std::errc() || ptr != ppid_text.data() + ppid_text.size()) return std::nullopt;
  return ppid;
}

std::optional<std::string> read_plist_value(const fs::path& plist, std::string_view key) {
  std::error_code ec;
  // Spares a process start when there is no file. The error_code overload reports trouble as false
  // instead of throwing.
  if (!fs::exists(plist, ec)) return std::nullopt;
  const std::string tool = platform::map_path(PLIST_TOOL_PATH);
  // Each element reaches the tool as one argument, so spaces in the path or in "Print
  // :CFBundleName" need no quoting.
  const std::array<std::string, 3> args{"-c", fmt::format("Print :{}", key), plist.string()};
  auto result = run_child(tool, args, ChildOptions{.timeout = PLIST_TOOL_TIMEOUT});
  if (!result) {
    log()->debug("Could not read {} from {}: {}", key, plist.string(), result.error().to_string());
    return std::nullopt;
  }
  // The tool ran but failed, for instance on a key it could not print. That counts as no value
  // and, unlike a failed run, is not logged.
  if (!result->success()) return std::nullopt;
  return std::string(trim(kestrella_core::utf8_lossy(result->out)));
}

std::optional<std::string> read_info_plist_value(const fs::path& bundle, std::string_view key) {
  return read_plist_value(bundle / "Contents/Info.plist", key);
}

std::optional<std::string> app_display_name(const fs::path& bundle) {
  if (auto name = read_info_plist_value(bundle, "CFBundleDisplayName")) return name;
  if (auto name = read_info_plist_value(bundle, "CFBundleName")) return name;
  // Fallback from the folder name: "/Applications/Foo.app" gives "Foo". A stem that is not valid
  // UTF-8 is refused so that the name stays valid text.
  std::string stem = bundle.stem().string();
  if (stem.empty() || !kestrella_core::valid_utf8(stem)) return std::nullopt;
  return stem;
}

std::optional<std::string> app_icon_path(const fs::path& bundle) {
  auto name = read_info_plist_value(bundle, "CFBundleIconFile");
  if (!name) return std::nullopt;
  fs::path icon = bundle / "Contents/Resources" / *name;
  // "AppIcon" becomes "AppIcon.icns", while "AppIcon.png" is kept as it is.
  if (!icon.has_extension()) icon.replace_extension("icns");
  std::error_code ec;
  if (!fs::exists(icon, ec)) return std::nullopt;
  return icon.string();
}

std::optional<fs::path> outermost_app_bundle(const fs::path& path) {
  std::optional<fs::path> found;
  for (const fs::path& ancestor : ancestors_of(path)) {
    // Ancestors come nearest first, so each later match replaces the one before and the outermost
    // remains: for "/Applications/A.app/Contents/Helpers/B.app/Contents/MacOS/B" the result is
    // "/Applications/A.app".
    if (has_extension(ancestor, "app")) found = ancestor;
  }
  return found;
}

bool is_system_path(std::string_view path) {
  for (std::string_view prefix : SYSTEM_PATH_PREFIXES) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

ResponsibleForPidFn find_responsibility_function() {
  // Searches the libraries already loaded into the process; a null result means that the symbol is
  // absent, and responsible_step handles it.
  void* symbol = ::dlsym(RTLD_DEFAULT, "responsibility_get_pid_responsible_for_pid");
  return reinterpret_cast<ResponsibleForPidFn>(symbol);
}

ProcessAppInfo lookup_app_metadata(std::uint32_t pid) {
  return lookup_app_metadata(pid, &find_responsibility_function);
}

// The order of the steps sets their priority: the table-based steps come before any owner, and an
// owner before the process's own bundle. If the path stays unreadable, the result is entirely
// empty and no later step runs.
ProcessAppInfo lookup_app_metadata(std::uint32_t pid, ResponsibilityResolver resolver) {
  auto path_result = process_path_with_retry(pid);
  if (!path_result) {
    log()->warn("Failed to get process path for PID {} after retries", pid);
    return ProcessAppInfo{};
  }
  const std::string& path = *path_result;
  log()->debug("Process {} path: {}", pid, path);

  // The value sits inside the optional, so without the explicit move the return would copy it.
  if (auto info = framework_step(path)) return std::move(*info);
  if (auto info = system_path_step(path)) return std::move(*info);

  // The parent walk is only a fallback, used when the responsible process gave no bundle.
  std::optional<fs::path> owner = responsible_step(pid, resolver);
  if (!owner) owner = parent_walk_step(pid);
  if (owner) {
    log()->debug("Found parent app via responsibility/PPID walk for PID {}: {}", pid, owner->string());
    // An owned process is not marked as a system process, even if its executable is under a system
    // prefix.
    return info_from_bundle(*owner, path, false);
  }

  const bool system = is_system_path(path);
  if (auto own = outermost_app_bundle(path)) return info_from_bundle(*own, path, system);
  log()->debug("No app bundle or parent found for PID {}, returning empty metadata", pid);
  // With no bundle anywhere, the caller still gets the executable path and the system flag.
  ProcessAppInfo empty;
  empty.executable_path = path;
  empty.is_system_process = system;
  return empty;
}

}  // namespace macos_process_info
