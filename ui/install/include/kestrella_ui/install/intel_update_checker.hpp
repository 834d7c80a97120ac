#pragma once
// The release check for copies installed by hand: one GET of the maker's
// "latest.json", a strict reading of it and a comparison with our own
// version. A check runs only when a view asks for one. Copies installed by
// the package manager are left to it (isHomebrewInstallation()).

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>

class QNetworkAccessManager;

namespace kestrella_ui {

// True when "/opt/homebrew/Caskroom/kestrella" or else
// "/usr/local/Caskroom/kestrella" holds an item of any kind (inside the
// platform root). Asks the file system on every call; any thread.
bool isHomebrewInstallation();

// Dot-separated signed integers compared piece by piece, a missing piece
// counting as 0; pieces that are not an optional sign and digits (or do not
// fit 64 bits) are dropped. True when `release` is newer than `running`.
bool isNewerVersion(const QString& release, const QString& running);

class IntelUpdateState {
  Q_GADGET
  Q_PROPERTY(Kind kind MEMBER kind)
  Q_PROPERTY(QString version MEMBER version)
  Q_PROPERTY(QUrl downloadURL MEMBER downloadURL)
  Q_PROPERTY(QString message MEMBER message)

 public:
  enum class Kind { idle, checking, upToDate, updateAvailable, error };
  Q_ENUM(Kind)

  Kind kind = Kind::idle;
  QString version;   // updateAvailable
  QUrl downloadURL;  // updateAvailable
  QString message;   // error

  static IntelUpdateState idle() { return {}; }
  static IntelUpdateState checking() { return {Kind::checking, {}, {}, {}}; }
  static IntelUpdateState upToDate() { return {Kind::upToDate, {}, {}, {}}; }
  static IntelUpdateState updateAvailable(QString v, QUrl url) {
    return {Kind::updateAvailable, std::move(v), std::move(url), {}};
  }
  static IntelUpdateState error(QString text) { return {Kind::error, {}, {}, std::move(text)}; }

  bool operator==(const IntelUpdateState&) const = default;
};

class IntelUpdateChecker : public QObject {
  Q_OBJECT
  Q_PROPERTY(kestrella_ui::IntelUpdateState state READ state NOTIFY stateChanged)
  Q_PROPERTY(QDateTime lastCheckDate READ lastCheckDate NOTIFY lastCheckDateChanged)

 public:
  static IntelUpdateChecker& shared();
  // The endpoint is the one fixed at build time, unless the environment
  // variable KESTRELLA_RELEASE_URL names another when the instance is made.
  explicit IntelUpdateChecker(QObject* parent = nullptr);
  ~IntelUpdateChecker() override;

  QUrl latestURL() const { return latestURL_; }
  IntelUpdateState state() const { return state_; }
  // Null until a release document has been fetched and decoded.
  QDateTime lastCheckDate() const { return lastCheckDate_; }

  // Main thread; never throws. Ends in upToDate, updateAvailable or error.
  QCoro::Task<void> checkForUpdates();

  // The Info.plist whose "CFBundleShortVersionString" is the running
  // version; the main bundle's by default.
  void setInfoPlistPath(QString path) { infoPlistPath_ = std::move(path); }
  QString runningVersion() const;

  // The longest a check may take from its request to the body's end; an
  // answer that takes longer is a transport failure.
  void setTransferTimeout(std::chrono::milliseconds limit) { transferTimeout_ = limit; }

 signals:
  void stateChanged();
  void lastCheckDateChanged();

 private:
  void setState(IntelUpdateState state);

  QUrl latestURL_;
  IntelUpdateState state_;
  QDateTime lastCheckDate_;
  QString infoPlistPath_;
  QNetworkAccessManager* network_ = nullptr;
  std::chrono::milliseconds transferTimeout_;
};

// The release endpoint is fetched only over https, or plain HTTP to this
// machine (loopback servers of the stand-in and the tests).
bool isAcceptedReleaseAddress(const QUrl& url);

// The Info.plist of the bundle our executable lies in
// (".../Name.app/Contents/MacOS/<exe>" gives ".../Name.app/Contents/Info.plist"),
// or empty when the executable is not inside a bundle.
QString mainBundlePath();
QString mainBundleInfoPlistPath();
// A string value of an Info.plist; none when the file, the key or a string
// value is missing.
std::optional<QString> infoPlistString(const QString& plistPath, const char* key);

}  // namespace kestrella_ui

Q_DECLARE_METATYPE(kestrella_ui::IntelUpdateState)
