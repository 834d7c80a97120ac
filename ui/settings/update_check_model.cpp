/*
 * Runs a release check as a coroutine: check() awaits the injected fetcher, compares versions with
 * isNewer() and reports the outcome through setState(), which notifies QML.
 */
#include "update_check_model.hpp"

#include <QQmlEngine>
#include <QStringList>

namespace kestrella_ui {

UpdateCheckModel& UpdateCheckModel::shared() {
  // Never deleted, so no destructor runs at exit while QML may still refer to it.
  static auto* checker = new UpdateCheckModel();
  return *checker;
}

UpdateCheckModel* UpdateCheckModel::create(QQmlEngine*, QJSEngine*) {
  UpdateCheckModel* checker = &shared();
  // Without this the QML engine could delete the shared instance on its own teardown.
  QQmlEngine::setObjectOwnership(checker, QQmlEngine::CppOwnership);
  return checker;
}

QString UpdateCheckModel::stateText() const {
  switch (state_) {
    case State::idle:
      return QStringLiteral("idle");
    case State::checking:
      return QStringLiteral("checking");
    case State::upToDate:
      return QStringLiteral("upToDate");
    case State::updateAvailable:
      return QStringLiteral("updateAvailable");
    case State::error:
      return QStringLiteral("error");
  }
  return QStringLiteral("idle");
}

void UpdateCheckModel::setState(State state, QString version, QUrl url, QString message) {
  // All four fields change before the one signal, so its handlers never see a new state with an
  // old version or message.
  state_ = state;
  version_ = std::move(version);
  downloadUrl_ = std::move(url);
  message_ = std::move(message);
  emit stateChanged();
}

bool UpdateCheckModel::isNewer(const QString& published, const QString& current) {
  const QStringList a = published.split(QLatin1Char('.'));
  const QStringList b = current.split(QLatin1Char('.'));
  for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
    // Missing or non-numeric parts count as 0, so "1.2" equals "1.2.0".
    const qulonglong x = i < a.size() ? a[i].toULongLong() : 0;
    const qulonglong y = i < b.size() ? b[i].toULongLong() : 0;
    // The first difference decides, numerically: "1.10" beats "1.9" because 10 > 9.
    if (x != y) return x > y;
  }
  return false;
}

QCoro::Task<void> UpdateCheckModel::check() {
  setChecking();
  if (!fetcher_) {
    setError(QStringLiteral("Update checks are not available in this build"));
    co_return;
  }
  auto fetching = fetcher_();
  const auto release = co_await std::move(fetching);
  if (!release) {
    setError(release.error());
    co_return;
  }
  if (isNewer(release->version, currentVersion_)) {
    setUpdateAvailable(release->version, release->downloadUrl);
  } else {
    setUpToDate();
  }
}

}  // namespace kestrella_ui
