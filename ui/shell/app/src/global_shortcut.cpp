/*
 * Grabs the toggle shortcut from the settings on the X11 root window and runs a callback when its
 * key is released. reload reads the setting at the start and at each change of the application's
 * state, and replaces the grab when the text differs. grab turns the text into a keysym, then a
 * keycode, and nativeEventFilter matches key events against it. A keycode_ of 0 means nothing is
 * grabbed, which both the filter and ungrab rely on. Without an X11 display the object stays idle.
 */
#include "kestrella_ui/app/global_shortcut.hpp"

#include <QGuiApplication>
#include <QSettings>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <array>
#include <cstdlib>

#include "kestrella_ui/state/logger.hpp"

namespace kestrella_ui {

namespace {

// X keysyms of the keys a combination may end in, besides letters and
// digits (whose keysym is their lower-case character).
std::optional<std::uint32_t> keysymFor(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<std::uint32_t>('a' + (key - Qt::Key_A));
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<std::uint32_t>('0' + (key - Qt::Key_0));
  // The function keys are consecutive in Qt and in X: F5 is 0xffbe + 4 = 0xffc2.
  if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return static_cast<std::uint32_t>(0xffbe + (key - Qt::Key_F1));
  switch (key) {
    case Qt::Key_Space:
      return 0x20;
    case Qt::Key_Comma:
      return 0x2c;
    case Qt::Key_Period:
      return 0x2e;
    case Qt::Key_Slash:
      return 0x2f;
    case Qt::Key_Semicolon:
      return 0x3b;
    case Qt::Key_Minus:
      return 0x2d;
    case Qt::Key_Equal:
      return 0x3d;
    case Qt::Key_BracketLeft:
      return 0x5b;
    case Qt::Key_BracketRight:
      return 0x5d;
    case Qt::Key_Backslash:
      return 0x5c;
    case Qt::Key_Apostrophe:
      return 0x27;
    case Qt::Key_QuoteLeft:
      return 0x60;
    case Qt::Key_Escape:
      return 0xff1b;
    case Qt::Key_Tab:
      return 0xff09;
    case Qt::Key_Return:
      return 0xff0d;
    case Qt::Key_Backspace:
      return 0xff08;
    case Qt::Key_Insert:
      return 0xff63;
    case Qt::Key_Delete:
      return 0xffff;
    case Qt::Key_Home:
      return 0xff50;
    case Qt::Key_End:
      return 0xff57;
    case Qt::Key_PageUp:
      return 0xff55;
    case Qt::Key_PageDown:
      return 0xff56;
    case Qt::Key_Left:
      return 0xff51;
    case Qt::Key_Up:
      return 0xff52;
    case Qt::Key_Right:
      return 0xff53;
    case Qt::Key_Down:
      return 0xff54;
    default:
      // A key missing from this table makes the whole shortcut unusable, which grab reports.
      return std::nullopt;
  }
}

// Num Lock and Caps Lock must not change whether the combination matches.
constexpr std::array<std::uint16_t, 4> kLockVariants{0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                                     XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// Leaves out the lock bits, so the filter ignores them: Ctrl with Num Lock on is 0x14, and masked
// with 0x4d it is 0x04, plain Ctrl.
constexpr std::uint16_t kMatchedModifiers = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

}  // namespace

// "Ctrl+Shift+K" gives keysym 0x6b and modifiers 0x05. Empty text, a sequence of several
// combinations such as "Ctrl+K, Ctrl+L", and a key without a keysym here give nullopt.
std::optional<X11KeyCombination> x11KeyCombination(const QString& text) {
  const QKeySequence sequence = QKeySequence::fromString(text.trimmed(), QKeySequence::PortableText);
  if (sequence.count() != 1) return std::nullopt;
  const QKeyCombination combination = sequence[0];
  const auto keysym = keysymFor(combination.key());
  if (!keysym) return std::nullopt;
  X11KeyCombination result;
  result.keysym = *keysym;
  const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
  if (modifiers.testFlag(Qt::ShiftModifier)) result.modifiers |= XCB_MOD_MASK_SHIFT;
  if (modifiers.testFlag(Qt::ControlModifier)) result.modifiers |= XCB_MOD_MASK_CONTROL;
  // Alt and Meta are taken as Mod1 and Mod4, their usual places; the server's modifier map is not
  // asked.
  if (modifiers.testFlag(Qt::AltModifier)) result.modifiers |= XCB_MOD_MASK_1;
  if (modifiers.testFlag(Qt::MetaModifier)) result.modifiers |= XCB_MOD_MASK_4;
  return result;
}

GlobalShortcut::GlobalShortcut(QSettings& preferences, std::function<void()> pressed, QObject* parent)
    : QObject(parent), preferences_(preferences), pressed_(std::move(pressed)) {
  // Qt gives this interface only on its X11 platform, so under Wayland the pointer is null and no
  // filter is installed.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  available_ = x11 != nullptr && x11->connection() != nullptr;
  if (!available_) {
    qCInfo(lcShell).noquote() << QStringLiteral("Global shortcut unavailable: the display is not an X11 server");
    return;
  }
  qGuiApp->installNativeEventFilter(this);
  installed_ = true;
  // QSettings has no change signal, so the setting is read again whenever the application becomes
  // active or inactive.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, &GlobalShortcut::reload);
  reload();
}

GlobalShortcut::~GlobalShortcut() {
  ungrab();
  // The application object may already be gone, and the filter was installed only on X11.
  if (installed_ && qGuiApp) qGuiApp->removeNativeEventFilter(this);
}

std::unique_ptr<QObject> GlobalShortcut::make(QSettings& preferences, std::function<void()> pressed) {
  return std::make_unique<GlobalShortcut>(preferences, std::move(pressed));
}

void GlobalShortcut::reload() {
  if (!available_) return;
  // Picks up changes written through another QSettings object or process.
  preferences_.sync();
  const QString text = preferences_.value(QString::fromLatin1(kToggleShortcutKey)).toString();
  // Also skips a text whose grab failed, so a refused combination is not tried or logged again at
  // each activation, only after the text changes.
  if (text == wantedText_) return;
  wantedText_ = text;
  ungrab();
  if (text.trimmed().isEmpty()) return;
  grab(text);
}

// Expects the previous grab to be released, as reload does. On failure nothing stays grabbed.
bool GlobalShortcut::grab(const QString& text) {
  const auto combination = x11KeyCombination(text);
  if (!combination) {
    qCWarning(lcShell).noquote() << QStringLiteral(
                                        "Shortcut \"%1\" is not a key combination this display can grab; "
                                        "no global shortcut")
                                        .arg(text);
    return false;
  }
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11->connection();
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection);
  xcb_keycode_t* codes = symbols ? xcb_key_symbols_get_keycode(symbols, combination->keysym) : nullptr;
  // Only the first keycode that yields the keysym is used. X keycodes start at 8, so 0 can stand
  // for no key. The list belongs to the caller and is freed here.
  const xcb_keycode_t keycode = codes ? codes[0] : 0;
  std::free(codes);
  if (symbols) xcb_key_symbols_free(symbols);
  if (keycode == 0) {
    qCWarning(lcShell).noquote()
        << QStringLiteral("Shortcut \"%1\": no key on this keyboard; no global shortcut").arg(text);
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  bool refused = false;
  // X matches modifiers exactly, so each lock state needs a grab of its own. The checked request
  // waits for the server's answer; a refusal usually means that another client holds that
  // combination.
  for (const std::uint16_t locks : kLockVariants) {
    const xcb_void_cookie_t cookie = xcb_grab_key_checked(connection, 1, root, combination->modifiers | locks, keycode,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
      refused = true;
      std::free(error);
    }
  }
  // Stored before the refusal is handled, because ungrab works from these fields and must release
  // the variants that did succeed.
  keycode_ = keycode;
  modifiers_ = combination->modifiers;
  grabbedText_ = text;
  if (refused) {
    qCWarning(lcShell).noquote() << QStringLiteral("Shortcut \"%1\" is held by another application").arg(text);
    ungrab();
    return false;
  }
  qCInfo(lcShell).noquote() << QStringLiteral("Global shortcut toggleKestrellaWindow: ") + text;
  return true;
}

// Does nothing without a grab, so reload and the destructor can call it at any time.
void GlobalShortcut::ungrab() {
  if (keycode_ == 0 || !qGuiApp) return;
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
    xcb_connection_t* connection = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    for (const std::uint16_t locks : kLockVariants) xcb_ungrab_key(connection, keycode_, root, modifiers_ | locks);
    // These requests are unchecked and stay in xcb's buffer until it is flushed; otherwise the key
    // could stay taken for a while.
    xcb_flush(connection);
  }
  keycode_ = 0;
  modifiers_ = 0;
  // A release that arrives after the grab is gone must not complete the old combination.
  armed_ = false;
  grabbedText_.clear();
}

// Returns true only for the events it uses, which keeps them from Qt; others pass on unchanged.
bool GlobalShortcut::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (keycode_ == 0 || eventType != "xcb_generic_event_t") return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  // The top bit marks events sent by another client and is not part of the type.
  const std::uint8_t type = event->response_type & 0x7f;
  if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;
  // Press and release events have the same layout in xcb, so one cast serves both.
  auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
  if (key->detail != keycode_) return false;
  if (type == XCB_KEY_PRESS) {
    // The other modifiers must match exactly: a grab of Ctrl+K does not react to Ctrl+Shift+K.
    if ((key->state & kMatchedModifiers) != modifiers_) return false;
    armed_ = true;
    return true;
  }
  // The modifiers may be let go first: the key's release after a matching
  // press completes the combination.
  if (!armed_) return false;
  // Cleared before the callback, so one press runs it at most once.
  armed_ = false;
  if (pressed_) pressed_();
  return true;
}

}  // namespace kestrella_ui
