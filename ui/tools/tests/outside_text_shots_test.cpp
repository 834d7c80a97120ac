// Names and texts from outside (applications, devices, reports, logs, error
// messages) are shown as they are, never as rich text: each view that shows
// such texts is drawn with an application, device or report text that
// carries `<img src="http://127.0.0.1:<port>/<view>.png">`, and a loopback
// server must see no request for it. A plain `Text` given the same kind of
// name in the same process does fetch its picture: that request arriving
// shows that the views had their chance to ask too. Pictures go to
// build/<preset>/ui/shots/outside-text-*.png for a person to look at.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../../diagnostics/tests/report_fixture.hpp"
#include "../../state/tests/support.hpp"
#include "kestrella_ui/state/app_list_manager.hpp"
#include "kestrella_ui/testing/shots.hpp"

namespace kestrella_ui {
namespace {

using Value = kestrella_core::json::Value;

// Counts the requests it gets, by path; answers each with a small picture.
class PictureServer {
 public:
  PictureServer() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        ++requests_[request.path];
      }
      // A 1 x 1 GIF.
      static const char gif[] =
          "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x01\x00\x00\x00"
          "\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;";
      response.set_content(std::string(gif, sizeof gif - 1), "image/gif");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PictureServer() {
    server_.stop();
    thread_.join();
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
  }
  // Requests for anything but the rich-text twins' pictures.
  std::string othersThanTwins() {
    std::lock_guard lock(mutex_);
    std::string out;
    const std::string twin = "-control.png";
    for (const auto& [path, count] : requests_) {
      const bool isTwin = path.size() >= twin.size() && path.compare(path.size() - twin.size(), twin.size(), twin) == 0;
      if (!isTwin) out += path + " ";
    }
    return out;
  }
  // A name that asks for /<what>.png when rendered as rich text.
  QString name(const QString& what, const QString& rest = QStringLiteral("Music")) const {
    return QStringLiteral("<img src=\"http://127.0.0.1:%1/%2.png\">%3").arg(port_).arg(what, rest);
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
};

PictureServer& server() {
  static PictureServer instance;
  return instance;
}

QQuickItem* findItem(QQuickItem* item, const QString& name) {
  if (item == nullptr) return nullptr;
  if (item->objectName() == name) return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = findItem(child, name)) return found;
  return nullptr;
}

// Any text item of the view that shows `text` in full.
bool showsText(QQuickItem* item, const QString& text) {
  if (item == nullptr) return false;
  if (item->isVisible() && item->property("text").toString() == text) return true;
  for (QQuickItem* child : item->childItems())
    if (showsText(child, text)) return true;
  return false;
}

// After the view has been drawn: a rich-text twin in the same engine asks
// for its picture, which proves the loads run; then the view's own picture
// must not have been asked for.
void expectNoFetch(QQuickView& view, const QString& what) {
  const QString control = what + QStringLiteral("-control");
  QQmlComponent component(view.engine());
  component.setData(QStringLiteral("import QtQuick\nText { property string outside; text: outside }").toUtf8(), QUrl());
  std::unique_ptr<QObject> object(
      component.createWithInitialProperties({{QStringLiteral("outside"), server().name(control)}}));
  auto* twin = qobject_cast<QQuickItem*>(object.get());
  ASSERT_NE(twin, nullptr) << component.errorString().toStdString();
  twin->setParentItem(view.contentItem());
  const std::string controlPath = "/" + control.toStdString() + ".png";
  ASSERT_TRUE(QTest::qWaitFor([&] { return server().requests(controlPath) > 0; }, 15000))
      << "the rich-text twin never asked for its picture";
  twin->setVisible(false);
  EXPECT_EQ(server().requests("/" + what.toStdString() + ".png"), 0) << what.toStdString() << " fetched its markup";
  EXPECT_EQ(server().othersThanTwins(), "") << "only the rich-text twins ask for pictures";
  EXPECT_FALSE(kestrella_ui::testing::saveShot(view, QStringLiteral("outside-text-") + what).isEmpty());
}

struct ViewShot {
  QQuickView view;
  explicit ViewShot(QSize size) {
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setResizeMode(QQuickView::SizeRootObjectToView);
    view.setColor(QGuiApplication::palette().window().color());
    view.resize(size);
  }
  bool load(const QUrl& url, const QVariantMap& properties) {
    view.setInitialProperties(properties);
    view.setSource(url);
    if (view.status() != QQuickView::Ready) {
      ADD_FAILURE() << view.errors().value(0).toString().toStdString();
      return false;
    }
    view.show();
    return QTest::qWaitForWindowExposed(&view);
  }
  // A view made of inline QML (stub models around a page).
  bool loadInline(const QByteArray& qml) {
    QQmlComponent component(view.engine());
    component.setData(qml, QUrl(QStringLiteral("qrc:/outside_text_harness.qml")));
    auto* item = qobject_cast<QQuickItem*>(component.create());
    if (item == nullptr) {
      ADD_FAILURE() << component.errorString().toStdString();
      return false;
    }
    view.setContent(QUrl(), &component, item);
    view.show();
    return QTest::qWaitForWindowExposed(&view);
  }
  QQuickItem* root() const { return view.rootObject(); }
};

TEST(OutsideText, SettingsAppsTabRows) {
  test::StateFixture fixture;
  const QString pinned = server().name(QStringLiteral("apps-pinned"));
  const QString saved = server().name(QStringLiteral("apps-saved"));
  const QString ignored = server().name(QStringLiteral("apps-ignored"));
  fixture.state.setApps({
      test::entry(11, test::meta(pinned.toStdString()), AudioState::inactive, test::flags(true, true)),
      test::entry(21, test::meta(saved.toStdString()), AudioState::inactive, test::flags(true)),
      test::entry(41, test::meta(ignored.toStdString()), AudioState::inactive, test::flags(true, false, true)),
  });
  fixture.state.appList().updateSections();
  ViewShot shot({600, 420});
  ASSERT_TRUE(shot.load(QUrl(QStringLiteral("qrc:/Kestrella/MainWindow/AppsTabView.qml")),
                        {{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&fixture.state)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return findItem(shot.root(), QStringLiteral("ignored-41")) != nullptr; }, 5000));
  // The names stand as they are, markup and all.
  EXPECT_TRUE(showsText(shot.root(), saved));
  expectNoFetch(shot.view, QStringLiteral("apps-pinned"));
  EXPECT_EQ(server().requests("/apps-saved.png"), 0);
  EXPECT_EQ(server().requests("/apps-ignored.png"), 0);
}

TEST(OutsideText, MainPanelRows) {
  test::StateFixture fixture;
  test::FakeVolumeRequests volume;
  fixture.state.setServices(nullptr, &volume, nullptr);
  fixture.state.setIsConnected(true);
  fixture.state.setIsKestrellaDefault(true);
  const QString playing = server().name(QStringLiteral("panel-row"));
  fixture.state.setApps({test::entry(12, test::meta(playing.toStdString()), AudioState::playing, test::flags(true))});
  fixture.state.appList().updateSections();
  ViewShot shot({600, 460});
  ASSERT_TRUE(shot.load(QUrl(QStringLiteral("qrc:/Kestrella/MainWindow/MainView.qml")),
                        {{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&fixture.state)}}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return showsText(shot.root(), playing); }, 5000));
  expectNoFetch(shot.view, QStringLiteral("panel-row"));
}

