// The mute button drawn in a window: its symbol and spoken texts by the
// mute flag, the click that asks the volume requests for the negation,
// and the row's hover flag.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>

#include "../../state/tests/support.hpp"
#include "symbol.hpp"

namespace kestrella_ui {
namespace {

struct ButtonWindow {
  test::StateFixture fixture;
  test::FakeVolumeRequests volume;
  QQuickView view;
  QQuickItem* button = nullptr;

  explicit ButtonWindow(bool muted) {
    fixture.state.setServices(nullptr, &volume, nullptr);
    view.setInitialProperties({{QStringLiteral("pid"), 4242},
                               {QStringLiteral("appName"), QStringLiteral("Music")},
                               {QStringLiteral("muted"), muted},
                               {QStringLiteral("appState"), QVariant::fromValue<QObject*>(&fixture.state)}});
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/MainWindow/MuteButton.qml")));
    if (view.status() != QQuickView::Ready) {
      ADD_FAILURE() << view.errors().value(0).toString().toStdString();
      return;
    }
    button = view.rootObject();
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
  }
  Symbol* symbol() const { return button->findChild<Symbol*>(QStringLiteral("muteSymbol")); }
  QString spoken(QAccessible::Text text) const {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
    return iface != nullptr ? iface->text(text) : QStringLiteral("<no element>");
  }
};

TEST(MuteButton, LabelsHintsSymbolAndClickByMuteState) {
  struct Case {
    bool muted;
    const char* label;
    const char* hint;
    const char* symbol;
    const char* sent;
  };
  const Case cases[] = {
      {false, "Mute Music", "", "speaker.wave.2.fill", "mute=1"},
      {true, "Unmute Music", "", "speaker.slash.fill", "mute=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ButtonWindow w(c.muted);
    ASSERT_NE(w.button, nullptr);
    // A 20-point button padded by 4 on each side.
    EXPECT_EQ(w.button->width(), 28);
    EXPECT_EQ(w.button->height(), 28);
    EXPECT_EQ(w.spoken(QAccessible::Name), QString::fromLatin1(c.label));
    EXPECT_EQ(w.spoken(QAccessible::Description), QString::fromLatin1(c.hint));
    ASSERT_NE(w.symbol(), nullptr);
    EXPECT_EQ(w.symbol()->name(), QString::fromLatin1(c.symbol));

    QTest::mouseClick(&w.view, Qt::LeftButton, {}, QPoint(14, 14));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.volume.sent.empty(); }));
    ASSERT_EQ(w.volume.sent.size(), 1u);
    EXPECT_EQ(w.volume.sent[0].first, 4242u);
    EXPECT_EQ(w.volume.sent[0].second, QString::fromLatin1(c.sent));
    // Nothing changes locally: the symbol waits for the updated entry.
    EXPECT_EQ(w.symbol()->name(), QString::fromLatin1(c.symbol));

    // A second click before the update sends the same negation again.
    QTest::mouseClick(&w.view, Qt::LeftButton, {}, QPoint(14, 14));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.volume.sent.size() == 2; }));
    EXPECT_EQ(w.volume.sent[1].second, QString::fromLatin1(c.sent));

    // The entry updated: the texts and the symbol follow.
    w.button->setProperty("muted", !c.muted);
    EXPECT_EQ(w.spoken(QAccessible::Name), QString::fromLatin1(c.muted ? "Mute Music" : "Unmute Music"));
    EXPECT_NE(w.symbol()->name(), QString::fromLatin1(c.symbol));
  }
}

// An assistive tool is offered each action once, and its press toggles.
TEST(MuteButton, OnePressActionThatToggles) {
  ButtonWindow w(false);
  ASSERT_NE(w.button, nullptr);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w.button);
  ASSERT_NE(iface, nullptr);
  QAccessibleActionInterface* actions = iface->actionInterface();
  ASSERT_NE(actions, nullptr);
  // A check box: toggled by its toggle and by its press, each offered once.
  EXPECT_EQ(iface->role(), QAccessible::CheckBox);
  for (const QString& action :
       {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::toggleAction()}) {
    EXPECT_EQ(actions->actionNames().count(action), 1) << actions->actionNames().join(',').toStdString();
  }
  actions->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.volume.sent.empty(); }));
  ASSERT_EQ(w.volume.sent.size(), 1u);
  EXPECT_EQ(w.volume.sent[0].second, QStringLiteral("mute=1"));
  actions->doAction(QAccessibleActionInterface::toggleAction());
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.volume.sent.size() == 2; }));
  EXPECT_EQ(w.volume.sent[1].second, QStringLiteral("mute=1"));
}

// The small symbol buttons draw their symbol in the middle of the button
// (and of its hover highlight), not shifted by the padding.
TEST(SymbolButtons, TheSymbolIsCentred) {
  struct Case {
    const char* url;
    const char* symbol;
  };
  const Case cases[] = {
      {"qrc:/Kestrella/MainWindow/BannerDismissButton.qml", "dismissSymbol"},
      {"qrc:/Kestrella/Components/EnableDisableButton.qml", "powerSymbol"},
      {"qrc:/Kestrella/MainWindow/MuteButton.qml", "muteSymbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setSource(QUrl(QString::fromLatin1(c.url)));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    QQuickItem* button = view.rootObject();
    auto* symbol = button->findChild<QQuickItem*>(QString::fromLatin1(c.symbol));
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(button->width(), 28);
    EXPECT_EQ(button->height(), 28);
    const QPointF centre = symbol->mapToItem(button, QPointF(symbol->width() / 2, symbol->height() / 2));
    EXPECT_EQ(centre, QPointF(button->width() / 2, button->height() / 2));
  }
}

TEST(MuteButton, HoveringRaisesTheRowsHoverFlag) {
  ButtonWindow w(false);
  ASSERT_NE(w.button, nullptr);
  QSignalSpy raised(w.button, SIGNAL(parentHoverRaised()));
  w.view.resize(60, 60);
  QTest::mouseMove(&w.view, QPoint(50, 50));
  QTest::mouseMove(&w.view, QPoint(14, 14));
  ASSERT_TRUE(QTest::qWaitFor([&] { return raised.size() == 1; }));
  EXPECT_TRUE(w.button->property("isHovering").toBool());
  QTest::mouseMove(&w.view, QPoint(50, 50));
  EXPECT_EQ(raised.size(), 1);
}

TEST(MuteButton, WithoutServicesAClickSendsNothingAndBreaksNothing) {
  ButtonWindow w(false);
  ASSERT_NE(w.button, nullptr);
  w.fixture.state.setServices(nullptr, nullptr, nullptr);
  QTest::mouseClick(&w.view, Qt::LeftButton, {}, QPoint(14, 14));
  QTest::qWait(20);
  EXPECT_TRUE(w.volume.sent.empty());
}

}  // namespace
}  // namespace kestrella_ui
