#pragma once
// The views' model of the release check, shared by the About view
// and the General tab's update row: its state (idle until the first check,
// checking, up to date, a newer version with its download address, or a
// failure with its message) and the check itself. How the information is
// fetched is given by whoever builds the application (setFetcher); without
// a fetcher a check ends as a failure. One process-wide instance.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <expected>
#include <functional>

class QQmlEngine;
class QJSEngine;

namespace kestrella_ui {

// The published release: its version and the download for this processor.
struct PublishedRelease {
  QString version;
  QUrl downloadUrl;
};

class UpdateCheckModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // "idle", "checking", "upToDate", "updateAvailable" or "error".
  Q_PROPERTY(QString state READ stateText NOTIFY stateChanged)
  Q_PROPERTY(QString version READ version NOTIFY stateChanged)
  Q_PROPERTY(QUrl downloadUrl READ downloadUrl NOTIFY stateChanged)
  Q_PROPERTY(QString message READ message NOTIFY stateChanged)

 public:
  enum class State { idle, checking, upToDate, updateAvailable, error };
  // Fetches and decodes the release information; the failure's text for
  // the user otherwise.
  using Fetcher = std::function<QCoro::Task<std::expected<PublishedRelease, QString>>()>;

  explicit UpdateCheckModel(QObject* parent = nullptr) : QObject(parent) {}
  static UpdateCheckModel& shared();
  static UpdateCheckModel* create(QQmlEngine*, QJSEngine*);

  State state() const { return state_; }
  QString stateText() const;
  const QString& version() const { return version_; }
  const QUrl& downloadUrl() const { return downloadUrl_; }
  const QString& message() const { return message_; }
  // The application's own short version ("0.0.0" when it has none).
  void setCurrentVersion(QString version) { currentVersion_ = std::move(version); }
  void setFetcher(Fetcher fetcher) { fetcher_ = std::move(fetcher); }

  // Sets the state directly (tests, and the check itself).
  void setIdle() { setState(State::idle, {}, {}, {}); }
  void setChecking() { setState(State::checking, {}, {}, {}); }
  void setUpToDate() { setState(State::upToDate, {}, {}, {}); }
  void setUpdateAvailable(QString version, QUrl url) {
    setState(State::updateAvailable, std::move(version), std::move(url), {});
  }
  void setError(QString message) { setState(State::error, {}, {}, std::move(message)); }

  // checking at once, then upToDate, updateAvailable or error.
  QCoro::Task<void> check();
  Q_INVOKABLE void checkForUpdates() { (void)check(); }

  // Whether `published` is newer than `current`, as dot-separated numbers.
  static bool isNewer(const QString& published, const QString& current);

 signals:
  void stateChanged();

 private:
  void setState(State state, QString version, QUrl url, QString message);

  State state_ = State::idle;
  QString version_;
  QUrl downloadUrl_;
  QString message_;
  QString currentVersion_ = QStringLiteral("0.0.0");
  Fetcher fetcher_;
};

}  // namespace kestrella_ui
