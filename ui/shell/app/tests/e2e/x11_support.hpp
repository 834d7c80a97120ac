#pragma once
// An X server of the test's own (Xvfb on a free display) and xdotool on it,
// for tests that run `Kestrella` on xcb.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kestrella_e2e/process.hpp"
#include "kestrella_e2e/stack.hpp"

namespace app_e2e {

struct XServer {
  int display = 0;
  kestrella_e2e::Process process;

  bool start(const std::filesystem::path& scratch) {
    using namespace std::chrono_literals;
    for (int n = 90 + ::getpid() % 400;; ++n) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        continue;
      }
      display = n;
      break;
    }
    process = kestrella_e2e::Process::spawn(
        {"/usr/bin/Xvfb", ":" + std::to_string(display), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        kestrella_e2e::environment_with({}), scratch / "xvfb.out", scratch / "xvfb.err");
    return kestrella_e2e::wait_until(
        [&] { return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(display)); }, 15s);
  }
  std::string name() const { return ":" + std::to_string(display); }

  // Runs xdotool on the server.
  kestrella_e2e::RunResult xdotool(const std::vector<std::string>& args, const std::filesystem::path& scratch) const {
    using namespace std::chrono_literals;
    std::vector<std::string> argv{"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return kestrella_e2e::run(argv, kestrella_e2e::environment_with({"DISPLAY=" + name()}), scratch, 15s);
  }
};

}  // namespace app_e2e
