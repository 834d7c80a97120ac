#pragma once
// The global shortcut "toggleKestrellaWindow": a key combination grabbed on
// the X server's root window, so it reaches the interface whichever
// application has focus. Its releasing key runs the handler.
//
// The combination is a QKeySequence text ("Ctrl+Alt+K") under the
// preferences key "shortcuts/toggleKestrellaWindow"; there is no default.
// It is read at start and again whenever the application's state changes
// (the settings window records it), and grabbed anew when it changed. An
// unreadable text grabs nothing and is logged; off X11 the shortcut is
// unavailable and that is logged once.

#include <QAbstractNativeEventFilter>
#include <QKeySequence>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSettings;

namespace kestrella_ui {

inline constexpr const char* kToggleShortcutKey = "shortcuts/toggleKestrellaWindow";

// An X key and modifier mask for a single-key combination; none for a text
// that is not one key with modifiers or a key X cannot name.
struct X11KeyCombination {
  std::uint32_t keysym = 0;
  std::uint16_t modifiers = 0;
};
std::optional<X11KeyCombination> x11KeyCombination(const QString& text);

class GlobalShortcut : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  GlobalShortcut(QSettings& preferences, std::function<void()> pressed, QObject* parent = nullptr);
  ~GlobalShortcut() override;

  static std::unique_ptr<QObject> make(QSettings& preferences, std::function<void()> pressed);

  // Reads the preference and grabs it when it changed.
  void reload();
  // The grabbed combination's text; empty when nothing is grabbed.
  const QString& grabbedText() const { return grabbedText_; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  void ungrab();
  bool grab(const QString& text);

  QSettings& preferences_;
  std::function<void()> pressed_;
  QString wantedText_;
  QString grabbedText_;
  bool available_ = false;
  std::uint8_t keycode_ = 0;
  std::uint16_t modifiers_ = 0;
  // The combination was pressed; its key's release runs the handler.
  bool armed_ = false;
  bool installed_ = false;
};

}  // namespace kestrella_ui
