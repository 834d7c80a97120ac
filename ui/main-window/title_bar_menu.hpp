#pragma once
// The actions of the panel's menu button: the settings window, the About
// sheet and the application's quit. Each runs at once, in the click.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>

namespace kestrella_ui {

class KestrellaState;

class TitleBarMenu : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* appState READ appState WRITE setAppState NOTIFY appStateChanged)

 public:
  explicit TitleBarMenu(QObject* parent = nullptr);

  QObject* appState() const;
  void setAppState(QObject* state);

  // Brings the one settings window forward (building it first).
  Q_INVOKABLE void showSettings();
  // Presents the About sheet over the main view.
  Q_INVOKABLE void showAbout();
  // Asks the application to end (its ordered termination).
  Q_INVOKABLE void quit();

 signals:
  void appStateChanged();

 private:
  QPointer<KestrellaState> state_;
};

}  // namespace kestrella_ui
