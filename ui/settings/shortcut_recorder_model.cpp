/*
 * Keeps no copy of the shortcut: record() and clear() write it to the preference store, and
 * shortcut() and displayText() read it back from there on each call. chordText() decides what
 * counts as a chord and gives the text to store. One signal, shortcutChanged, covers the store,
 * the text and its display form, so it follows a change to any of them.
 */
#include "shortcut_recorder_model.hpp"

#include <QKeySequence>

#include "kestrella_ui/state/preferences.hpp"

namespace kestrella_ui {

QObject* ShortcutRecorderModel::preferences() const { return preferences_.data(); }

void ShortcutRecorderModel::setPreferences(QObject* preferences) {
  // An object of another type casts to null, which selects the shared store.
  preferences_ = qobject_cast<PreferencesManager*>(preferences);
  emit shortcutChanged();
}

PreferencesManager& ShortcutRecorderModel::store() const {
  return preferences_ ? *preferences_ : PreferencesManager::shared();
}

QString ShortcutRecorderModel::shortcut() const {
  return store().userDefaults().value(QLatin1String(kPreferenceKey)).toString();
}

QString ShortcutRecorderModel::displayText() const {
  return QKeySequence::fromString(shortcut(), QKeySequence::PortableText).toString(QKeySequence::NativeText);
}

QString ShortcutRecorderModel::chordText(int key, int modifiers) {
  switch (key) {
    case 0:
    case Qt::Key_unknown:
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
      return {};
    default:
      break;
  }
  // The mask drops other flags such as the keypad's: Ctrl with keypad 5 becomes "Ctrl+5", not
  // "Ctrl+Num+5".
  const auto mods =
      Qt::KeyboardModifiers(modifiers) & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
  return QKeySequence(QKeyCombination(mods, Qt::Key(key))).toString(QKeySequence::PortableText);
}

bool ShortcutRecorderModel::record(int key, int modifiers) {
  const QString text = chordText(key, modifiers);
  if (text.isEmpty()) return false;
  // Through the manager: a shortcut that cannot be saved is warned of and
  // tried again like every other preference.
  store().setValue(QLatin1String(kPreferenceKey), text);
  emit shortcutChanged();
  return true;
}

void ShortcutRecorderModel::clear() {
  store().setValue(QLatin1String(kPreferenceKey), QVariant());
  emit shortcutChanged();
}

}  // namespace kestrella_ui
