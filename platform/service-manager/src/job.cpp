/*
 * Turns a property list into a JobSpec and decides whether an ended job wants to be started again.
 * Loading by path checks the file type, opens the file and hands the descriptor to the second
 * overload, which reads a bounded amount, parses the XML and passes the tree to job_from_plist.
 * That function works on the tree alone, so a bundle-relative program is joined to its bundle only
 * afterwards, when the file's path is at hand. The first problem found ends the work with an
 * error, and no partly filled job is returned.
 */
#include "service_manager/job.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "plist_tool/plist.hpp"

namespace service_manager {
namespace {

using plist_tool::Value;

// The two layers mean different things: the outer one fails when the key holds another type, the
// inner one is empty when the key is absent. Callers test the outer layer before they look at the
// inner one.
std::expected<std::optional<std::string>, std::string> optional_string(const Value& root, std::string_view key) {
  const Value* v = root.find(key);
  if (v == nullptr) return std::nullopt;
  if (v->kind != Value::Kind::String) return std::unexpected(fmt::format("\"{}\" is not a string", key));
  return v->text;
}

// The fallback stands in only for an absent key; a value of the wrong type is an error, so a
// mistyped setting isn't silently replaced by the default.
std::expected<bool, std::string> boolean(const Value& root, std::string_view key, bool fallback) {
  const Value* v = root.find(key);
  if (v == nullptr) return fallback;
  if (v->kind != Value::Kind::Boolean) return std::unexpected(fmt::format("\"{}\" is not a boolean", key));
  return v->boolean;
}

// An absent key gives the fallback. Everything unusable ends up as -1 and meets the one range
// check below, where 0 and 86400 still pass and 86401 doesn't.
std::expected<std::chrono::seconds, std::string> seconds(const Value& root, std::string_view key,
                                                         std::chrono::seconds fallback) {
  const Value* v = root.find(key);
  if (v == nullptr) return fallback;
  long long n = -1;
  if (v->kind == Value::Kind::Integer) {
    const char* end = v->text.data() + v->text.size();
    const auto [p, ec] = std::from_chars(v->text.data(), end, n);
    // The whole text has to be consumed: "90" gives 90, while "90x" stops at the x and is
    // rejected. A number too large for long long is reported through ec.
    if (ec != std::errc() || p != end) n = -1;
  }
  // A day is far more than any job needs; larger values are typos.
  if (n < 0 || n > 86400) {
    return std::unexpected(fmt::format("\"{}\" is not a number of seconds from 0 to 86400", key));
  }
  return std::chrono::seconds(n);
}

// The boolean form sets only `always`; the dictionary form leaves it false and sets the separate
// conditions. An empty dictionary therefore asks for no restart at all, just like an absent key.
std::expected<KeepAlive, std::string> keep_alive(const Value& root) {
  KeepAlive result;
  const Value* v = root.find("KeepAlive");
  if (v == nullptr) return result;
  if (v->kind == Value::Kind::Boolean) {
    result.always = v->boolean;
    return result;
  }
  if (v->kind != Value::Kind::Dict) return std::unexpected(std::string("\"KeepAlive\" is not a boolean or dictionary"));
  if (const Value* s = v->find("SuccessfulExit")) {
    if (s->kind != Value::Kind::Boolean) return std::unexpected(std::string("\"SuccessfulExit\" is not a boolean"));
    result.successful_exit = s->boolean;
  }
  auto crashed = boolean(*v, "Crashed", false);
  if (!crashed) return std::unexpected(crashed.error());
  result.crashed = *crashed;
  return result;
}

}  // namespace

// `exit_code` counts only when `exited` is true; otherwise a signal ended the job and `crashed`
// decides. With successful_exit false, code 1 compares false == false and restarts, while code 0
// doesn't. An exited job with successful_exit unset reaches the last line and stays down.
bool KeepAlive::wants_restart(bool exited, int exit_code) const {
  if (always) return true;
  if (exited && successful_exit) return (exit_code == 0) == *successful_exit;
  return !exited && crashed;
}

// Keys not looked up here are ignored. When "BundleProgram" is given without "Program", the result
// has an empty `program`, and `arguments` may be empty too; load_job_file fills them in, so a
// direct caller must expect that state.
std::expected<JobSpec, std::string> job_from_plist(const Value& root) {
  if (root.kind != Value::Kind::Dict) return std::unexpected(std::string("the top level is not a dictionary"));
  JobSpec job;
  const Value* label = root.find("Label");
  if (label == nullptr || label->kind != Value::Kind::String || label->text.empty()) {
    return std::unexpected(std::string("\"Label\" is missing or not a string"));
  }
  // The label becomes part of "gui/<uid>/<label>" targets.
  if (label->text.find('/') != std::string::npos) return std::unexpected(std::string("\"Label\" contains '/'"));
  job.label = label->text;

  if (const Value* args = root.find("ProgramArguments")) {
    if (args->kind != Value::Kind::Array) return std::unexpected(std::string("\"ProgramArguments\" is not an array"));
    for (const Value& a : args->items) {
      if (a.kind != Value::Kind::String) {
        return std::unexpected(std::string("\"ProgramArguments\" holds a value that is not a string"));
      }
      job.arguments.push_back(a.text);
    }
  }
  auto program = optional_string(root, "Program");
  if (!program) return std::unexpected(program.error());
  auto bundle_program = optional_string(root, "BundleProgram");
  if (!bundle_program) return std::unexpected(bundle_program.error());
  if (*bundle_program) {
    const std::string& rel = **bundle_program;
    // The path is later appended to the bundle folder, so an absolute path or a ".." that could
    // climb out is refused. The test is on plain text: "a..b" is refused as well.
    if (rel.empty() || rel.front() == '/' || rel.find("..") != std::string::npos) {
      return std::unexpected(std::string("\"BundleProgram\" must be a path inside the bundle"));
    }
    job.bundle_program = rel;
  }
  // An empty "Program" counts as absent. With "Program" /bin/sh and arguments ["sh", "-c", "x"],
  // /bin/sh is the program and argv keeps "sh" as its first entry.
  if (*program && !(*program)->empty()) {
    job.program = **program;
    if (job.arguments.empty()) job.arguments.push_back(job.program);
  } else if (job.bundle_program) {
    // Resolved against the bundle once the file's place is known.
  } else if (!job.arguments.empty() && !job.arguments.front().empty()) {
    job.program = job.arguments.front();
  } else {
    return std::unexpected(std::string("neither \"Program\" nor \"ProgramArguments\" names a program"));
  }

  if (const Value* env = root.find("EnvironmentVariables")) {
    if (env->kind != Value::Kind::Dict)
      return std::unexpected(std::string("\"EnvironmentVariables\" is not a dictionary"));
    // A dictionary keeps its keys and values in two parallel lists, so the same index addresses
    // both.
    for (std::size_t i = 0; i < env->keys.size(); ++i) {
      const std::string& key = env->keys[i];
      // An environment entry has the form NAME=value, so a name holding '=' would be split in the
      // wrong place.
      if (env->items[i].kind != Value::Kind::String || key.empty() || key.find('=') != std::string::npos) {
        return std::unexpected(fmt::format("environment variable \"{}\" is invalid", key));
      }
      job.environment.emplace_back(key, env->items[i].text);
    }
  }
  // Each key is paired with the member it fills; a missing key leaves that member empty.
  for (auto [key, target] :
       {std::pair{"WorkingDirectory", &job.working_directory}, std::pair{"StandardOutPath", &job.stdout_path},
        std::pair{"StandardErrorPath", &job.stderr_path}}) {
    auto value = optional_string(root, key);
    if (!value) return std::unexpected(value.error());
    *target = *value;
  }
  auto run_at_load = boolean(root, "RunAtLoad", false);
  if (!run_at_load) return std::unexpected(run_at_load.error());
  job.run_at_load = *run_at_load;
  auto abandon = boolean(root, "AbandonProcessGroup", false);
  if (!abandon) return std::unexpected(abandon.error());
  job.abandon_process_group = *abandon;
  auto alive = keep_alive(root);
  if (!alive) return std::unexpected(alive.error());
  job.keep_alive = *alive;
  // The defaults passed here and for "ExitTimeOut" are the initial values in JobSpec, 10 and 20
  // seconds, so they're defined in one place.
  auto throttle = seconds(root, "ThrottleInterval", job.throttle_interval);
  if (!throttle) return std::unexpected(throttle.error());
  job.throttle_interval = *throttle;
  auto exit_timeout = seconds(root, "ExitTimeOut", job.exit_timeout);
  if (!exit_timeout) return std::unexpected(exit_timeout.error());
  job.exit_timeout = *exit_timeout;
  if (const Value* services = root.find("MachServices")) {
    if (services->kind != Value::Kind::Dict)
      return std::unexpected(std::string("\"MachServices\" is not a dictionary"));
    for (std::size_t i = 0; i < services->keys.size(); ++i) {
      const std::string& name = services->keys[i];
      if (name.empty() || name.find('/') != std::string::npos) {
        return std::unexpected(fmt::format("Mach service name \"{}\" is invalid", name));
      }
      const Value& on = services->items[i];
      // Only an explicit false leaves a service out; true or a value of another kind keeps it. The
      // name has been checked by then, so a bad name fails the job even when its value is false.
      if (on.kind == Value::Kind::Boolean && !on.boolean) continue;
      job.mach_services.push_back(name);
    }
  }
  return job;
}

// Works on the text of the path alone. "/A/X.app/Contents/Library/LaunchAgents/x.plist" gives
// "/A/X.app", while a list one folder deeper, at "LaunchAgents/sub/x.plist", gives an empty string
// because another slash follows. Searching from the end picks the innermost bundle when bundles
// are nested.
std::string bundle_of_plist(const std::string& plist_path) {
  for (const char* folder : {"/Contents/Library/LaunchDaemons/", "/Contents/Library/LaunchAgents/"}) {
    const auto at = plist_path.rfind(folder);
    if (at != std::string::npos && plist_path.find('/', at + std::strlen(folder)) == std::string::npos) {
      return plist_path.substr(0, at);
    }
  }
  return {};
}

std::expected<JobSpec, LoadError> load_job_file(const std::string& path) {
  // A FIFO would hold the reader until someone writes, a device may never
  // end (or do something on open): only a regular file is opened at all.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return std::unexpected(
        LoadError{err == ENOENT ? LoadError::Kind::NotFound : LoadError::Kind::Unreadable, std::strerror(err)});
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(LoadError{LoadError::Kind::Unreadable, "not a regular file"});
  // The name may lead elsewhere since the check above. O_NONBLOCK keeps the open from waiting on a
  // FIFO put there meanwhile, and O_NOCTTY keeps a terminal from becoming the controlling one; the
  // other overload then refuses either by its type.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(
        LoadError{err == ENOENT ? LoadError::Kind::NotFound : LoadError::Kind::Unreadable, std::strerror(err)});
  }
  auto job = load_job_file(fd, path);
  ::close(fd);
  return job;
}

