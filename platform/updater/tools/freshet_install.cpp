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

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

extern char** environ;

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("Usage: freshet-install NEW.app INSTALLED.app OPEN-PROGRAM (host pidfd on descriptor 3)\n", stderr);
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
