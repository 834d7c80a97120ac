// The global shortcut's key combination as X names it, and the shortcut
// off X11 (the offscreen platform here): unavailable, logged, nothing
// grabbed.
#include <gtest/gtest.h>

#include <QSettings>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include "app_test_support.hpp"
#include "kestrella_ui/app/global_shortcut.hpp"

namespace {

using kestrella_ui::x11KeyCombination;

struct ShortcutCase {
  const char* text;
  bool readable;
  std::uint32_t keysym;
  std::uint16_t modifiers;
};

TEST(ShortcutCombination, TextToXKeyAndModifiers) {
  const ShortcutCase cases[] = {
      {"Ctrl+Alt+K", true, 'k', XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1},
      {"Meta+Shift+Space", true, 0x20, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT},
      {"F5", true, 0xffc2, 0},
      {" Ctrl+9 ", true, '9', XCB_MOD_MASK_CONTROL},
      {"", false, 0, 0},
      {"Ctrl+Alt", false, 0, 0},           // modifiers without a key
      {"Ctrl+K, Ctrl+L", false, 0, 0},     // two chords
      {"Ctrl+Alt+Nonsense", false, 0, 0},  // no such key
      {"Ctrl+\xC3\xA9", false, 0, 0},      // a key X is not given here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto combination = x11KeyCombination(QString::fromUtf8(c.text));
    ASSERT_EQ(combination.has_value(), c.readable);
    if (!combination) continue;
    EXPECT_EQ(combination->keysym, c.keysym);
    EXPECT_EQ(combination->modifiers, c.modifiers);
  }
}

TEST(ShortcutOffX11, UnavailableAndLogged) {
  QTemporaryDir dir;
  QSettings preferences(dir.filePath("Kestrella.conf"), QSettings::IniFormat);
  preferences.setValue(kestrella_ui::kToggleShortcutKey, QStringLiteral("Ctrl+Alt+K"));
  app_test::AppLogCapture log;
  int presses = 0;
  kestrella_ui::GlobalShortcut shortcut(preferences, [&] { ++presses; });
  EXPECT_TRUE(shortcut.grabbedText().isEmpty());
  EXPECT_TRUE(log.has("Global shortcut unavailable")) << log.lines().join('\n').toStdString();
  EXPECT_EQ(presses, 0);
}

}  // namespace
