#pragma once
// Opening an application from its row's icon. An application here is an
// ".app" folder whose Contents/Info.plist names its executable
// (CFBundleExecutable) in Contents/MacOS. The path comes from the daemon's
// report about a process, so it is checked before anything runs: only an
// executable file that really lies inside an ".app" folder is started, as
// a program with no arguments and never through a shell. Anything else
// opens nothing and reports nothing. Nothing waits for the program.

#include <QString>

#include <functional>
#include <optional>

#include "kestrella_ui/client/app_records.hpp"

namespace kestrella_ui {

// The bundle's executable, checked as above; none when the path is no
// application bundle.
std::optional<QString> applicationExecutable(const QString& bundlePath);
// The first ".app" directly under the mapped "/Applications", then
// "~/Applications", whose CFBundleIdentifier is `bundleId`.
std::optional<QString> applicationForBundleIdentifier(const QString& bundleId);

// Starts a program detached (tests record instead).
using Launcher = std::function<bool(const QString& program, const QString& workingDirectory)>;
Launcher detachedLauncher();

// The row's icon click: the bundle path when there is one, else the bundle
// identifier's application; true when a program was started.
bool openApplication(const std::optional<AppMetadata>& metadata, const Launcher& launch);

}  // namespace kestrella_ui
