// pkgbuild: makes an installer package of the platform stand-in.
//
//   pkgbuild --root DIR [--identifier ID] [--version V] [--sign SECRET-KEY-FILE] OUT.pkg
//   pkgbuild --generate-key SECRET-KEY-FILE     (prints the public key)

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "platform_pkg/package.hpp"

namespace {

// Returns the exit status so that main can print the text and leave in one statement; 64 is the
// customary status for wrong usage.
int usage() {
  std::fputs(
      "Usage: pkgbuild --root DIR [--identifier ID] [--version V] [--sign SECRET-KEY-FILE] OUT.pkg\n"
      "       pkgbuild --generate-key SECRET-KEY-FILE\n",
      stderr);
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> root, identifier, version, key_file, out, new_key;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the next argument as the option's value and moves i past it, so the loop does not read
    // it again as an option. It fails when the option is the last argument.
    auto value = [&](std::optional<std::string>& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--root") {
      ok = value(root);
    } else if (a == "--identifier") {
      ok = value(identifier);
    } else if (a == "--version") {
      ok = value(version);
    } else if (a == "--sign") {
      ok = value(key_file);
    } else if (a == "--generate-key") {
      ok = value(new_key);
    } else if (!a.starts_with("-") && !out) {
      // Only the first plain argument is the output; a second one falls through to the usage
      // error.
      out = std::string(a);
    } else {
      ok = false;
    }
    if (!ok) return usage();
  }
  if (new_key) {
    const auto pair = platform_pkg::generate_key();
    // With this mask a new file asked for with mode 0666 gets 0600, so only its owner can read the
    // secret key. The stream closes within its statement, before the old mask returns.
    const mode_t old = ::umask(077);
    std::ofstream(*new_key, std::ios::trunc) << pair.secret_key << "\n";
    ::umask(old);
    std::printf("%s\n", pair.public_key.c_str());
    return 0;
  }
  if (!root || !out) return usage();
  auto payload = platform_pkg::read_tree(*root);
  if (!payload) {
    std::fprintf(stderr, "pkgbuild: %s\n", payload.error().c_str());
    return 1;
  }
  // Stays empty without --sign, and write_package then makes an unsigned package.
  std::optional<std::string> secret;
  if (key_file) {
    std::ifstream in(*key_file);
    std::string text;
    // Reading with >> stops at white space, so the newline that --generate-key writes is not taken
    // into the key. An empty file fails here too.
    if (!(in >> text)) {
      std::fprintf(stderr, "pkgbuild: cannot read %s\n", key_file->c_str());
      return 1;
    }
    secret = text;
  }
  const std::string info =
      platform_pkg::make_package_info(identifier.value_or("io.kestrella.pkg"), version.value_or("1.0"));
  if (auto written = platform_pkg::write_package(*out, info, std::move(*payload), secret); !written) {
    std::fprintf(stderr, "pkgbuild: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("pkgbuild: Wrote package to %s\n", out->c_str());
  return 0;
}
