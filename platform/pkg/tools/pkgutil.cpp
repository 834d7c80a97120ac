// pkgutil: expands an installer package of the platform stand-in.
//
//   pkgutil --expand-full PKG DIR

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "platform_pkg/package.hpp"

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "--expand-full") {
    std::fputs("Usage: pkgutil --expand-full PKG DIR\n", stderr);
    return 64;
  }
  if (std::filesystem::exists(argv[3])) {
    std::fprintf(stderr, "Error: %s already exists\n", argv[3]);
    return 1;
  }
  auto package = platform_pkg::read_package(argv[2]);
  if (!package) {
    std::fprintf(stderr, "Error: %s\n", package.error().c_str());
    return 1;
  }
  if (auto done = platform_pkg::expand(*package, argv[3]); !done) {
    std::fprintf(stderr, "Error: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
