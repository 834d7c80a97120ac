/*
 * Turns the metadata of an application row into a started program. openApplication() picks a
 * bundle, by path or by identifier, has applicationExecutable() check it, and hands the result to
 * the launcher it was given. A step that finds nothing ends the attempt with false, so the
 * launcher sees only a path that passed every check.
 */
#include "app_opener.hpp"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include "kestrella_ui/state/workspace.hpp"
#include "platform/paths.h"

namespace kestrella_ui {

namespace {

// The length test rules out a folder named just ".app".
bool isBundleFolder(const QFileInfo& info) {
  return info.isDir() && info.fileName().endsWith(QLatin1String(".app")) && info.fileName().size() > 4;
}

}  // namespace

std::optional<QString> applicationExecutable(const QString& bundlePath) {
  if (bundlePath.isEmpty() || !QDir::isAbsolutePath(bundlePath)) return std::nullopt;
  // Resolved first, so a link cannot make a folder look like a bundle or
  // lead the executable out of it.
  const QFileInfo bundle(QFileInfo(bundlePath).canonicalFilePath());
  // canonicalFilePath() is empty for a path that does not exist.
  if (bundle.filePath().isEmpty() || !isBundleFolder(bundle)) return std::nullopt;
  const auto name = bundleInfoString(bundle.filePath(), "CFBundleExecutable");
  // The name must be a single path component; "../x" fails on its slash.
  if (!name || name->isEmpty() || name->contains(QLatin1Char('/')) || *name == QLatin1String("..") ||
      *name == QLatin1String("."))
    return std::nullopt;
  const QString macos = bundle.filePath() + QStringLiteral("/Contents/MacOS/");
  const QFileInfo executable(QFileInfo(macos + *name).canonicalFilePath());
  // Links are resolved again: a link in Contents/MacOS to /bin/sh resolves to a path without this
  // prefix and is refused.
  if (executable.filePath().isEmpty() || !executable.filePath().startsWith(macos)) return std::nullopt;
  if (!executable.isFile() || !executable.isExecutable()) return std::nullopt;
  return executable.filePath();
}

std::optional<QString> applicationForBundleIdentifier(const QString& bundleId) {
  if (bundleId.isEmpty()) return std::nullopt;
  for (const char* root : {"/Applications", "~/Applications"}) {
    const QDir dir(QString::fromStdString(platform::map_path(root)));
    // Sorted by name, so with duplicate identifiers the first name wins.
    const auto entries = dir.entryInfoList({QStringLiteral("*.app")}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
      if (bundleInfoString(entry.filePath(), "CFBundleIdentifier") == bundleId) return entry.filePath();
    }
  }
  return std::nullopt;
}

Launcher detachedLauncher() {
  return [](const QString& program, const QString& workingDirectory) {
    return QProcess::startDetached(program, {}, workingDirectory);
  };
}

bool openApplication(const std::optional<AppMetadata>& metadata, const Launcher& launch) {
  if (!metadata) return false;
  std::optional<QString> bundle;
  // A path that is present decides alone; if it fails the checks, the identifier is not tried
  // instead.
  if (metadata->bundlePath) {
    bundle = QString::fromStdString(*metadata->bundlePath);
  } else if (metadata->bundleId) {
    bundle = applicationForBundleIdentifier(QString::fromStdString(*metadata->bundleId));
  }
  if (!bundle) return false;
  const auto executable = applicationExecutable(*bundle);
  if (!executable) return false;
  return launch(*executable, QFileInfo(*executable).absolutePath());
}

}  // namespace kestrella_ui
