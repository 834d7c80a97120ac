// pkgutil: expands and checks installer packages of the platform stand-in.
//
//   pkgutil --expand-full PKG DIR
//   pkgutil --check-signature PKG PUBLIC-KEY
//
// The system's pkgutil prints the certificate chain of a package's
// signature, which a script then compares with the maker's. The stand-in's
// packages carry bare Ed25519 signatures, so the maker's public key is
// given and the answer is the status: exit 0 when the package is signed by
// that key and its payload is what its Bom lists, 1 otherwise. The package
// is opened once, without following a link, and must be a regular file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform_pkg/package.hpp"

namespace {

int checkSignature(const char* path, const char* key) {
  std::printf("Package \"%s\":\n", path);
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::printf("   Status: not a package file\n");
    std::fprintf(stderr, "pkgutil: %s is not a package file\n", path);
    if (fd >= 0) ::close(fd);
    return 1;
  }
  // Read through our descriptor: what is checked is what was opened.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const auto verified = platform_pkg::verify_package_file(self, key);
  ::close(fd);
  if (!verified) {
    std::printf("   Status: not signed by the expected key\n");
    std::fprintf(stderr, "pkgutil: %s is not signed by the expected key: %s\n", path, verified.error().c_str());
    return 1;
  }
  std::printf("   Status: signed by the expected key\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--check-signature") return checkSignature(argv[2], argv[3]);
  if (argc != 4 || std::string_view(argv[1]) != "--expand-full") {
    std::fputs(
        "Usage: pkgutil --expand-full PKG DIR\n"
        "       pkgutil --check-signature PKG PUBLIC-KEY\n",
        stderr);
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
