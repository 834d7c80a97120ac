/*
 * Builds one property-list path from a bundle and a name, then sends it to the system supervisor's
 * control socket with each status, register or unregister request. An object holds only that path,
 * so every answer comes fresh from the supervisor. An empty path stands for a service that could
 * not be located.
 */
#include "platform_service_management/app_service.hpp"

#include <filesystem>

#include "service_manager/client.hpp"
#include "service_manager/paths.hpp"

namespace platform_service_management {

namespace fs = std::filesystem;

std::string enclosing_bundle(const std::string& executable) {
  // The innermost bundle wins: /A.app/B.app/Contents/MacOS/x gives /A.app/B.app. The root test
  // ends the walk, as the parent of "/" is "/" again.
  for (fs::path p = fs::path(executable).parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (p.extension() == ".app") return p.string();
  }
  return {};
}

AppService AppService::daemon(std::string plist_name) {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  return daemon(std::move(plist_name), ec ? std::string() : enclosing_bundle(exe.string()));
}

AppService AppService::daemon(std::string plist_name, std::string bundle_path) {
  // A slash could lead out of the LaunchDaemons folder; the empty path makes status() say
  // notFound.
  if (bundle_path.empty() || plist_name.empty() || plist_name.find('/') != std::string::npos) return AppService({});
  return AppService(bundle_path + "/Contents/Library/LaunchDaemons/" + plist_name);
}

namespace {

bool present(const std::string& path) {
  std::error_code ec;
  // With `ec`, a path that cannot be examined counts as absent instead of throwing.
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

Status AppService::status() const {
  if (!present(plist_path_)) return Status::notFound;
  auto reply =
      service_manager::call_supervisor(service_manager::system_control_socket_path(), {{"status", plist_path_}, {}});
  if (!reply || reply->status != 0) return Status::unknown;
  // Replies must match exactly, newline included; other text ends as unknown.
  if (reply->out == "enabled\n") return Status::enabled;
  if (reply->out == "requires approval\n") return Status::requiresApproval;
  if (reply->out == "not registered\n") return Status::notRegistered;
  return Status::unknown;
}

std::expected<void, std::string> AppService::register_service() const {
  if (!present(plist_path_)) return std::unexpected(std::string("The operation couldn't be completed. (not found)"));
  auto reply =
      service_manager::call_supervisor(service_manager::system_control_socket_path(), {{"register", plist_path_}, {}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 0) return std::unexpected(reply->err.empty() ? "registration refused" : reply->err);
  return {};
}

std::expected<void, std::string> AppService::unregister_service() const {
  // No file check here, so a registration can be withdrawn after its property list is gone.
  auto reply = service_manager::call_supervisor(service_manager::system_control_socket_path(),
                                                {{"unregister", plist_path_}, {}});
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 0) return std::unexpected(reply->err);
  return {};
}

}  // namespace platform_service_management
