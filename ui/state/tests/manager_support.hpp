#pragma once
// Doubles for the connection manager's tests: scripted launchctl answers,
// recorded signals, a private tree for the fixed paths, a socket file that
// refuses connections and a fake /proc.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrella_ui/client/service_control.hpp"
#include "kestrella_ui/client/timer_source.hpp"
#include "kestrella_ui/state/connection_manager.hpp"

namespace kestrella_ui::test {

template <class F>
bool waitFor(F done, int timeoutMs = 5000) {
  return QTest::qWaitFor(done, timeoutMs);
}

// launchctl as a script: each verb answers from its queue (the last answer
// repeats), and every call is recorded as "verb" in order.
struct ScriptedTools {
  std::map<QString, std::deque<ToolResult>> answers;
  std::vector<QString> verbs;
  std::vector<ToolCommand> commands;

  void answer(const QString& verb, std::vector<ToolResult> results) {
    answers[verb] = std::deque<ToolResult>(results.begin(), results.end());
  }
  static ToolResult exit(int status, QString output = {}) {
    ToolResult r;
    r.started = true;
    r.exitStatus = status;
    r.output = std::move(output);
    return r;
  }
  static ToolResult notStarted() {
    ToolResult r;
    r.startError = QStringLiteral("execve: No such file or directory");
    return r;
  }
  QString joined() const {
    QStringList list;
    for (const auto& v : verbs) list.push_back(v);
    return list.join(u',');
  }

  ToolRunner runner() {
    return [this](const ToolCommand& command, std::function<void(ToolResult)> done) {
      const QString verb = command.arguments.value(0);
      verbs.push_back(verb);
      commands.push_back(command);
      ToolResult result = exit(0);
      if (auto it = answers.find(verb); it != answers.end() && !it->second.empty()) {
        result = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
      QTimer::singleShot(0, [done, result] { done(result); });
    };
  }
};

struct RecordedSignals {
  std::vector<std::pair<pid_t, int>> sent;
  SignalSender sender() {
    return [this](pid_t pid, int signal) {
      sent.emplace_back(pid, signal);
      return 0;
    };
  }
};

// PLATFORM_ROOT and HOME pointed into a private tree while it lives.
struct PrivateTree {
  QTemporaryDir dir;
  QByteArray oldRoot = qgetenv("PLATFORM_ROOT");
  QByteArray oldHome = qgetenv("HOME");
  bool hadRoot = qEnvironmentVariableIsSet("PLATFORM_ROOT");
  bool hadHome = qEnvironmentVariableIsSet("HOME");

  PrivateTree() {
    qputenv("PLATFORM_ROOT", dir.path().toUtf8());
    qputenv("HOME", (dir.path() + "/home").toUtf8());
    QDir().mkpath(dir.path() + "/home/Library/LaunchAgents");
    QDir().mkpath(dir.path() + "/proc");
  }
  ~PrivateTree() {
    hadRoot ? qputenv("PLATFORM_ROOT", oldRoot) : qunsetenv("PLATFORM_ROOT");
    hadHome ? qputenv("HOME", oldHome) : qunsetenv("HOME");
  }
  QString path(const QString& relative) const { return dir.path() + "/" + relative; }
  QString procRoot() const { return path(QStringLiteral("proc")); }
  void writePlist() const {
    QFile file(launchAgentPlistPath());
    file.open(QIODevice::WriteOnly);
    file.write("<plist/>");
  }
  // A socket file whose listener is gone: connecting is refused at once.
  QString refusingSocket() const {
    const std::string p = path(QStringLiteral("refused.sock")).toStdString();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
    return QString::fromStdString(p);
  }
};

// One process in a fake /proc tree.
struct FakeProcess {
  pid_t pid;
  uid_t uid;
  std::string exe;
  char state = 'S';
  unsigned long long startTime = 100;
  std::string comm = "kestrella-daemon";
};

inline void addFakeProcess(const QString& procRoot, const FakeProcess& p) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(procRoot.toStdString()) / std::to_string(p.pid);
  fs::create_directories(dir);
  fs::create_symlink(p.exe, dir / "exe");
  std::ofstream(dir / "status") << "Name:\t" << p.comm << "\nState:\t" << p.state << " (x)\nTgid:\t" << p.pid
                                << "\nUid:\t" << p.uid << "\t" << p.uid << "\t" << p.uid << "\t" << p.uid << "\n";
  // Field 22 is the start time; the name may hold spaces and parentheses.
  std::ofstream(dir / "stat") << p.pid << " (" << p.comm << ") " << p.state
                              << " 1 1 1 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 " << p.startTime << " 0 0\n";
}

// The fake /proc's time since boot, in seconds.
inline void addUptime(const QString& procRoot, double seconds) {
  std::ofstream(std::filesystem::path(procRoot.toStdString()) / "uptime") << seconds << " " << seconds << "\n";
}

// A start time `age` before the fake /proc's uptime, in clock ticks.
inline unsigned long long startedAgo(double uptimeSeconds, double ageSeconds) {
  return static_cast<unsigned long long>((uptimeSeconds - ageSeconds) * static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

}  // namespace kestrella_ui::test
