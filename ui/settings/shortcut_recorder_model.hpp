#pragma once
// The keyboard shortcut that toggles the main panel, as the General tab
// records it: the next key chord with a non-modifier key, kept as the
// portable text of a QKeySequence ("Ctrl+Alt+K") under the preference
// "shortcuts/toggleKestrellaWindow", which the shell's global registration
// reads. None is set until the user records one.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

namespace kestrella_ui {

class PreferencesManager;

class ShortcutRecorderModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The preferences to keep it in (PreferencesManager); none: the shared one.
  Q_PROPERTY(QObject* preferences READ preferences WRITE setPreferences NOTIFY shortcutChanged)
  // Empty while none is set.
  Q_PROPERTY(QString shortcut READ shortcut NOTIFY shortcutChanged)
  // The shortcut as the control shows it ("Ctrl+Alt+K" in the system's words).
  Q_PROPERTY(QString displayText READ displayText NOTIFY shortcutChanged)

 public:
  static constexpr const char* kPreferenceKey = "shortcuts/toggleKestrellaWindow";

  explicit ShortcutRecorderModel(QObject* parent = nullptr) : QObject(parent) {}

  QObject* preferences() const;
  void setPreferences(QObject* preferences);
  QString shortcut() const;
  QString displayText() const;

  // A key pressed while recording (Qt key and modifiers). Returns whether
  // recording ends: a modifier alone does not end it; a chord is stored.
  Q_INVOKABLE bool record(int key, int modifiers);
  Q_INVOKABLE void clear();
  // The portable text of a chord; empty for a modifier alone or no key.
  Q_INVOKABLE static QString chordText(int key, int modifiers);

 signals:
  void shortcutChanged();

 private:
  PreferencesManager& store() const;

  QPointer<PreferencesManager> preferences_;
};

}  // namespace kestrella_ui
