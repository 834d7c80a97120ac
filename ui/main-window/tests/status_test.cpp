// The status line: AppEntry's spoken status text and the indicator's views.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>
#include <QTimeZone>

#include "../../state/tests/support.hpp"
#include "symbol.hpp"

namespace kestrella_ui {
namespace {

TEST(AccessibilityStatusText, PinnedThenActivity) {
  // A fixed time passed to the call keeps the expected age independent of the clock: 300 seconds
  // earlier reads as "5m ago".
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, QTimeZone::utc());
  const std::int64_t fiveMinutesAgo = now.toSecsSinceEpoch() - 300;
  struct Case {
    const char* what;
    bool pinned;
    AudioState state;
    std::optional<std::int64_t> lastSeen;
    const char* expected;
  };
  // "Pinned" comes first and is joined to the activity by a comma. An inactive app with no
  // last-seen time has no activity part, which leaves "Pinned" alone or an empty text without a
  // dangling comma.
  const Case cases[] = {
      {"pinned and playing", true, AudioState::playing, std::nullopt, "Pinned, currently playing audio"},
      {"playing", false, AudioState::playing, std::nullopt, "currently playing audio"},
      {"idle", false, AudioState::idle, std::nullopt, "idle"},
      {"pinned idle", true, AudioState::idle, std::nullopt, "Pinned, idle"},
      {"last played", false, AudioState::inactive, fiveMinutesAgo, "last played 5m ago"},
      {"pinned, last played", true, AudioState::inactive, fiveMinutesAgo, "Pinned, last played 5m ago"},
      {"pinned, nothing known", true, AudioState::inactive, std::nullopt, "Pinned"},
      {"nothing at all", false, AudioState::inactive, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const AppEntry entry =
        test::entry(7, test::meta("Music", "com.example.music", c.lastSeen), c.state, test::flags(true, c.pinned));
    EXPECT_EQ(entry.accessibilityStatusText(now), QString::fromLatin1(c.expected)) << c.what;
  }
}

// The model's data() is given no time, so the case uses a playing app, whose text does not depend
// on one.
TEST(AccessibilityStatusText, TheListModelOffersIt) {
  AppListModel model;
  model.apply({test::entry(7, test::meta("Music"), AudioState::playing, test::flags(true, true))});
  const QModelIndex index = model.index(0);
  EXPECT_EQ(model.data(index, AppListModel::AccessibilityStatusTextRole).toString(),
            QStringLiteral("Pinned, currently playing audio"));
  // QML delegates reach a role by its name, so a renamed role would break them even with data()
  // still correct.
  EXPECT_TRUE(model.roleNames().values().contains("accessibilityStatusText"));
}

TEST(AppStatusIndicator, ViewsByStatus) {
  struct Case {
    const char* status;
    bool symbolShown;
    const char* symbol;
    bool textShown;
    const char* text;
  };
  // "active" and "idle" are replaced by capitalised labels, and only the first has a symbol. Other
  // text, such as "3h ago", is shown unchanged beside the history symbol, and an empty status
  // hides both parts.
  const Case cases[] = {
      {"active", true, "waveform", true, "Active"},
      {"idle", false, "", true, "Idle"},
      {"3h ago", true, "clock.arrow.circlepath", true, "3h ago"},
      {"", false, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets a new view, since initial properties take effect only when the root object is
    // created. They therefore have to be set before setSource().
    QQuickView view;
    view.setInitialProperties({{QStringLiteral("status"), QString::fromLatin1(c.status)}});
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/MainWindow/AppStatusIndicator.qml")));
    // Without a loaded component there is no root object, and the lookups below would go through a
    // null pointer.
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    QQuickItem* root = view.rootObject();
    // Both children are found by their objectName in the QML, which has to stay in step with these
    // strings.
    auto* symbol = root->findChild<Symbol*>(QStringLiteral("statusSymbol"));
    auto* text = root->findChild<QQuickItem*>(QStringLiteral("statusText"));
    ASSERT_TRUE(symbol && text);
    // isVisible() takes hidden parents into account but does not need the window to be shown, so
    // this test never shows it.
    EXPECT_EQ(symbol->isVisible(), c.symbolShown);
    // A hidden symbol's name is not compared; the empty string in those cases is only a filler.
    if (c.symbolShown) {
      EXPECT_EQ(symbol->name(), QString::fromLatin1(c.symbol));
    }
    EXPECT_EQ(text->isVisible(), c.textShown);
    if (c.textShown) {
      EXPECT_EQ(text->property("text").toString(), QString::fromLatin1(c.text));
    }
  }
}

}  // namespace
}  // namespace kestrella_ui