// The Devices page on stub models: device names and the error line.
TEST(OutsideText, DevicesTab) {
  const QString device = server().name(QStringLiteral("devices-name"));
  const QString error = server().name(QStringLiteral("devices-error"), QStringLiteral("Device went away"));
  const QByteArray qml =
      QStringLiteral(R"(
import QtQuick
import Kestrella.Devices
Item {
    width: 520; height: 760
    QtObject {
        id: settingsStub
        property bool autoManageOutputDevice: true
        property bool isLoadingAudioPrefs: false
        property string errorMessage: %2
        property string deviceSwitchingStrategy: "manual"
        property string bluetoothGracePeriod: "5"
        property bool allowVirtualDevices: false
        property bool nativeSampleRate: true
        property int sampleRate: 48000
        signal prioritiesInitialized()
        function startLoad() {}
        function canStepBluetoothGracePeriod(direction) { return true }
    }
    ListModel {
        id: devicesStub
        property bool isLoading: false
        property string errorMessage: ""
        property string selectedDeviceUid: "spk"
        function loadDevices() {}
        Component.onCompleted: {
            append({ deviceId: "spk", name: %1, iconName: "hifispeaker", lastUsedText: "Just now",
                     isCurrentlyAvailable: true, excluded: false })
            append({ deviceId: "dac", name: %1, iconName: "hifispeaker", lastUsedText: "5m ago",
                     isCurrentlyAvailable: false, excluded: true })
        }
    }
    DevicesTabView {
        anchors.fill: parent
        settingsVM: settingsStub
        devicesVM: devicesStub
    }
}
)")
          .arg(QStringLiteral("\"%1\"").arg(QString(device).replace(QLatin1Char('"'), QStringLiteral("\\\""))),
               QStringLiteral("\"%1\"").arg(QString(error).replace(QLatin1Char('"'), QStringLiteral("\\\""))))
          .toUtf8();
  ViewShot shot({520, 760});
  ASSERT_TRUE(shot.loadInline(qml));
  ASSERT_TRUE(QTest::qWaitFor([&] { return showsText(shot.root(), device); }, 5000));
  EXPECT_TRUE(showsText(shot.root(), error));
  expectNoFetch(shot.view, QStringLiteral("devices-name"));
  EXPECT_EQ(server().requests("/devices-error.png"), 0);
}

