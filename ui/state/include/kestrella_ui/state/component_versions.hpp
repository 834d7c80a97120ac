#pragma once
// The versions and build identifiers of the three separately installed
// components (the interface, the daemon and the audio server plug-in), and
// which of them were built from other sources than the rest.

#include <QList>
#include <QString>

#include <optional>

namespace kestrella_ui {

enum class KestrellaComponent { ui, daemon, driver };

// "UI", "Daemon", "Driver": also the display names.
QString rawValue(KestrellaComponent component);
// Exactly one of the three raw values (case-sensitive), else none.
std::optional<KestrellaComponent> componentFromRaw(const QString& raw);
// All three, in declaration order.
QList<KestrellaComponent> allComponents();

struct ComponentBuildInfo {
  QString version;   // the marketing version
  QString buildSha;  // seven hexadecimal characters, or "dev"

  // The running interface: the project version and the identifier compiled
  // in at configure time.
  static ComponentBuildInfo forUI();
  // The installed plug-in's Info.plist ("CFBundleShortVersionString",
  // "KestrellaGitSHA"); none when the file is missing, unreadable or not a
  // property list with a dictionary at the top.
  static std::optional<ComponentBuildInfo> forDriver();
  // The same from a given Info.plist path.
  static std::optional<ComponentBuildInfo> fromInfoPlist(const QString& path);

  bool operator==(const ComponentBuildInfo&) const = default;
};

// The plug-in's Info.plist inside the platform root.
QString driverInfoPlistPath();

struct ComponentVersions {
  ComponentBuildInfo ui;
  std::optional<ComponentBuildInfo> daemon;
  std::optional<ComponentBuildInfo> driver;

  // The components whose build identifier differs from the most common one,
  // in the order ui, daemon, driver; empty when all agree or every known
  // identifier is "dev". A tie goes to the identifier met first in that
  // order (the interface's own when it is among the tied).
  QList<KestrellaComponent> mismatchedComponents() const;
  // "UI: 1.0 (abc1234), Daemon: unavailable, Driver: 1.0 (abc1234)".
  QString description() const;
};

}  // namespace kestrella_ui
