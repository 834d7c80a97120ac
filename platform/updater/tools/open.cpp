// open: starts an application bundle, as the system's "open" does for a
// ".app" folder: the executable its Info.plist names (CFBundleExecutable)
// in Contents/MacOS, detached from the caller (its own session, standard
// streams on /dev/null), with the caller's environment.
//
//   open /path/to/Name.app

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "plist_tool/plist.hpp"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: open APPLICATION.app\n", stderr);
    return 64;
  }
  std::string bundle = argv[1];
  while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
  std::ifstream in(bundle + "/Contents/Info.plist");
  std::stringstream text;
  text << in.rdbuf();
  auto plist = plist_tool::parse_xml(text.str());
  const plist_tool::Value* name = plist ? plist->find("CFBundleExecutable") : nullptr;
  if (!in || name == nullptr || name->kind != plist_tool::Value::Kind::String || name->text.empty() ||
      name->text.find('/') != std::string::npos) {
    std::fprintf(stderr, "The application %s cannot be opened: no executable named in its Info.plist.\n",
                 bundle.c_str());
    return 1;
  }
  const std::string exe = bundle + "/Contents/MacOS/" + name->text;
  if (::access(exe.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "The application %s cannot be opened: %s is not executable.\n", bundle.c_str(), exe.c_str());
    return 1;
  }
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* args[] = {const_cast<char*>(exe.c_str()), nullptr};
  pid_t pid = 0;
  const int r = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, args, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (r != 0) {
    std::fprintf(stderr, "The application %s cannot be opened.\n", bundle.c_str());
    return 1;
  }
  // Not waited for: the application outlives us and init reaps it.
  return 0;
}
