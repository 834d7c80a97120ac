#pragma once
// What the About view and the General tab read of the installation: the
// application's version from the Info.plist of the bundle around the
// executable, the system's version, whether the package manager installed
// it, and the clipboard for the upgrade command.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace kestrella_ui {

class AboutInfo : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  explicit AboutInfo(QObject* parent = nullptr) : QObject(parent) {}

  // <bundle>/Contents/Info.plist when the executable runs from
  // <bundle>/Contents/MacOS; empty otherwise.
  Q_INVOKABLE static QString bundleInfoPlistPath();
  // "CFBundleShortVersionString" of that file; "Unknown" when the file is
  // missing, unreadable, not a dictionary or the value is not a string.
  Q_INVOKABLE static QString appVersion(const QString& infoPlistPath);
  // The version to show: the bundle's (appVersion) when the program runs
  // from one, else the version this program was built with, so that a
  // program run from the build tree says what it is.
  Q_INVOKABLE static QString shownVersion(const QString& infoPlistPath);
  // major.minor.patch of the running system.
  Q_INVOKABLE static QString systemVersion();
  // The system row of the About view as {label, value}: "macOS" and its
  // three-part version when the (mapped) SystemVersion.plist names one;
  // otherwise the system as it is: the name and version from os-release,
  // else "Linux" and the kernel release.
  Q_INVOKABLE static QVariantMap systemRow();
  static QVariantMap systemRowFor(const QString& productVersion, const QString& osRelease,
                                  const QString& kernelRelease);
  Q_INVOKABLE static QString architecture() { return QStringLiteral("Intel (x86_64)"); }
  // The package manager's folder for Kestrella exists (asked anew each time).
  Q_INVOKABLE static bool isHomebrewInstallation();
  // Puts exactly this plain text on the clipboard.
  Q_INVOKABLE static void copyToClipboard(const QString& text);
};

}  // namespace kestrella_ui
