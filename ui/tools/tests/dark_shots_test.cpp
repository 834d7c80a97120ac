// The settings' pop-up menus, the device row's help and the diagnostics
// toolbar follow the palette: drawn light and dark, each with its popup
// open, and the popup's or toolbar's own background must be as dark or as
// light as the window. Pictures go to build/<preset>/ui/shots/dark-*.png
// and light-*.png for a person to look at.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPalette>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "../../state/tests/support.hpp"
#include "kestrella_ui/diagnostics/diagnostics_manager.hpp"
#include "kestrella_ui/diagnostics/diagnostics_view_model.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/testing/shots.hpp"

namespace kestrella_ui {
namespace {

// Walks the visual tree depth first and returns the first item whose objectName matches, so a name
// used twice under the starting item yields the earlier one. A null start gives null, which lets
// callers nest two lookups and check only the final result.
QQuickItem* findNamedItem(QQuickItem* item, const QString& name) {
  if (item == nullptr) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = findNamedItem(child, name)) return found;
  return nullptr;
}

// The middle of the item's left tenth, in the picture: its background, away
// from its text.
QColor backgroundOf(const QImage& picture, QQuickItem* item) {
  // The inset is a tenth of the width but at most 6: an item 40 wide is sampled at x = 4, one 120
  // wide at x = 6, both at half height. The scene position is used directly as a pixel position,
  // so the picture must have one pixel per scene unit.
  const QPointF at = item->mapToScene(QPointF(std::min(6.0, item->width() / 10), item->height() / 2));
  return picture.pixelColor(at.toPoint());
}

// One pass of each test. The name labels failures and starts the picture's file name, the mode
// selects the palette, and dark is the result expected from the lightness comparison.
struct Appearance {
  const char* name;
  AppearanceMode mode;
  bool dark;
};
constexpr Appearance kAppearances[] = {{"light", AppearanceMode::light, false}, {"dark", AppearanceMode::dark, true}};

// The views are made in the other look, then the look changes, as when the
// user picks it in the Appearance tab with the windows open.
struct PaletteScope {
  // Read by its initializer before the constructor's body replaces the palette, so it holds the
  // one to put back.
  QPalette before = QGuiApplication::palette();
  AppearanceMode mode;
  explicit PaletteScope(AppearanceMode wanted) : mode(wanted) {
    // Asking for dark installs light first, and the reverse. An item that reads its colour only
    // once, at creation, therefore keeps the wrong look and fails the check, which it would pass
    // if the view started in the wanted palette.
    QGuiApplication::setPalette(
        appearancePalette(wanted == AppearanceMode::dark ? AppearanceMode::light : AppearanceMode::dark));
  }
  // Call this once the window is exposed and before any picture is taken. The wait runs the event
  // loop, so that the palette change reaches the items and they can repaint.
  void apply() {
    QGuiApplication::setPalette(appearancePalette(mode));
    QTest::qWait(50);
  }
  // Runs on an early return from a failed ASSERT too, so neither the next pass nor another test
  // inherits this palette.
  ~PaletteScope() { QGuiApplication::setPalette(before); }
};

// The two kinds of settings menu (a picker row, the sample rate) with the
// picker's menu open.
TEST(DarkShots, SettingsMenusFollowThePalette) {
  for (const auto& a : kAppearances) {
    SCOPED_TRACE(a.name);
    PaletteScope palette(a.mode);
    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    // Copied once from the starting look and not updated by apply(); the harness's root rectangle
    // covers it with a colour bound to the palette.
    view.setColor(QGuiApplication::palette().window().color());
    view.resize(460, 420);
    QQmlComponent component(view.engine());
    component.setData(QByteArrayLiteral(R"(
import QtQuick
import QtQuick.Layouts
import Kestrella.Components
import Kestrella.Devices
import Kestrella.Settings
Rectangle {
    width: 460; height: 420
    color: palette.window
    SystemPalette { id: palette; colorGroup: SystemPalette.Active }
    ColumnLayout {
        width: parent.width
        SettingsPickerRow {
            objectName: "strategyRow"
            label: "Switching strategy"
            description: "Only switch when you choose"
            menuWidth: 140
            options: [{ text: "System Default", value: "follow_system" },
                      { text: "Priority-Based", value: "auto" }, { text: "Manual", value: "manual" }]
            selection: "manual"
        }
        SampleRatePickerRow {
            objectName: "rateRow"
            label: "Sample rate"
            selection: 48000
        }
    }
}
)"),
                      QUrl(QStringLiteral("qrc:/dark_shots_harness.qml")));
    auto* root = qobject_cast<QQuickItem*>(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    // The root item already exists, so the view is handed the item with an empty URL instead of
    // loading a source.
    view.setContent(QUrl(), &component, root);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    palette.apply();

    // Both rows call their inner control "menu", so the search first narrows to the row; from the
    // root it would stop at whichever comes first.
    auto* menu = findNamedItem(findNamedItem(root, QStringLiteral("strategyRow")), QStringLiteral("menu"));
    ASSERT_NE(menu, nullptr);
    // The click position is in window coordinates, hence the mapping from a point 20 in from the
    // menu's left edge at half its height.
    QTest::mouseClick(&view, Qt::LeftButton, {}, menu->mapToScene(QPointF(20, menu->height() / 2)).toPoint());
    auto* popup = qvariant_cast<QObject*>(menu->property("popup"));
    ASSERT_NE(popup, nullptr);
    // Opening takes event loop time, so the test polls for up to 5 seconds; the short wait further
    // down leaves time for a frame with the open menu.
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 5000));
    auto* popupItem = qvariant_cast<QQuickItem*>(popup->property("contentItem"));
    ASSERT_NE(popupItem, nullptr);
    QTest::qWait(50);
    const QString path = testing::saveShot(view, QStringLiteral("%1-settings-menu").arg(QLatin1String(a.name)));
    const QImage picture(path);
    ASSERT_FALSE(picture.isNull());
    // Compares two booleans, so one line serves both looks: a lightness of 0.2 passes in the dark
    // run and fails in the light one, and 0.9 does the opposite.
    EXPECT_EQ(backgroundOf(picture, popupItem).lightnessF() < 0.5, a.dark) << "the open menu's background";
    EXPECT_EQ(backgroundOf(picture, menu).lightnessF() < 0.5, a.dark) << "the closed menu's face";
    // Dismisses the first menu, so that the next click is not made with its popup still open.
    QTest::keyClick(&view, Qt::Key_Escape);

    auto* rate = findNamedItem(findNamedItem(root, QStringLiteral("rateRow")), QStringLiteral("menu"));
    ASSERT_NE(rate, nullptr);
    QTest::mouseClick(&view, Qt::LeftButton, {}, rate->mapToScene(QPointF(20, rate->height() / 2)).toPoint());
    auto* ratePopup = qvariant_cast<QObject*>(rate->property("popup"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ratePopup->property("opened").toBool(); }, 5000));
    QTest::qWait(50);
    const QString ratePath = testing::saveShot(view, QStringLiteral("%1-sample-rate-menu").arg(QLatin1String(a.name)));
    const QImage ratePicture(ratePath);
    auto* rateItem = qvariant_cast<QQuickItem*>(ratePopup->property("contentItem"));
    ASSERT_NE(rateItem, nullptr);
    EXPECT_EQ(backgroundOf(ratePicture, rateItem).lightnessF() < 0.5, a.dark) << "the open rate menu's background";
  }
}

