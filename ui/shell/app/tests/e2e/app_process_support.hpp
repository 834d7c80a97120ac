#pragma once
// The `Kestrella` executable in a stack tree: its environment (the tree's,
// a private preferences folder, the leak checker's suppressions for Qt), its
// preferences file and its log.

#include <QDate>
#include <QString>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrella_e2e/process.hpp"
#include "kestrella_e2e/stack.hpp"

namespace app_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path appBinary() { return KESTRELLA_APP; }

struct AppEnvironment {
  kestrella_e2e::Stack& stack;

  fs::path configHome() const { return stack.root() / "config"; }
  fs::path preferencesFile() const { return configHome() / "Kestrella/Kestrella.conf"; }
  // The interface logs where every component does (KESTRELLA_LOG_DIR).
  fs::path logDir() const { return stack.log_dir(); }

  // Writes the [General] preferences the app reads at launch.
  void writePreferences(const std::vector<std::string>& lines) const {
    fs::create_directories(preferencesFile().parent_path());
    std::ofstream out(preferencesFile());
    out << "[General]\nlaunchOnLogin=false\n";
    for (const auto& line : lines) out << line << "\n";
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    // The tree's suppressions and Qt's in one file: the leak checker reads
    // one. A whole application also keeps the one-time allocations of the
    // event dispatcher's GLib and of fontconfig until it exits.
    const fs::path suppressions = stack.root() / "lsan-app.supp";
    if (!fs::exists(suppressions)) {
      std::ofstream out(suppressions);
      out << kestrella_e2e::read_file(stack.root() / "lsan.supp") << kestrella_e2e::read_file(KESTRELLA_QT_SUPP)
          << "leak:libfontconfig\nleak:libglib-2.0\n"
          // OpenSSL's one-time set-up when the network stack loads it.
          << "leak:libcrypto.so\n";
    }
    std::vector<std::string> overrides = stack.env();
    overrides.insert(
        overrides.end(),
        {"QT_QPA_PLATFORM=offscreen", "QT_QUICK_BACKEND=software", "XDG_CONFIG_HOME=" + configHome().string(),
         std::string("XDG_RUNTIME_DIR=") + KESTRELLA_RUNTIME_DIR,
         "LSAN_OPTIONS=use_tls=0:fast_unwind_on_malloc=0:print_suppressions=0:suppressions=" + suppressions.string(),
         "KESTRELLA_UI_LOG_LEVEL=info"});
    overrides.insert(overrides.end(), extra.begin(), extra.end());
    // The last entry of a name wins (a child's getenv would take the first).
    std::vector<std::string> unique;
    for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
      const std::string name = it->substr(0, it->find('='));
      const bool seen = std::any_of(unique.begin(), unique.end(),
                                    [&](const std::string& kept) { return kept.substr(0, kept.find('=')) == name; });
      if (!seen) unique.push_back(*it);
    }
    return kestrella_e2e::environment_with(unique);
  }

  // `program`: the interface's executable, by default the build's (a test
  // that installs runs the copy inside the machine's application bundle).
  kestrella_e2e::Process start(const std::vector<std::string>& args = {}, const std::vector<std::string>& extra = {},
                               const std::string& name = "app", const fs::path& program = appBinary()) const {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return kestrella_e2e::Process::spawn(argv, env(extra), stack.root() / ("out/" + name + ".out"),
                                         stack.root() / ("out/" + name + ".err"));
  }

  // Today's interface log (every ui.*.log of the tree, in name order).
  std::string log() const {
    std::string text;
    if (!fs::exists(logDir())) return text;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(logDir())) {
      if (entry.path().filename().string().rfind("ui.", 0) == 0) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) text += kestrella_e2e::read_file(file);
    return text;
  }
  std::size_t count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool waitForLog(const std::string& text, std::size_t times = 1, std::chrono::milliseconds limit = 20s) const {
    return kestrella_e2e::wait_until([&] { return count(text) >= times; }, limit);
  }
};

}  // namespace app_e2e
