// freshet-install: the update framework's installer of application
// bundles. The updater starts it, detached, when an update is ready:
//
//   freshet-install NEW.app INSTALLED.app OPEN-PROGRAM
//
// with a pidfd of the host application as descriptor 3. It waits for the
// host to end, puts a copy of NEW.app in place of INSTALLED.app (the old
// bundle is moved aside first and put back when the new one cannot be
// placed), and starts OPEN-PROGRAM with INSTALLED.app. Messages go to
// standard error.
//
//   freshet-install --package PKG ED-SIGNATURE PUBLIC-KEY
//
// is the privileged half of a package update, run through the
// administrator prompt: the downloaded package lies in the user's caches,
// where any process of the user may change it, so it is copied once
// (opened without following a link, a regular file only) into a private
// folder of the administrator's, its signature is checked on that copy,
// and the system's installer installs the copy. The exit status is the
// installer's, or 1 when the package was refused.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "platform/paths.h"
#include "platform_updater/signing.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

int fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "freshet-install: %s: %s\n", what, detail.c_str());
  return 1;
}

// Copies the open file `in` to a new file at `to`; false on any failure.
bool copyOpenFile(int in, const fs::path& to) {
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return false;
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  return ::close(out) == 0 && ok;
}

int installPackage(const std::string& package, const std::string& signature, const std::string& publicKey) {
  const int in = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(package.c_str(), std::strerror(errno));
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return fail(package.c_str(), "not a regular file");
  }
  // A folder of ours in a sticky, root-owned folder: nobody else may enter
  // it, nor move it away.
  const fs::path parent = platform::map_path("/var/tmp");
  std::error_code ec;
  fs::create_directories(parent, ec);
  std::string folder = (parent / "freshet-install.XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    ::close(in);
    return fail(parent.c_str(), std::strerror(errno));
  }
  const fs::path copy = fs::path(folder) / "update.pkg";
  const bool copied = copyOpenFile(in, copy);
  ::close(in);
  int status = 1;
  if (!copied) {
    fail(package.c_str(), "cannot be copied");
  } else if (auto verified = platform_updater::verifyFile(copy.string(), signature, publicKey); !verified) {
    fail(package.c_str(), "the update is improperly signed: " + verified.error());
  } else {
    const std::string installer = platform::map_path("/usr/sbin/installer");
    const std::string path = copy.string();
    char* args[] = {const_cast<char*>(installer.c_str()), const_cast<char*>("-pkg"), const_cast<char*>(path.c_str()),
                    const_cast<char*>("-target"),         const_cast<char*>("/"),    nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args, environ) == 0) {
      int wait_status = 0;
      while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
      status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1;
    } else {
      fail(installer.c_str(), "cannot be started");
    }
  }
  fs::remove_all(folder, ec);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--package") return installPackage(argv[2], argv[3], argv[4]);
  if (argc != 4) {
    std::fputs(
        "Usage: freshet-install NEW.app INSTALLED.app OPEN-PROGRAM (host pidfd on descriptor 3)\n"
        "       freshet-install --package PKG ED-SIGNATURE PUBLIC-KEY\n",
        stderr);
    return 64;
  }
  const fs::path fresh = argv[1];
  const fs::path installed = argv[2];
  pollfd host{3, POLLIN, 0};
  while (::poll(&host, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(3);
  std::mt19937_64 rng{std::random_device{}()};
  const std::string tag = std::to_string(rng());
  const fs::path staged = installed.parent_path() / ("." + installed.filename().string() + ".new-" + tag);
  const fs::path aside = installed.parent_path() / ("." + installed.filename().string() + ".old-" + tag);
  std::error_code ec;
  fs::copy(fresh, staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::fprintf(stderr, "freshet-install: cannot copy %s: %s\n", fresh.c_str(), ec.message().c_str());
    fs::remove_all(staged, ec);
    return 1;
  }
  fs::rename(installed, aside, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    std::fprintf(stderr, "freshet-install: cannot move %s aside: %s\n", installed.c_str(), ec.message().c_str());
    fs::remove_all(staged, ec);
    return 1;
  }
  fs::rename(staged, installed, ec);
  if (ec) {
    std::fprintf(stderr, "freshet-install: cannot place %s: %s\n", installed.c_str(), ec.message().c_str());
    std::error_code ignored;
    fs::rename(aside, installed, ignored);
    fs::remove_all(staged, ignored);
    return 1;
  }
  fs::remove_all(aside, ec);
  char* args[] = {argv[3], const_cast<char*>(installed.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[3], nullptr, nullptr, args, environ) != 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