// The eye's help, shown by hovering it, on a row of the device list.
TEST(DarkShots, DeviceRowHelpFollowsThePalette) {
  for (const auto& a : kAppearances) {
    SCOPED_TRACE(a.name);
    PaletteScope palette(a.mode);
    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setColor(QGuiApplication::palette().window().color());
    view.resize(420, 120);
    QQmlComponent component(view.engine());
    component.setData(QByteArrayLiteral(R"(
import QtQuick
import Kestrella.Devices
Rectangle {
    width: 420; height: 120
    color: palette.window
    SystemPalette { id: palette; colorGroup: SystemPalette.Active }
    ManualModeDeviceRow {
        objectName: "row"
        x: 16; y: 10; width: 388; height: 36
        deviceId: "spk"; name: "Desk Speakers"; iconName: "hifispeaker"
        isCurrentlyAvailable: true; isSelected: true
    }
}
)"),
                      QUrl(QStringLiteral("qrc:/dark_shots_row.qml")));
    auto* root = qobject_cast<QQuickItem*>(component.create());
    ASSERT_NE(root, nullptr) << component.errorString().toStdString();
    view.setContent(QUrl(), &component, root);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    palette.apply();
    auto* eye = findNamedItem(root, QStringLiteral("eyeToggle"));
    ASSERT_NE(eye, nullptr);
    // Starts the pointer outside the row, which begins at x = 16, y = 10, so that the following
    // move enters the eye and counts as a hover.
    QTest::mouseMove(&view, QPoint(1, 1));
    QTest::mouseMove(&view, eye->mapToScene(QPointF(eye->width() / 2, eye->height() / 2)).toPoint());
    // The help appears after its delay, with the text of the row's table.
    auto* tip = eye->findChild<QObject*>(QStringLiteral("eyeHelp"));
    // The help was looked up among the eye's QObject descendants, because findNamedItem visits
    // only visual child items.
    ASSERT_NE(tip, nullptr) << "the eye has no help";
    EXPECT_EQ(tip->property("text").toString(), QStringLiteral("Hide device"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }, 5000));
    QTest::qWait(100);
    const QString path = testing::saveShot(view, QStringLiteral("%1-device-row-help").arg(QLatin1String(a.name)));
    const QImage picture(path);
    // Samples the help's background item, whereas the menu test samples the popup's contentItem.
    auto* tipItem = qvariant_cast<QQuickItem*>(tip->property("background"));
    ASSERT_NE(tipItem, nullptr);
    EXPECT_EQ(backgroundOf(picture, tipItem).lightnessF() < 0.5, a.dark) << "the help's background";
  }
}

