/*
 * Supplies what an About view shows: the application's version, the operating system and its
 * version, whether Homebrew installed it, and copying to the clipboard. The version comes from the
 * bundle's Info.plist, or from the build when there is no bundle. The system row is split in two:
 * systemRow() gathers the raw texts and systemRowFor() chooses among them without touching the
 * system.
 */
#include "about_info.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QRegularExpression>

#include <sys/utsname.h>

#include "platform/paths.h"
#include "platform/system_version.h"
#include "plist_tool/plist.hpp"

namespace kestrella_ui {

namespace {
// An Info.plist is small; a larger file is not read at all.
constexpr qint64 kMaxInfoPlistBytes = 256 * 1024;
}  // namespace

// Recognises a bundle by directory names alone: for X.app/Contents/MacOS it gives
// X.app/Contents/Info.plist, without checking that the file exists. Any other layout gives an
// empty path.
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
  // Asks for one byte more than the limit, which tells a file of exactly 262144 bytes, still
  // accepted, from a larger one.
  const QByteArray bytes = file.read(kMaxInfoPlistBytes + 1);
  if (bytes.size() > kMaxInfoPlistBytes) return unknown;
  const auto parsed = plist_tool::parse_xml(std::string_view(bytes.constData(), std::size_t(bytes.size())));
  if (!parsed || parsed->kind != plist_tool::Value::Kind::Dict) return unknown;
  const auto* value = parsed->find("CFBundleShortVersionString");
  if (value == nullptr || value->kind != plist_tool::Value::Kind::String) return unknown;
  return QString::fromStdString(value->text);
}

// An empty path means no bundle and gives the version built in. A bundle whose plist cannot be
// used shows "Unknown" and does not fall back to that version.
QString AboutInfo::shownVersion(const QString& infoPlistPath) {
  if (infoPlistPath.isEmpty()) return QStringLiteral(KESTRELLA_PROJECT_VERSION);
  return appVersion(infoPlistPath);
}

namespace {

// One value of an os-release file: KEY=value, the value maybe quoted.
QString osReleaseValue(const QString& text, const QString& key) {
  // Multiline mode lets ^ and $ match at each line. As "=" has to follow the key directly, VERSION
  // does not match VERSION_ID=, nor NAME match PRETTY_NAME=. Without a match the captured value is
  // empty.
  const QRegularExpression line(QStringLiteral("^%1=(.*)$").arg(QRegularExpression::escape(key)),
                                QRegularExpression::MultilineOption);
  QString value = line.match(text).captured(1).trimmed();
  // The length check keeps a lone quote character from counting as both the opening and the
  // closing one.
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
    value = value.mid(1, value.size() - 2);
  return value;
}

// A file that cannot be opened gives the same empty text as an empty file, and systemRow() then
// tries the next path.
QString readSmallFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  // os-release is a few hundred bytes.
  return QString::fromUtf8(file.read(16 * 1024));
}

}  // namespace

QVariantMap AboutInfo::systemRowFor(const QString& productVersion, const QString& osRelease,
                                    const QString& kernelRelease) {
  // A product version that starts with a digit selects the macOS row; otherwise os-release is
  // used.
  if (!productVersion.isEmpty() && productVersion.front().isDigit()) {
    return {
        {QStringLiteral("label"), QStringLiteral("macOS")},
        {QStringLiteral("value"), QString::fromStdString(platform::three_part_version(productVersion.toStdString()))}};
  }
  const QString name = osReleaseValue(osRelease, QStringLiteral("NAME"));
  QString version = osReleaseValue(osRelease, QStringLiteral("VERSION"));
  if (version.isEmpty()) version = osReleaseValue(osRelease, QStringLiteral("VERSION_ID"));
  if (!name.isEmpty() && !version.isEmpty())
    return {{QStringLiteral("label"), name}, {QStringLiteral("value"), version}};
  // Without both a name and a version, the kernel release is the value. NAME=Example with no
  // version gives "Example" and the kernel release; without a name the label is "Linux".
  return {{QStringLiteral("label"), name.isEmpty() ? QStringLiteral("Linux") : name},
          {QStringLiteral("value"), kernelRelease}};
}

QVariantMap AboutInfo::systemRow() {
  QString osRelease = readSmallFile(QStringLiteral("/etc/os-release"));
  if (osRelease.isEmpty()) osRelease = readSmallFile(QStringLiteral("/usr/lib/os-release"));
  struct utsname name {};
  // If uname fails, the kernel release is left empty.
  const QString kernel = ::uname(&name) == 0 ? QString::fromUtf8(name.release) : QString();
  return systemRowFor(QString::fromStdString(platform::product_version()), osRelease, kernel);
}

QString AboutInfo::systemVersion() { return QString::fromStdString(platform::system_version()); }

bool AboutInfo::isHomebrewInstallation() {
  // Homebrew's default prefixes on Apple silicon and on Intel. Either directory is enough,
  // wherever the running application itself lies.
  for (const char* path : {"/opt/homebrew/Caskroom/kestrella", "/usr/local/Caskroom/kestrella"}) {
    if (QFileInfo::exists(QString::fromStdString(platform::map_path(path)))) return true;
  }
  return false;
}

void AboutInfo::copyToClipboard(const QString& text) {
  // The clipboard takes ownership of this object in setMimeData(), so it is not deleted here.
  auto* data = new QMimeData();
  data->setText(text);
  // Replaces everything the clipboard held, in every format.
  QGuiApplication::clipboard()->setMimeData(data);
}

}  // namespace kestrella_ui