// A stored report: issue rows (code, component, message, suggestion), the
// device list, the log lines, the collection errors and the header.
TEST(OutsideText, DiagnosticsReport) {
  QTemporaryDir folder;
  Value doc = test::fullDump();
  const auto named = [](const char* what) { return server().name(QLatin1String(what)).toStdString(); };
  doc["issues"] = Value::array({{{"code", named("issue-code")},
                                 {"component", named("issue-component")},
                                 {"message", named("issue-message")},
                                 {"severity", "error"},
                                 {"suggestion", named("issue-suggestion")}}});
  doc["system"]["output_devices"] =
      Value::array({{{"is_default", true}, {"is_kestrella", false}, {"name", named("report-device")}, {"uid", "spk"}}});
  doc["logs"]["daemon_log"] = Value::array({named("log-line")});
  doc["logs"]["collection_errors"] = Value::array({named("collection-error")});
  doc["build_hash"] = named("build-hash");
  doc["version"] = named("report-version");
  const QString path = QDir(folder.path()).filePath(QStringLiteral("diagnostics-2025-12-12-204900.json"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const std::string text = test::dumpText(doc);
    file.write(text.data(), static_cast<qint64>(text.size()));
  }
  ViewShot shot({900, 1700});
  ASSERT_TRUE(shot.load(QUrl(QStringLiteral("qrc:/Kestrella/Diagnostics/DiagnosticsDetailView.qml")),
                        {{QStringLiteral("filePath"), path}}));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return showsText(shot.root(), QString::fromStdString(named("issue-message"))); }, 10000));
  // Open every section and log group, so that the lines are drawn too.
  std::function<void(QQuickItem*)> openGroups = [&](QQuickItem* item) {
    if (item->property("expanded").isValid()) item->setProperty("expanded", true);
    if (item->property("open").isValid() && item->property("lines").isValid()) item->setProperty("open", true);
    for (QQuickItem* child : item->childItems()) openGroups(child);
  };
  openGroups(shot.root());
  ASSERT_TRUE(QTest::qWaitFor([&] { return showsText(shot.root(), QString::fromStdString(named("log-line"))); }, 5000));
  expectNoFetch(shot.view, QStringLiteral("issue-message"));
  for (const char* what : {"issue-code", "issue-component", "issue-suggestion", "report-device", "log-line",
                           "collection-error", "build-hash", "report-version"}) {
    EXPECT_EQ(server().requests(std::string("/") + what + ".png"), 0) << what;
  }
}

}  // namespace
}  // namespace kestrella_ui
