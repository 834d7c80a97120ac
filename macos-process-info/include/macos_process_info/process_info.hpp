#pragma once
// Finds the application that owns a process: its display name, bundle
// identifier, bundle path and icon. Helper processes, frameworks and
// command-line tools are attributed to the application on whose behalf they
// run. Every call blocks (it reads /proc, runs the plist reader tool and may
// sleep between retries) and keeps no state between calls, so lookups may
// run on several threads at once but never on an asynchronous worker thread.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace macos_process_info {

// The owning application of one process.
struct ProcessAppInfo {
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> icon_path;
  // The looked-up process's own executable, whenever it could be read.
  std::optional<std::string> executable_path;
  std::optional<std::string> bundle_path;
  bool is_system_process = false;

  bool operator==(const ProcessAppInfo&) const = default;
};

// A framework whose bundle identifier starts with `framework_prefix` is part
// of the application in the same row.
struct FrameworkAppMapping {
  std::string_view framework_prefix;
  std::string_view app_name;
  std::string_view bundle_id;
  std::string_view bundle_path;
};

inline constexpr std::array<FrameworkAppMapping, 2> FRAMEWORK_APP_MAPPINGS{{
    {"com.apple.siri", "Siri", "com.apple.siri.launcher", "/System/Library/CoreServices/Siri.app"},
    {"com.apple.VoiceOver", "VoiceOver", "com.apple.VoiceOver", "/System/Library/CoreServices/VoiceOver.app"},
}};

inline constexpr std::array<std::string_view, 6> SYSTEM_PATH_PREFIXES{
    "/System/Library/", "/System/Cryptexes/", "/System/Volumes/Preboot/Cryptexes/",
    "/usr/libexec/",    "/usr/sbin/",         "/Library/Apple/",
};

// The plist reader; run at platform::map_path of this path. A run that
// takes longer than PLIST_TOOL_TIMEOUT is killed and reads as no value, so a
// hung tool cannot hold a lookup (and its pool thread) forever.
inline constexpr std::string_view PLIST_TOOL_PATH = "/usr/libexec/PlistBuddy";
inline constexpr std::chrono::seconds PLIST_TOOL_TIMEOUT{3};

inline constexpr int PATH_ATTEMPTS = 3;
inline constexpr int PARENT_WALK_MAX_DEPTH = 10;

// Why the executable path of a process could not be read.
struct PathError {
  enum class Kind {
    SystemCall,    // the link could not be read
    Unterminated,  // the path filled the whole buffer
    NonUtf8,       // the path is not valid UTF-8
  };
  Kind kind;
  std::uint32_t pid = 0;
  int error_number = 0;  // for SystemCall

  std::string to_string() const;
};

// True when a signal-0 probe of the process succeeds. A process of another
// user counts as not alive. 0 and values above INT32_MAX are never probed
// (kill would treat them as a process group or every process) and are not
// alive.
bool process_is_alive(std::uint32_t pid);

// The executable of a process, from /proc/<pid>/exe.
std::expected<std::string, PathError> executable_path_for_pid(std::uint32_t pid);

// executable_path_for_pid, up to PATH_ATTEMPTS times, sleeping 100 ms and
// then 200 ms between attempts; the last error is returned.
std::expected<std::string, PathError> process_path_with_retry(std::uint32_t pid);

// The parent of a process, from /proc/<pid>/stat; none when it cannot be read.
std::optional<std::uint32_t> parent_pid(std::uint32_t pid);

// One value of a property list as the plist reader prints it, trimmed; none
// when the file does not exist, the tool cannot be run, fails or times out.
std::optional<std::string> read_plist_value(const std::filesystem::path& plist, std::string_view key);
// read_plist_value on the bundle's Contents/Info.plist.
std::optional<std::string> read_info_plist_value(const std::filesystem::path& bundle, std::string_view key);

// CFBundleDisplayName, else CFBundleName, else the bundle's file stem.
std::optional<std::string> app_display_name(const std::filesystem::path& bundle);
// Contents/Resources/<CFBundleIconFile> (".icns" added when it has no
// extension), only when that file exists.
std::optional<std::string> app_icon_path(const std::filesystem::path& bundle);

// The outermost ".app" folder among the ancestors of `path` (the path itself
// is not considered).
std::optional<std::filesystem::path> outermost_app_bundle(const std::filesystem::path& path);

// True when the path starts with one of SYSTEM_PATH_PREFIXES (byte-wise).
bool is_system_path(std::string_view path);

// The private function that names the process responsible for another one.
using ResponsibleForPidFn = pid_t (*)(pid_t);
// Finds that function, none when the system has no such function.
using ResponsibilityResolver = ResponsibleForPidFn (*)();

// Asks the dynamic linker for responsibility_get_pid_responsible_for_pid.
ResponsibleForPidFn find_responsibility_function();

// The whole lookup chain: frameworks, system paths, the responsible process,
// the parent walk and finally the process's own bundle.
ProcessAppInfo lookup_app_metadata(std::uint32_t pid);
// The same with another way to find the responsible-process function.
ProcessAppInfo lookup_app_metadata(std::uint32_t pid, ResponsibilityResolver resolver);

}  // namespace macos_process_info
