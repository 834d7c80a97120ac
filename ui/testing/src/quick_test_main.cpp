// main() of every kestrella_qml_test program. The program's QML modules are
// linked and their static plugins imported by the build (see
// kestrella_ui_link_qml_modules), which registers their C++ types; the setup
// adds the headless defaults and the import path of the built modules. The
// folder of the tst_*.qml files comes on the command line (-input).
#include <QObject>
#include <QQmlEngine>
#include <QtQuickTest>

#include "kestrella_testing/build_tree.hpp"
#include "kestrella_ui/testing/headless.hpp"

namespace {

class Setup : public QObject {
  Q_OBJECT

 public:
  // Runs before the application object exists.
  Setup() { kestrella_ui::testing::useHeadlessDefaults(); }

 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QString::fromStdString(kestrella_testing::build_tree_path(KESTRELLA_UI_QML_DIR)));
  }
};

}  // namespace

// The macro spells its name argument as written; one more step expands ours.
#define KESTRELLA_QUICK_TEST_MAIN(name, setup) QUICK_TEST_MAIN_WITH_SETUP(name, setup)
KESTRELLA_QUICK_TEST_MAIN(KESTRELLA_QML_TEST_NAME, Setup)

#include "quick_test_main.moc"
