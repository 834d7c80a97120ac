#pragma once
// The application-service registration facility of the stand-in: an
// application registers a daemon whose property list ships inside its own
// bundle ("Contents/Library/LaunchDaemons/<name>"); the system supervisor
// runs it once an administrator has approved it.

#include <expected>
#include <string>

namespace platform_service_management {

enum class Status {
  notRegistered,
  enabled,
  requiresApproval,
  notFound,
  // No system supervisor answered.
  unknown,
};

class AppService {
 public:
  // The daemon service of `plist_name` in the application bundle around
  // this process's executable.
  static AppService daemon(std::string plist_name);
  // The same, for the bundle at `bundle_path` (tests, tools).
  static AppService daemon(std::string plist_name, std::string bundle_path);

  Status status() const;
  // The error is the facility's description of what went wrong.
  std::expected<void, std::string> register_service() const;
  std::expected<void, std::string> unregister_service() const;

  const std::string& plist_path() const { return plist_path_; }

 private:
  explicit AppService(std::string plist_path) : plist_path_(std::move(plist_path)) {}
  std::string plist_path_;
};

// The ".app" folder around `executable`, empty when there is none.
std::string enclosing_bundle(const std::string& executable);

}  // namespace platform_service_management
