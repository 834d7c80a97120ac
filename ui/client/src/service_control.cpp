#include "kestrella_ui/client/service_control.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/paths.h"

namespace kestrella_ui {

namespace {

QString mapped(const char* path) { return QString::fromStdString(platform::map_path(path)); }

QString trimmedSpacesAndTabs(QStringView text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && (text[begin] == u' ' || text[begin] == u'\t')) ++begin;
  while (end > begin && (text[end - 1] == u' ' || text[end - 1] == u'\t')) --end;
  return text.mid(begin, end - begin).toString();
}

// An optional sign and decimal digits, nothing else, within 32 bits.
std::optional<std::int32_t> readInt32(const QString& text) {
  const std::string s = text.toStdString();
  if (s.empty()) return std::nullopt;
  std::size_t start = 0;
  if (s[0] == '+' || s[0] == '-') start = 1;
  if (start == s.size()) return std::nullopt;
  for (std::size_t i = start; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  for (std::size_t i = start; i < s.size(); ++i) {
    value = value * 10 + (s[i] - '0');
    if (value > std::int64_t{1} << 31) return std::nullopt;
  }
  if (s[0] == '-') value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// What /proc/<pid>/stat and status say about one process.
struct ProcInfo {
  pid_t pid = 0;
  unsigned long long startTime = 0;
};

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

QString serviceDomain() { return QStringLiteral("gui/") + QString::number(::getuid()); }
QString serviceTarget() { return serviceDomain() + QStringLiteral("/io.kestrella.daemon"); }
QString launchctlPath() { return mapped("/bin/launchctl"); }
QString launchAgentPlistPath() { return mapped("~/Library/LaunchAgents/io.kestrella.daemon.plist"); }
QString installedDaemonPath() { return mapped("~/Library/Application Support/Kestrella/bin/kestrella-daemon"); }

QString daemonSocketFilePath() {
  if (qEnvironmentVariableIsSet("KESTRELLA_SOCKET_PATH")) return qEnvironmentVariable("KESTRELLA_SOCKET_PATH");
  return QStringLiteral("/tmp/kestrella.sock");
}

QString serviceStatusText(int exitStatus, const QString& output) {
  if (exitStatus != 0) return QStringLiteral("Not loaded");
  if (output.contains(QLatin1String("state = running"))) return QStringLiteral("Running");
  if (output.contains(QLatin1String("state = waiting"))) return QStringLiteral("Waiting");
  return QStringLiteral("Loaded but not running");
}

std::optional<std::int32_t> parseLaunchctlPid(const QString& output) {
  const auto lines = output.split(u'\n');
  for (const auto& line : lines) {
    if (!line.contains(QLatin1String("pid = "))) continue;
    const auto last = line.lastIndexOf(u'=');
    return readInt32(trimmedSpacesAndTabs(QStringView(line).mid(last + 1)));
  }
  return std::nullopt;
}

std::vector<std::int32_t> parsePidLines(const QString& output) {
  std::vector<std::int32_t> pids;
  for (const auto& piece : output.split(u'\n')) {
    const QString text = trimmedSpacesAndTabs(piece);
    if (text.isEmpty()) continue;
    if (auto pid = readInt32(text)) pids.push_back(*pid);
  }
  return pids;
}

std::vector<pid_t> findDaemonProcesses(const QString& procRoot, uid_t uid, const QString& installedPath) {
  static const std::string deleted = " (deleted)";
  const std::string wanted = installedPath.toStdString();
  // The kernel names a running executable by its resolved path, so a path
  // through a link (a home folder under one) never reads the same: the file
  // itself is compared, by device and inode. A replaced file's old inode is
  // gone from the folder; the running copy is then known by its resolved
  // path with " (deleted)" after it.
  struct stat installed {};
  const bool haveInstalled = ::stat(wanted.c_str(), &installed) == 0;
  std::error_code resolveError;
  std::string resolved = std::filesystem::weakly_canonical(wanted, resolveError).string();
  if (resolveError) resolved = wanted;
  std::vector<ProcInfo> found;
  const QDir root(procRoot);
  for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool numeric = false;
    const long pidValue = name.toLong(&numeric);
    if (!numeric || pidValue <= 0 || pidValue > INT32_MAX) continue;
    const std::string dir = root.filePath(name).toStdString();

    // The executable first: a process of another program costs one readlink
    // and one stat.
    std::error_code error;
    std::string exe = std::filesystem::read_symlink(dir + "/exe", error).string();
    if (error) continue;  // gone, or another user's (no permission)
    const bool replaced = exe.size() > deleted.size() && exe.ends_with(deleted);
    if (replaced) exe.resize(exe.size() - deleted.size());
    struct stat running {};
    bool same = false;
    if (!replaced && haveInstalled && ::stat((dir + "/exe").c_str(), &running) == 0) {
      same = running.st_dev == installed.st_dev && running.st_ino == installed.st_ino;
    } else {
      same = exe == resolved || exe == wanted;
    }
    if (!same) continue;

    const auto status = readSmallFile(dir + "/status");
    if (!status) continue;
    std::optional<uid_t> realUid;
    bool zombie = false;
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("Uid:")) {
        unsigned long value = 0;
        std::istringstream fields(line.substr(4));
        if (fields >> value) realUid = static_cast<uid_t>(value);
      } else if (line.starts_with("State:")) {
        zombie = line.find('Z', 6) != std::string::npos || line.find('X', 6) != std::string::npos;
      }
    }
    if (!realUid || *realUid != uid || zombie) continue;

    // Field 22 of stat is the start time; the command name (field 2) may
    // hold spaces and parentheses, so count from the last ')'.
    unsigned long long startTime = 0;
    if (const auto stat = readSmallFile(dir + "/stat")) {
      const auto close = stat->rfind(')');
      if (close != std::string::npos) {
        std::istringstream fields(stat->substr(close + 1));
        std::string field;
        for (int index = 3; fields >> field; ++index) {
          if (index == 22) {
            std::from_chars(field.data(), field.data() + field.size(), startTime);
            break;
          }
        }
      }
    }
    found.push_back({static_cast<pid_t>(pidValue), startTime});
  }
  std::sort(found.begin(), found.end(), [](const ProcInfo& a, const ProcInfo& b) {
    return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
  });
  std::vector<pid_t> pids;
  pids.reserve(found.size());
  for (const auto& info : found) pids.push_back(info.pid);
  return pids;
}

