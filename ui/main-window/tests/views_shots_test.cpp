// Pictures of the Apps tab's views and the selection toolbar for a person
// to look at, with and without reduced transparency:
// build/<preset>/ui/shots/views-*.png. The checks only make sure each
// picture shows what it is named after.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include "../../state/tests/support.hpp"
#include "apps_tab_view_model.hpp"
#include "environment.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/state/selection_manager.hpp"
#include "kestrella_ui/testing/shots.hpp"
#include "selection_toolbar_model.hpp"

namespace kestrella_ui {
namespace {

using test::entry;
using test::flags;
using test::meta;

// A varied list for the pictures: playing and inactive apps, gains from 0.5 to 2.0, one muted, and
// differing flags. The toolbar test selects pids 12 and 31 from it, so those two have to stay.
QList<AppEntry> remembered() {
  // Works on its own copy of the settings and returns it, so the result of flags() can be adjusted
  // in place.
  auto gain = [](AppSettings s, float g, bool mute = false) {
    s.gain = g;
    s.mute = mute;
    return s;
  };
  return {
      entry(11, meta("Wavecast"), AudioState::inactive, gain(flags(true, true), 0.5f)),
      entry(12, meta("Music"), AudioState::playing, gain(flags(true, true), 1.0f)),
      entry(21, meta("Notes"), AudioState::inactive, gain(flags(true), 0.8f, true)),
      entry(31, meta("Game"), AudioState::playing, gain(flags(false), 2.0f)),
      entry(41, meta("Video call"), AudioState::inactive, flags(true, false, true)),
  };
}

// Owns the state, the recorded volume requests and the view for one picture. The view is declared
// last so that it is destroyed first, while the state its QML points to still exists.
struct ShotWindow {
  test::StateFixture fixture;
  test::FakeVolumeRequests volume;
  QQuickView view;

  // The state is filled before the QML loads, so the root object starts with its apps in place.
  // The initial properties, too, have to be set before setSource(), which creates the root object.
  ShotWindow(const QList<AppEntry>& apps, const QString& source, QSize size) {
    fixture.state.setServices(nullptr, &volume, nullptr);
    fixture.state.setApps(apps);
    fixture.state.appList().updateSections();
    view.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&fixture.state)}});
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    // The window's own background, so a material or fill shows against it.
    view.setColor(QGuiApplication::palette().window().color());
    view.resize(size);
    // A "qrc:" source is already a URL; anything else is taken as a path on disk, as with the QML
    // in the shots directory.
    view.setSource(source.startsWith(QLatin1String("qrc:")) ? QUrl(source) : QUrl::fromLocalFile(source));
  }
  // Returns false when the QML failed to load, after recording its first error, or when the window
  // was not exposed in time. Callers assert the result before they touch the root object.
  bool show() {
    if (view.status() != QQuickView::Ready) {
      ADD_FAILURE() << view.errors().value(0).toString().toStdString();
      return false;
    }
    view.show();
    return QTest::qWaitForWindowExposed(&view);
  }
  // The short wait lets pending changes reach the screen before the picture is taken. The suffix
  // keeps the two runs of a test from overwriting each other: "apps-tab" becomes
  // views-apps-tab.png or views-apps-tab-reduce-transparency.png.
  QString save(const QString& name) {
    QTest::qWait(50);
    const QString suffix =
        Environment::shared().reduceTransparency() ? QStringLiteral("-reduce-transparency") : QString();
    return testing::saveShot(view, QStringLiteral("views-") + name + suffix);
  }
};

// The parameter says whether transparency is reduced. SetUp() applies it before the test body
// builds its window, and save() reads it back for the file name.
class ViewShots : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Environment::shared().setReduceTransparency(GetParam()); }
  // The environment is shared by the whole process, so the setting is put back for the tests that
  // follow.
  void TearDown() override { Environment::shared().setReduceTransparency(false); }
};

TEST_P(ViewShots, StoredRows) {
  ShotWindow w({}, QStringLiteral(KESTRELLA_SHOTS_QML_DIR "/StoredRows.qml"), {600, 220});
  w.view.setInitialProperties({});
  ASSERT_TRUE(w.show());
  EXPECT_FALSE(w.save(QStringLiteral("stored-rows")).isEmpty());
}

TEST_P(ViewShots, AppsTab) {
  struct Case {
    const char* name;
    bool anyApps;
    const char* search;
    const char* title;
  };
  // An empty title means that rows are shown. "zzz" occurs in none of the names, which gives "No
  // matches", while an empty list gives "No apps" without any search.
  const Case cases[] = {
      {"apps-tab", true, "", ""},
      {"apps-tab-no-matches", true, "zzz", "No matches"},
      {"apps-tab-no-apps", false, "", "No apps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShotWindow w(c.anyApps ? remembered() : QList<AppEntry>{},
                 QStringLiteral("qrc:/Kestrella/MainWindow/AppsTabView.qml"), {600, 460});
    ASSERT_TRUE(w.show());
    // The view model belongs to the QML root. The conversion gives null if the property is missing
    // or has another type, hence the assertion.
    auto* model = w.view.rootObject()->property("viewModel").value<AppsTabViewModel*>();
    ASSERT_NE(model, nullptr);
    // Set after the window is shown and before the picture is saved, so that the picture has the
    // filtered list.
    model->setSearchText(QString::fromLatin1(c.search));
    EXPECT_EQ(model->emptyStateTitle(), QString::fromLatin1(c.title));
    EXPECT_FALSE(w.save(QString::fromLatin1(c.name)).isEmpty());
  }
}

TEST_P(ViewShots, ToolbarWithItsVolumePanel) {
  ShotWindow w(remembered(), QStringLiteral("qrc:/Kestrella/MainWindow/SelectionToolbar.qml"), {480, 90});
  // Two apps with different gains, 1.0 and 2.0, so the selection has no common one.
  w.fixture.state.selectionManager().setSelectedPIDs({12, 31});
  // Something to see through the material.
  ASSERT_TRUE(w.show());
  auto* model = w.view.rootObject()->property("model").value<SelectionToolbarModel*>();
  ASSERT_NE(model, nullptr);
  // A toggle, not an open call: it relies on the panel being closed at the start, which the next
  // check confirms.
  model->togglePanel();
  EXPECT_TRUE(model->panelOpen());
  EXPECT_FALSE(w.save(QStringLiteral("toolbar-panel-open")).isEmpty());
}

// Runs each test twice, with false named "Material" and true named "ReducedTransparency".
INSTANTIATE_TEST_SUITE_P(Transparency, ViewShots, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ReducedTransparency" : "Material"; });

}  // namespace
}  // namespace kestrella_ui