// The diagnostics window's toolbar: its background and its buttons' texts.
TEST(DarkShots, DiagnosticsToolbarFollowsThePalette) {
  for (const auto& a : kAppearances) {
    SCOPED_TRACE(a.name);
    PaletteScope palette(a.mode);
    test::StateFixture fixture;
    QTemporaryDir folder;
    DiagnosticsManager manager{folder.path()};
    // Replaces the folder opener with one that does nothing and reports success, so the test opens
    // no folder on the desktop.
    manager.setFolderOpener([](const QString&) { return true; });
    // Declared after the fixture, folder and manager it depends on, so it is destroyed before
    // them.
    auto viewModel = std::make_unique<DiagnosticsViewModel>(fixture.state, manager);
    {
      // The inner block destroys the view while the view model it was given by raw pointer still
      // exists, and before the final wait on the status check.
      QQuickView view;
      view.engine()->addImportPath(QStringLiteral("qrc:/"));
      view.setInitialProperties({{QStringLiteral("viewModel"), QVariant::fromValue<QObject*>(viewModel.get())}});
      view.setResizeMode(QQuickView::SizeRootObjectToView);
      // This colour stays in the starting look after apply(), so it cannot stand in for a toolbar
      // background that follows the palette.
      view.setColor(QGuiApplication::palette().window().color());
      view.resize(900, 400);
      view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/Diagnostics/DiagnosticsView.qml")));
      ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
      view.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
      palette.apply();
      QTest::qWait(100);
      const QString path = testing::saveShot(view, QStringLiteral("%1-diagnostics-toolbar").arg(QLatin1String(a.name)));
      const QImage picture(path);
      auto* toolbar = findNamedItem(view.rootObject(), QStringLiteral("toolbar"));
      ASSERT_NE(toolbar, nullptr);
      EXPECT_EQ(backgroundOf(picture, toolbar).lightnessF() < 0.5, a.dark) << "the toolbar's background";
    }
    // The status check's launchctl answer comes before the model goes.
    (void)QTest::qWaitFor([&] { return !viewModel->isCheckingStatus(); }, 10000);
  }
}

}  // namespace
}  // namespace kestrella_ui