std::optional<std::chrono::milliseconds> processAge(const QString& procRoot, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string root = procRoot.toStdString();
  const auto stat = readSmallFile(root + "/" + std::to_string(pid) + "/stat");
  const auto uptime = readSmallFile(root + "/uptime");
  if (!stat || !uptime) return std::nullopt;
  // Field 22 of stat, counted from the last ')' (the name may hold both).
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  std::optional<unsigned long long> startTicks;
  for (int index = 3; fields >> field; ++index) {
    if (index != 22) continue;
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (error == std::errc() && end == field.data() + field.size()) startTicks = value;
    break;
  }
  double sinceBoot = 0;
  std::istringstream uptimeFields(*uptime);
  if (!startTicks || !(uptimeFields >> sinceBoot)) return std::nullopt;
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return std::nullopt;
  const double started = static_cast<double>(*startTicks) / static_cast<double>(ticksPerSecond);
  return std::chrono::milliseconds(static_cast<long long>(std::max(0.0, sinceBoot - started) * 1000.0));
}

namespace {

// The tools one runner has started. A tool still running when its runner
// goes (with the connection manager, at exit) has nobody left to answer:
// it is stopped, reaped and freed here, and its answer dropped. Without an
// owner such a process outlives the event loop that would have deleted it.
class ToolProcesses : public QObject {
 public:
  ~ToolProcesses() override {
    for (auto* process : findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
      QObject::disconnect(process, nullptr, nullptr, nullptr);
      if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(2000);
      }
    }
  }
};

}  // namespace

ToolRunner processToolRunner() {
  auto owner = std::make_shared<ToolProcesses>();
  return [owner](const ToolCommand& command, std::function<void(ToolResult)> done) {
    auto* process = new QProcess(owner.get());
    auto finished = std::make_shared<bool>(false);
    auto output = std::make_shared<QByteArray>();
    auto finish = [process, finished, done](ToolResult result) {
      if (*finished) return;
      *finished = true;
      process->deleteLater();
      // Always from the event loop, never inside the call that started it.
      QTimer::singleShot(0, [done, result = std::move(result)] { done(result); });
    };
    if (command.captureOutput) {
      process->setProcessChannelMode(QProcess::MergedChannels);
      // Read as it arrives: a large output never fills the pipe.
      QObject::connect(process, &QProcess::readyRead, process,
                       [process, output] { output->append(process->readAll()); });
    } else {
      process->setStandardOutputFile(QProcess::nullDevice());
      process->setStandardErrorFile(QProcess::nullDevice());
    }
    QObject::connect(
        process, &QProcess::finished, process,
        [process, output, finish, capture = command.captureOutput](int exitCode, QProcess::ExitStatus status) {
          if (capture) output->append(process->readAll());
          ToolResult result;
          result.started = true;
          // A tool killed by a signal has no exit status: it failed.
          result.exitStatus = status == QProcess::NormalExit ? exitCode : -1;
          // Undecodable output reads as empty text.
          const QString text = QString::fromUtf8(*output);
          result.output = text.contains(QChar::ReplacementCharacter) ? QString() : text;
          finish(std::move(result));
        });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, finish](QProcess::ProcessError error) {
      if (error != QProcess::FailedToStart) return;  // the finished signal follows the others
      ToolResult result;
      result.startError = process->errorString();
      finish(std::move(result));
    });
    process->start(command.program, command.arguments);
  };
}

SignalSender systemSignalSender() {
  return [](pid_t pid, int signal) { return ::kill(pid, signal); };
}

}  // namespace kestrella_ui
