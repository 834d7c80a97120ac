#include "about_info.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>

#include "platform/paths.h"
#include "platform/system_version.h"
#include "plist_tool/plist.hpp"

namespace kestrella_ui {

namespace {
// An Info.plist is small; a larger file is not read at all.
constexpr qint64 kMaxInfoPlistBytes = 256 * 1024;
}  // namespace

QString AboutInfo::bundleInfoPlistPath() {
  const QDir macos(QCoreApplication::applicationDirPath());
  if (macos.dirName() != QLatin1String("MacOS")) return {};
  QDir contents = macos;
  if (!contents.cdUp() || contents.dirName() != QLatin1String("Contents")) return {};
  return contents.filePath(QStringLiteral("Info.plist"));
}

QString AboutInfo::appVersion(const QString& infoPlistPath) {
  const QString unknown = QStringLiteral("Unknown");
  if (infoPlistPath.isEmpty()) return unknown;
  QFile file(infoPlistPath);
  if (!file.open(QIODevice::ReadOnly)) return unknown;
  const QByteArray bytes = file.read(kMaxInfoPlistBytes + 1);
  if (bytes.size() > kMaxInfoPlistBytes) return unknown;
  const auto parsed = plist_tool::parse_xml(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  if (!parsed || parsed->kind != plist_tool::Value::Kind::Dict) return unknown;
  const auto* value = parsed->find("CFBundleShortVersionString");
  if (value == nullptr || value->kind != plist_tool::Value::Kind::String) return unknown;
  return QString::fromStdString(value->text);
}

QString AboutInfo::systemVersion() { return QString::fromStdString(platform::system_version()); }

bool AboutInfo::isHomebrewInstallation() {
  for (const char* path : {"/opt/homebrew/Caskroom/kestrella", "/usr/local/Caskroom/kestrella"}) {
    if (QFileInfo::exists(QString::fromStdString(platform::map_path(path)))) return true;
  }
  return false;
}

void AboutInfo::copyToClipboard(const QString& text) {
  auto* data = new QMimeData();
  data->setText(text);
  // Replaces everything the clipboard held, in every format.
  QGuiApplication::clipboard()->setMimeData(data);
}

}  // namespace kestrella_ui