std::expected<JobSpec, LoadError> load_job_file(int fd, const std::string& path) {
  // Checked on the open file: what the name led to may have been swapped.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(LoadError{LoadError::Kind::Unreadable, "not a regular file"});
  }
  const auto too_large = [] {
    return LoadError{LoadError::Kind::Unreadable, fmt::format("larger than {} KiB", kMaxJobFileSize / 1024)};
  };
  // The negative case is tested first because the cast to an unsigned type would turn it into a
  // huge number.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > kMaxJobFileSize) return std::unexpected(too_large());
  // The size may change while it is read: never more than one byte past
  // the limit, which tells a file that grew.
  std::string document(kMaxJobFileSize + 1, '\0');
  std::size_t got = 0;
  while (got < document.size()) {
    // pread takes its own offset, so reading starts at the beginning of the file wherever the
    // caller's descriptor stands, and leaves that position unchanged.
    const ssize_t n = ::pread(fd, document.data() + got, document.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(LoadError{LoadError::Kind::Unreadable, std::strerror(errno)});
    // End of file: one that shrank since fstat just yields a shorter document.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The buffer holds 524289 bytes and the limit is 524288, so only a completely filled buffer gets
  // here as too large.
  if (got > kMaxJobFileSize) return std::unexpected(too_large());
  document.resize(got);
  auto parsed = plist_tool::parse_xml(document);
  if (!parsed) return std::unexpected(LoadError{LoadError::Kind::Invalid, parsed.error()});
  auto job = job_from_plist(*parsed);
  if (!job) return std::unexpected(LoadError{LoadError::Kind::Invalid, job.error()});
  // Runs after job_from_plist because only this function knows the path. An argv left empty there
  // gets the full program path as its single entry.
  if (job->bundle_program) {
    const std::string bundle = bundle_of_plist(path);
    if (bundle.empty()) {
      return std::unexpected(
          LoadError{LoadError::Kind::Invalid, "\"BundleProgram\" is used outside an application bundle"});
    }
    // The bundle's program wins over "Program"; "ProgramArguments" stays argv.
    job->program = bundle + "/" + *job->bundle_program;
    if (job->arguments.empty()) job->arguments.push_back(job->program);
  }
  // The result has a different error type from `job`, so the JobSpec itself is moved out into a
  // new expected.
  return std::move(*job);
}

}  // namespace service_manager
