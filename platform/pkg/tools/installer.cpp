// installer: installs a package of the platform stand-in.
//
//   installer -pkg PKG -target /
//
// The target is a system path (mapped into PLATFORM_ROOT). A package whose
// payload differs from its Bom is refused and nothing is written. A package
// that names its identifier leaves a receipt with its version
// (platform_pkg::receipt_path).

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "platform_pkg/package.hpp"

int main(int argc, char** argv) {
  std::optional<std::string> pkg, target;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    if (a == "-pkg") {
      pkg = argv[i + 1];
    } else if (a == "-target") {
      target = argv[i + 1];
    }
  }
  if (!pkg || !target || argc != 5) {
    std::fputs("Usage: installer -pkg PKG -target /\n", stderr);
    return 64;
  }
  auto package = platform_pkg::read_package(*pkg);
  if (!package) {
    std::fprintf(stderr, "installer: Error - %s\n", package.error().c_str());
    return 1;
  }
  std::printf("installer: Package name is %s\ninstaller: Installing at base path %s\n", pkg->c_str(), target->c_str());
  if (auto done = platform_pkg::install(*package, platform::map_path(*target)); !done) {
    std::fprintf(stderr, "installer: Error - %s\n", done.error().c_str());
    return 1;
  }
  // The receipt, as the system's installer leaves one: what is installed
  // under this identifier, at which version.
  if (const auto identity = platform_pkg::identity_of(package->info)) {
    if (auto written = platform_pkg::write_receipt(*identity); !written) {
      std::fprintf(stderr, "installer: Error - %s\n", written.error().c_str());
      return 1;
    }
  }
  std::printf("installer: The install was successful.\n");
  return 0;
}
