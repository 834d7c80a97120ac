// platform-sign: keys and Ed25519ph signatures for the update framework's
// feeds.
//
//   platform-sign generate-key SECRET-KEY-FILE   writes the secret key (mode 0600),
//                                                prints the public key
//   platform-sign sign SECRET-KEY-FILE FILE      prints the file's signature
//   platform-sign verify PUBLIC-KEY SIGNATURE FILE   exit status 0 when it verifies
//   platform-sign sign-bundle SECRET-KEY-FILE BUNDLE  writes the bundle's signed
//                                                manifest into Contents/_CodeSignature
//   platform-sign verify-bundle PUBLIC-KEY BUNDLE     exit status 0 when it verifies

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "platform_pkg/bundle.hpp"
#include "platform_updater/signing.hpp"

namespace {

// Returns the exit status as well as printing the text, so main can end with it directly. 64 is
// the conventional usage-error status and keeps a mistyped call apart from the 1 of a failed
// operation.
int usage() {
  std::fputs(
      "Usage: platform-sign generate-key SECRET-KEY-FILE\n"
      "       platform-sign sign SECRET-KEY-FILE FILE\n"
      "       platform-sign verify PUBLIC-KEY SIGNATURE FILE\n"
      "       platform-sign sign-bundle SECRET-KEY-FILE BUNDLE\n"
      "       platform-sign verify-bundle PUBLIC-KEY BUNDLE\n",
      stderr);
  return 64;
}

}  // namespace

// Keys and signatures go to standard output and messages to standard error, so a script can
// capture a result alone. argc counts the program and command names too: "sign KEY FILE" makes 4.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  if (command == "generate-key" && argc == 3) {
    const auto pair = platform_updater::generateSigningKey();
    // A newly created file would ask for mode 0666; masking 077 leaves 0600 from the start, with
    // no moment when others could open it.
    const mode_t old = ::umask(077);
    std::ofstream out(argv[2], std::ios::trunc);
    out << pair.secretKey << '\n';
    // Closing flushes the buffer, so the check below also catches a late write error, and the
    // public key is printed only once its secret half is written.
    out.close();
    ::umask(old);
    if (!out) {
      std::fprintf(stderr, "platform-sign: cannot write %s\n", argv[2]);
      return 1;
    }
    std::printf("%s\n", pair.publicKey.c_str());
    return 0;
  }
  if ((command == "sign" || command == "sign-bundle") && argc == 4) {
    std::ifstream in(argv[2]);
    std::stringstream key;
    key << in.rdbuf();
    if (!in) {
      std::fprintf(stderr, "platform-sign: cannot read %s\n", argv[2]);
      return 1;
    }
    // generate-key ends the file with a newline that is not part of the key: "abc\n" becomes
    // "abc". Other trailing characters, such as tabs, stay.
    std::string secret = key.str();
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == ' ')) secret.pop_back();
    if (command == "sign-bundle") {
      auto signed_bundle = platform_pkg::sign_bundle(argv[3], secret);
      if (!signed_bundle) {
        std::fprintf(stderr, "platform-sign: %s: %s\n", argv[3], signed_bundle.error().c_str());
        return 1;
      }
      return 0;
    }
    auto signature = platform_updater::signFile(argv[3], secret);
    if (!signature) {
      std::fprintf(stderr, "platform-sign: %s\n", signature.error().c_str());
      return 1;
    }
    std::printf("%s\n", signature->c_str());
    return 0;
  }
  if (command == "verify-bundle" && argc == 4) {
    // verify_bundle takes a descriptor, not a path; O_DIRECTORY makes a plain file fail here.
    const int dir = ::open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      std::fprintf(stderr, "platform-sign: cannot open %s\n", argv[3]);
      return 1;
    }
    auto verified = platform_pkg::verify_bundle(dir, argv[2]);
    ::close(dir);
    if (!verified) {
      std::fprintf(stderr, "platform-sign: %s: %s\n", argv[3], verified.error().c_str());
      return 1;
    }
    return 0;
  }
  if (command == "verify" && argc == 5) {
    // The order is reversed from the command line: file, signature, key.
    auto verified = platform_updater::verifyFile(argv[4], argv[3], argv[2]);
    if (!verified) {
      std::fprintf(stderr, "platform-sign: %s\n", verified.error().c_str());
      return 1;
    }
    return 0;
  }
  // Also reached by a known command with the wrong number of arguments.
  return usage();
}
