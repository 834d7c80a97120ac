/*
 * Collects version and build identifier for the UI, the daemon and the driver, and finds which of
 * them come from a different build. The UI's values are compiled in, the driver's are read from
 * its installed Info.plist, and a component without information is left out of the comparison. The
 * comparison uses build identifiers only, never version numbers.
 */
#include "kestrella_ui/state/component_versions.hpp"

#include <QFile>
#include <QFileInfo>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrella_core/build_sha.hpp"
#include "kestrella_core/version.hpp"
#include "platform/paths.h"
#include "plist_tool/plist.hpp"

namespace kestrella_ui {

namespace {

// An Info.plist is small; a larger file is not read at all.
constexpr qint64 MAX_PLIST_BYTES = 1 << 20;

// A key that is missing and one that holds something other than a string both give the fallback;
// an empty string is kept as it is.
QString textOr(const plist_tool::Value& dict, std::string_view key, const char* fallback) {
  const auto* value = dict.find(key);
  if (value == nullptr || value->kind != plist_tool::Value::Kind::String) return QString::fromLatin1(fallback);
  return QString::fromStdString(value->text);
}

QString part(const char* name, const std::optional<ComponentBuildInfo>& info) {
  if (!info) return QString::fromLatin1(name) + QStringLiteral(": unavailable");
  // Passing all three values in one arg call replaces the markers in a single pass, so a "%2"
  // inside a version text is not expanded.
  return QStringLiteral("%1: %2 (%3)").arg(QString::fromLatin1(name), info->version, info->buildSha);
}

}  // namespace

QString rawValue(KestrellaComponent component) {
  switch (component) {
    case KestrellaComponent::ui:
      return QStringLiteral("UI");
    case KestrellaComponent::daemon:
      return QStringLiteral("Daemon");
    case KestrellaComponent::driver:
      return QStringLiteral("Driver");
  }
  return {};
}

// The match is exact, including case: "UI" is found, "ui" is not. It searches allComponents, so a
// component absent from that list cannot be found by name.
std::optional<KestrellaComponent> componentFromRaw(const QString& raw) {
  for (const auto component : allComponents()) {
    if (rawValue(component) == raw) return component;
  }
  return std::nullopt;
}

QList<KestrellaComponent> allComponents() {
  return {KestrellaComponent::ui, KestrellaComponent::daemon, KestrellaComponent::driver};
}

ComponentBuildInfo ComponentBuildInfo::forUI() {
  return ComponentBuildInfo{QString::fromLatin1(kestrella_core::VERSION),
                            QString::fromLatin1(kestrella_core::BUILD_SHA)};
}

QString driverInfoPlistPath() {
  return QString::fromStdString(
      platform::map_path("/Library/Audio/Plug-Ins/HAL/KestrellaAudioDevice.driver/Contents/Info.plist"));
}

std::optional<ComponentBuildInfo> ComponentBuildInfo::forDriver() { return fromInfoPlist(driverInfoPlistPath()); }

std::optional<ComponentBuildInfo> ComponentBuildInfo::fromInfoPlist(const QString& path) {
  // Opened once; what is read is what was opened (a folder or a device at
  // that path reads as no plug-in).
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  if (!QFileInfo(path).isFile() || file.size() > MAX_PLIST_BYTES) return std::nullopt;
  // Asks for one byte more than the limit, because the file may have grown since its size was
  // checked: 1,048,577 bytes back means it is too large, and the next line rejects it.
  const QByteArray bytes = file.read(MAX_PLIST_BYTES + 1);
  if (bytes.size() > MAX_PLIST_BYTES) return std::nullopt;
  auto parsed = plist_tool::parse_xml(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  if (!parsed || parsed->kind != plist_tool::Value::Kind::Dict) return std::nullopt;
  return ComponentBuildInfo{textOr(*parsed, "CFBundleShortVersionString", "unknown"),
                            textOr(*parsed, "KestrellaGitSHA", "dev")};
}

QList<KestrellaComponent> ComponentVersions::mismatchedComponents() const {
  std::vector<std::pair<KestrellaComponent, QString>> entries{{KestrellaComponent::ui, ui.buildSha}};
  if (daemon) entries.emplace_back(KestrellaComponent::daemon, daemon->buildSha);
  if (driver) entries.emplace_back(KestrellaComponent::driver, driver->buildSha);

  // Builds that are all marked "dev" cannot be told apart, so nothing is reported.
  bool allDev = true;
  for (const auto& [component, sha] : entries) allDev = allDev && sha == QLatin1String("dev");
  if (allDev) return {};

  // Counted in entry order; "dev" counts like any identifier. The first
  // identifier to reach the highest count wins a tie.
  QString majority;
  int best = 0;
  for (const auto& [component, sha] : entries) {
    int count = 0;
    // Each entry also counts itself, so the count is at least 1 and the first entry sets a
    // majority. With UI "a", daemon "b" and driver "b" the counts are 1, 2, 2: "b" wins and the UI
    // is reported. With three different identifiers the UI's wins, and daemon and driver are
    // reported.
    for (const auto& [other, otherSha] : entries) count += otherSha == sha;
    if (count > best) {
      best = count;
      majority = sha;
    }
  }
  QList<KestrellaComponent> out;
  for (const auto& [component, sha] : entries) {
    if (sha != majority) out.push_back(component);
  }
  return out;
}

QString ComponentVersions::description() const {
  return part("UI", ui) + QStringLiteral(", ") + part("Daemon", daemon) + QStringLiteral(", ") + part("Driver", driver);
}

}  // namespace kestrella_ui
