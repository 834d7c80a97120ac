// The main panel's device row and the Advanced tab against the real daemon:
// the host's built-in devices, the plug-in, a player "Music" at 440 Hz and
// a daemon that follows the system default. One stack for the program; the
// tests run in order and build on what the earlier ones left.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTest>

#include <memory>

#include "../../../state/tests/support.hpp"
#include "device_selector_view_model.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/settings/settings_view_model.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/testing/shots.hpp"
#include "settings_window_controller.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using kestrella_e2e::Json;
using kestrella_e2e::LineClient;
using kestrella_e2e::Stack;
using namespace std::chrono_literals;

// These uids are used unchanged everywhere: in the saved state, in the host's add and remove
// orders, in tone measurements and in the daemon's commands. A changed id has to change on all
// those sides together.
constexpr const char* kSelSpeakers = "BuiltInSpeakerDevice";
constexpr const char* kSelDac = "USB-DAC-0001";
constexpr const char* kSelHeadphones = "BT-HEADPHONES-01";

// Member order carries meaning here. The login item and the preferences take their paths from dir,
// and the state is built on the preferences, so each must be declared after what it uses.
// Destruction runs the other way, which takes the state down before the preferences and the
// temporary directory.
struct SelectorUi {
  QTemporaryDir dir;
  std::shared_ptr<CountingLoginItem> login =
      std::make_shared<CountingLoginItem>(dir.filePath(QStringLiteral("autostart/k.desktop")));
  PreferencesManager preferences{dir.filePath(QStringLiteral("Kestrella/Kestrella.conf")), login};
  KestrellaState state;
  // Collects the messages in the order they appeared, so a test can still find a banner that a
  // later one has replaced.
  QStringList banners;

  explicit SelectorUi(const Stack& stack) : state(preferences, options(stack)) {
    // The signal also comes when the notification is cleared; an empty one holds no message and is
    // not recorded.
    QObject::connect(&state, &KestrellaState::currentNotificationChanged, &state, [this] {
      if (const auto& n = state.currentNotification()) banners << n->message;
    });
  }
  // Static, because it runs in the constructor's initializer list to build the argument for the
  // state.
  static ConnectionOptions options(const Stack& stack) {
    ConnectionOptions options;
    options.socketPath = QString::fromStdString(stack.socket().string());
    options.watchPower = false;
    return options;
  }
  // The callback carries no result, so its arrival alone says nothing about success; the state
  // must also report that it is connected. False after 10 seconds without both.
  bool connect() {
    bool done = false;
    state.connection().connect([&done] { done = true; });
    return QTest::qWaitFor([&] { return done && state.isConnected(); }, 10000);
  }
};

// gtest makes a new fixture object for each test, so everything that has to last from one test to
// the next is static. The order of the tests is therefore part of the setup: each one leaves the
// output device, the strategy and the hidden devices as its successor expects them.
class SelectorE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack = new Stack();
    // Written before the daemon starts, so that it comes up with the speakers as its output, which
    // is what the first tests expect to see.
    stack->write_saved_state({{"output_device", kSelSpeakers}});
    ASSERT_TRUE(stack->start_host());
    ASSERT_TRUE(stack->start_daemon());
    // The music goes to the virtual device, not to a real one, so the daemon decides where it is
    // heard. An amplitude of 0.25 is 20*log10(0.25), about -12 dBFS, the level that the tests look
    // for at the output. The pid is kept for the gain command in the last test.
    music = stack
                ->start_player({.bundle_id = "org.example.music",
                                .app_name = "Music",
                                .frequency = 440,
                                .amplitude = 0.25,
                                .device = "io.kestrella.device",
                                .extra_args = {}})
                .pid();
    auto connected = LineClient::connect(stack->socket());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    // A second client beside the interface's own connection. The tests use it to ask the daemon
    // directly, so a check does not merely repeat what the interface believes.
    control = new LineClient(std::move(*connected));
    ui = std::make_unique<SelectorUi>(*stack);
    ASSERT_TRUE(ui->connect());
    auto& windows = SettingsWindowController::shared();
    windows.setPreferences(&ui->preferences);
    SettingsWindowController::install();
    // The device row, as the main panel shows it.
    row = std::make_unique<QQuickView>();
    row->engine()->addImportPath(QStringLiteral("qrc:/"));
    // Initial properties apply while the root object is created, so they must be set before
    // setSource. The row then has its state from the start, unlike the late row in the first test.
    row->setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&ui->state)}});
    row->setResizeMode(QQuickView::SizeRootObjectToView);
    row->resize(520, 240);
    row->setSource(QUrl::fromLocalFile(QStringLiteral(KESTRELLA_SELECTOR_HARNESS)));
    ASSERT_EQ(row->status(), QQuickView::Ready) << row->errors().value(0).toString().toStdString();
    row->show();
    // Mouse events and pictures need a window that is really on screen, so the tests start after
    // it is exposed.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(row.get()));
  }
  static void TearDownTestSuite() {
    // Taken down from the outside in: the settings window and the row hold pointers into the
    // interface's state and go first, then the state, then the control client, and last the daemon
    // and host they talked to. The short wait lets the events of the close run while the state
    // still exists.
    if (auto* window = SettingsWindowController::shared().window()) window->close();
    QTest::qWait(0);
    setSettingsWindows(nullptr);
    row.reset();
    // Requests still on their way fail now, so their tasks end before the
    // state goes.
    if (ui) {
      ui->state.connection().disconnect();
      (void)QTest::qWaitFor([] { return !ui->state.isConnected(); });
      for (int i = 0; i < 5; ++i) QCoreApplication::sendPostedEvents();
    }
    ui.reset();
    delete control;
    delete stack;
  }
  // A request that fails gives a null value, and its error text is dropped; callers compare a
  // field of the reply with the value they expect.
  static Json request(const Json& line) {
    const auto reply = control->request(line);
    return reply ? *reply : Json();
  }
  static std::string strategy() {
    return request({{"command", "getdeviceswitchingstrategy"}})["data"].value("strategy", "");
  }
  static Json known() { return request({{"command", "getknowndevices"}})["data"]["devices"]; }
  // Polls the 440 Hz level at one device until it is within 1 dB of the given one, or gives up
  // after 10 seconds. A missing measurement counts as not there yet. The two levels in use, -12
  // for the plain tone and -18 at half gain, lie 6 dB apart, so the tolerance cannot confuse them.
  static bool toneNear(const std::string& uid, double level) {
    return QTest::qWaitFor(
        [&] {
          const auto measured = stack->tone_dbfs(uid, 440);
          return measured && std::abs(*measured - level) <= 1.0;
        },
        10000);
  }
  static QObject* deviceRow() { return row->rootObject()->property("row").value<QObject*>(); }
  // Looked up afresh at each call instead of being kept, and null while the row has no selector.
  // Code that polls during a change has to allow for null, as shows() does.
  static DeviceSelectorViewModel* model() {
    auto* compact = deviceRow()->property("selector").value<QObject*>();
    return compact ? qobject_cast<DeviceSelectorViewModel*>(compact->property("viewModel").value<QObject*>()) : nullptr;
  }
  static QQuickItem* rowItem(const char* name) {
    return row->rootObject()->findChild<QQuickItem*>(QLatin1String(name));
  }
  // The entries are uids, not display names, so they compare with the constants at the top. Needs
  // a row whose selector exists, since the model is used without a check.
  static QStringList menuNames() {
    QStringList names;
    for (const auto& d : model()->availableDevicesModel()->rows()) names << d.uid;
    return names;
  }
  // Name and availability are tested in the same poll. A device that goes away keeps its name
  // while the flag changes, so the name alone would pass too early.
  static bool shows(const char* name, bool unavailable) {
    return QTest::qWaitFor(
        [&] {
          auto* m = model();
          return m && m->currentDeviceName() == QLatin1String(name) && m->isCurrentDeviceUnavailable() == unavailable;
        },
        10000);
  }
  // The pop-out shows only in its own picture (a volume change from
  // outside opens it for a moment).
  static void shoot(const char* name) {
    if (QLatin1String(name) != QLatin1String("selector-volume-popout")) {
      // Collapsing may take a moment to show, so the picture waits until the pop-out is gone. The
      // result of the wait is ignored: the picture is taken in either case.
      QMetaObject::invokeMethod(deviceRow()->property("volumeVM").value<QObject*>(), "collapse");
      (void)QTest::qWaitFor([] { return !rowItem("masterPopOut")->isVisible(); });
    }
    QTest::qWait(0);
    EXPECT_FALSE(kestrella_ui::testing::saveShot(*row, QLatin1String(name)).isEmpty()) << name;
  }
  // Passing false brings the device back into the menu. A failed assertion here leaves this helper
  // alone, and the calling test runs on with the failure recorded.
  static void hide(const char* uid, const char* name, bool hidden) {
    ASSERT_EQ(
        request({{"command", "updateknowndevice"}, {"device_uid", uid}, {"device_name", name}, {"excluded", hidden}})
            .value("status", ""),
        "ok");
  }

  // The two raw pointers are deleted by hand in TearDownTestSuite, and the two smart pointers are
  // reset there as well, so the Qt objects go while the application still runs and not during
  // static destruction.
  static inline Stack* stack = nullptr;
  static inline LineClient* control = nullptr;
  static inline std::unique_ptr<SelectorUi> ui;
  static inline std::unique_ptr<QQuickView> row;
  static inline pid_t music = 0;
};

// A panel built while already connected (started minimized, shown later)
// gives its row the state once the row is loaded: the menu is filled all
// the same, without waiting for a device push.
TEST_F(SelectorE2E, ARowGivenTheStateAfterTheConnectionNamesTheOutputAndListsTheDevices) {
  ASSERT_TRUE(QTest::qWaitFor([] { return ui->state.isConnected(); }));
  QQuickView late;
  late.engine()->addImportPath(QStringLiteral("qrc:/"));
  late.setResizeMode(QQuickView::SizeRootObjectToView);
  late.resize(520, 240);
  late.setSource(QUrl::fromLocalFile(QStringLiteral(KESTRELLA_SELECTOR_HARNESS)));
  ASSERT_EQ(late.status(), QQuickView::Ready);
  late.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&late));
  // Set after the row is loaded and on screen, which is the order this test is about; the other
  // views pass the state as an initial property.
  late.rootObject()->setProperty("appState", QVariant::fromValue<QObject*>(&ui->state));
  // Goes through the late view's own root, because model() would answer for the shared row.
  auto* compact = late.rootObject()->property("row").value<QObject*>()->property("selector").value<QObject*>();
  ASSERT_NE(compact, nullptr);
  auto* lateModel = qobject_cast<DeviceSelectorViewModel*>(compact->property("viewModel").value<QObject*>());
  ASSERT_NE(lateModel, nullptr);
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return lateModel->currentDeviceName() == QLatin1String("Built-in Speakers"); }, 5000))
      << lateModel->currentDeviceName().toStdString();
  EXPECT_GE(lateModel->availableDevicesModel()->rows().size(), 2);
}

TEST_F(SelectorE2E, ChoosingTheDacSwitchesToManualPlaysThereAndOffersTheSettings) {
  ASSERT_TRUE(shows("Built-in Speakers", false)) << (model() ? model()->currentDeviceName().toStdString() : "");
  // Leaving this strategy is what raises the banner below; the next test starts under manual and
  // expects none.
  ASSERT_EQ(strategy(), "follow_system");
  shoot("selector-closed");
  auto* menu = deviceRow()->findChild<QObject*>(QStringLiteral("deviceMenu"));
  ASSERT_NE(menu, nullptr);
  auto* button = rowItem("deviceMenuButton");
  // Mouse events take window coordinates, so the middle of the button is mapped from the item to
  // the scene first.
  QTest::mouseClick(row.get(), Qt::LeftButton, {},
                    button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }));
  shoot("selector-menu");
  // The menu was opened for its picture. The choice itself goes through the model, so it does not
  // depend on where the entries lie.
  QMetaObject::invokeMethod(menu, "close");

  model()->selectDevice(QString::fromLatin1(kSelDac));
  // Looks in the collected list, which keeps the message even if the notification changes. The
  // checks of the action below need the banner to be current still.
  ASSERT_TRUE(QTest::qWaitFor([] { return ui->banners.contains(QStringLiteral("Switched to Manual mode")); }, 10000));
  EXPECT_EQ(strategy(), "manual");
  EXPECT_TRUE(toneNear(kSelDac, -12.0)) << stack->tone_dbfs(kSelDac, 440).value_or(-999);
  EXPECT_EQ(model()->currentDeviceName(), QStringLiteral("USB Audio DAC"));
  const auto& banner = ui->state.currentNotification();
  ASSERT_TRUE(banner && banner->action);
  EXPECT_EQ(banner->type, AppNotification::NotificationType::info);
  EXPECT_EQ(banner->action->label, QStringLiteral("Settings..."));
  // Runs what the banner's button would run; the settings window must then open on the tab with
  // index 3.
  banner->action->handler();
  auto& windows = SettingsWindowController::shared();
  ASSERT_NE(windows.window(), nullptr);
  EXPECT_EQ(windows.selectedTab(), 3);
  // Waits until the controller has let go of the window, so the following tests begin without one.
  windows.window()->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return windows.window() == nullptr; }));
}

TEST_F(SelectorE2E, UnderManualOnlyTheDeviceGoesOutAndNoBannerShows) {
  ASSERT_EQ(strategy(), "manual");
  // The switch to manual in the test before left a push and a banner behind. Both lists are
  // emptied before the choice, or the checks for their absence would find the old entries.
  control->pushes().clear();
  ui->banners.clear();
  ui->state.setCurrentNotification(std::nullopt);
  model()->selectDevice(QString::fromLatin1(kSelSpeakers));
  ASSERT_TRUE(shows("Built-in Speakers", false));
  EXPECT_TRUE(toneNear(kSelSpeakers, -12.0));
  // An absence can be checked only for a limited time. By now the name and the tone have confirmed
  // the switch, so a strategy push belonging to it has had its chance to arrive, and 300 ms more
  // are allowed.
  EXPECT_FALSE(control->wait_push("device_switching_strategy_changed", 300ms).has_value());
  EXPECT_TRUE(ui->banners.isEmpty()) << ui->banners.join(", ").toStdString();
  EXPECT_EQ(strategy(), "manual");
}

// Fault: under the manual strategy, hiding the device that plays left the
// sound there but the control named the first other device, its menu
// checked it and its accessible value said it, also in a row made afresh
// (the interface started again). The playing device stays named; hiding
// only takes it out of the menu.
TEST_F(SelectorE2E, HiddenDevicesLeaveTheMenuAndAHiddenPlayingOneIsStillNamed) {
  ASSERT_EQ(strategy(), "manual");
  ASSERT_TRUE(shows("Built-in Speakers", false));
  hide(kSelHeadphones, "Bluetooth Headphones", true);
  // The change was sent by the control client, so the model is told to load the list again.
  model()->loadDevices();
  ASSERT_TRUE(QTest::qWaitFor([] { return !menuNames().contains(QLatin1String(kSelHeadphones)); }, 10000));
  // Three devices less the headphones leaves the speakers and the DAC.
  EXPECT_EQ(menuNames().size(), 2);
  hide(kSelSpeakers, "Built-in Speakers", true);
  model()->loadDevices();
  ASSERT_TRUE(QTest::qWaitFor([] { return menuNames() == QStringList{QLatin1String(kSelDac)}; }, 10000));
  // The menu may already be right while a load is still running, and that load could yet change
  // the current name. The checks below wait for it to end.
  ASSERT_TRUE(QTest::qWaitFor([] { return !model()->loadPending(); }, 10000));
  // The daemon still plays on the speakers, and the control says so.
  EXPECT_EQ(request({{"command", "getoutputdevice"}})["data"].value("device_uid", ""), kSelSpeakers);
  EXPECT_TRUE(toneNear(kSelSpeakers, -12.0)) << stack->tone_dbfs(kSelSpeakers, 440).value_or(-999);
  EXPECT_EQ(model()->currentDeviceName(), QStringLiteral("Built-in Speakers"));
  EXPECT_EQ(model()->currentDeviceUidText(), QLatin1String(kSelSpeakers));
  EXPECT_EQ(rowItem("currentName")->property("text").toString(), QStringLiteral("Built-in Speakers"));
  auto* accessible = deviceRow()->findChild<QObject*>(QStringLiteral("deviceMenuAccessible"));
  ASSERT_NE(accessible, nullptr);
  EXPECT_EQ(accessible->property("value").toString(), QStringLiteral("Built-in Speakers"));
  auto* menu = deviceRow()->findChild<QObject*>(QStringLiteral("deviceMenu"));
  ASSERT_NE(menu, nullptr);
  QObject* dacItem = nullptr;
  // The menu's entries may be created later than its list is filled, so the entry is polled for.
  ASSERT_TRUE(QTest::qWaitFor([&] {
    dacItem = menu->findChild<QObject*>(QStringLiteral("device-") + QLatin1String(kSelDac));
    return dacItem != nullptr;
  }));
  // The DAC is now the sole entry, yet it must not be marked as current, because the sound is
  // still on the speakers.
  EXPECT_FALSE(dacItem->property("current").toBool());
  shoot("selector-hidden-current");

  // A row made afresh, as after the interface starts again, names it too.
  QQuickView fresh;
  fresh.engine()->addImportPath(QStringLiteral("qrc:/"));
  fresh.setResizeMode(QQuickView::SizeRootObjectToView);
  fresh.resize(520, 240);
  fresh.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&ui->state)}});
  fresh.setSource(QUrl::fromLocalFile(QStringLiteral(KESTRELLA_SELECTOR_HARNESS)));
  ASSERT_EQ(fresh.status(), QQuickView::Ready);
  fresh.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
  auto* compact = fresh.rootObject()->property("row").value<QObject*>()->property("selector").value<QObject*>();
  ASSERT_NE(compact, nullptr);
  auto* freshModel = qobject_cast<DeviceSelectorViewModel*>(compact->property("viewModel").value<QObject*>());
  ASSERT_NE(freshModel, nullptr);
  // One entry means the hidden devices are already left out; the ended load means the name is
  // final and not a passing value.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return freshModel->availableDevicesModel()->count() == 1 && !freshModel->loadPending(); }, 10000));
  EXPECT_EQ(freshModel->currentDeviceName(), QStringLiteral("Built-in Speakers"));
  EXPECT_EQ(freshModel->currentDeviceUidText(), QLatin1String(kSelSpeakers));

  // Everything hidden: "No devices", still a way to the settings.
  hide(kSelDac, "USB Audio DAC", true);
  model()->loadDevices();
  // The button may not exist before the list is empty, so each poll checks for null before asking
  // whether it is visible.
  ASSERT_TRUE(
      QTest::qWaitFor([] { return rowItem("noDevicesButton") && rowItem("noDevicesButton")->isVisible(); }, 10000));
  shoot("selector-no-devices");
  // Brings all three back, since the next tests choose the speakers and the DAC from the menu
  // again.
  for (const auto& [uid, name] : {std::pair{kSelSpeakers, "Built-in Speakers"}, std::pair{kSelDac, "USB Audio DAC"},
                                  std::pair{kSelHeadphones, "Bluetooth Headphones"}}) {
    hide(uid, name, false);
  }
  model()->loadDevices();
  ASSERT_TRUE(shows("Built-in Speakers", false));
  // Waiting for the virtual device: the spinner, whatever is listed.
  ui->state.setIsWaitingForDevice(true);
  ASSERT_TRUE(QTest::qWaitFor([] { return rowItem("waitingRow")->isVisible(); }));
  shoot("selector-loading-driver");
  ui->state.setIsWaitingForDevice(false);
  ASSERT_TRUE(QTest::qWaitFor([] { return rowItem("deviceMenuButton") && rowItem("deviceMenuButton")->isVisible(); }));
}

TEST_F(SelectorE2E, TheDacThatWentAwayUnderManualIsShownAsUnavailableUntilItReturns) {
  model()->selectDevice(QString::fromLatin1(kSelDac));
  ASSERT_TRUE(shows("USB Audio DAC", false));
  ASSERT_TRUE(toneNear(kSelDac, -12.0));
  // Drops snapshots received while the DAC was still there; an old periodic one would satisfy the
  // wait below with the wrong contents.
  control->pushes().clear();
  ASSERT_FALSE(stack->hostctl({"remove", kSelDac}).is_null());
  // The daemon keeps it as its output and plays nowhere; the menu does not
  // pretend that the speakers play.
  ASSERT_TRUE(QTest::qWaitFor([] { return !menuNames().contains(QLatin1String(kSelDac)); }, 10000));
  ASSERT_TRUE(shows("USB Audio DAC", true))
      << model()->currentDeviceName().toStdString() << " " << ui->state.unavailableDeviceUidText().toStdString();
  EXPECT_TRUE(rowItem("manageHint")->isVisible());
  EXPECT_EQ(rowItem("currentIcon")->property("name").toString(), QStringLiteral("exclamationmark.triangle.fill"));
  shoot("selector-unavailable");
  // The daemon's routine snapshot (every 30 s) says so too, and the
  // selector keeps the warning.
  const auto counter = ui->state.deviceChangeCounter();
  std::optional<Json> periodic;
  // Takes short 10 ms waits inside qWaitFor, so the interface's events keep running in between;
  // one long wait on the control client would hold up the row as well. With a snapshot every 30 s,
  // a limit of 35 s leaves room for a full period.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        periodic = control->wait_push("device_state_snapshot", 10ms,
                                      [](const Json& j) { return j.value("reason", "") == "periodic"; });
        return periodic.has_value();
      },
      35000));
  EXPECT_EQ(periodic->value("output_device_uid", ""), kSelDac) << periodic->dump();
  EXPECT_TRUE(periodic->value("output_device_unavailable", false)) << periodic->dump();
  // The counter was read before the snapshot arrived, so a change is noticed even if the interface
  // handled the snapshot first. Without this wait, the checks below could pass on what the removal
  // had already shown.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return ui->state.deviceChangeCounter() != counter && !model()->loadPending(); }, 5000));
  EXPECT_EQ(model()->currentDeviceName(), QStringLiteral("USB Audio DAC"));
  EXPECT_TRUE(model()->isCurrentDeviceUnavailable()) << ui->state.unavailableDeviceUidText().toStdString();
  EXPECT_EQ(request({{"command", "getoutputdevice"}})["data"].value("device_uid", ""), kSelDac);
  ASSERT_FALSE(stack->hostctl({"add", kSelDac}).is_null());
  ASSERT_TRUE(shows("USB Audio DAC", false));
  EXPECT_FALSE(rowItem("manageHint")->isVisible());
  // The daemon went back to it.
  EXPECT_TRUE(toneNear(kSelDac, -12.0));
}

TEST_F(SelectorE2E, TheEndOfAMasterDragIsSentEvenWhenTheThrottleDroppedIt) {
  // The DAC's return may still move the output after this choice on a
  // busy machine: choose again until the speakers play.
  bool speakers = false;
  // shows() comes first, so the tone is measured just when the name is right. Each attempt can
  // take up to 20 seconds, 10 for each wait.
  for (int attempt = 0; attempt < 3 && !speakers; ++attempt) {
    model()->selectDevice(QString::fromLatin1(kSelSpeakers));
    speakers = shows("Built-in Speakers", false) && toneNear(kSelSpeakers, -12.0);
  }
  ASSERT_TRUE(speakers) << stack->hostctl({"list"}).dump();
  auto* vm = deviceRow()->property("volumeVM").value<QObject*>();
  ASSERT_NE(vm, nullptr);
  QMetaObject::invokeMethod(vm, "expand");
  auto* slider = rowItem("masterSlider");
  // Full opacity marks the end of the fade-in, after which the slider can take the mouse.
  ASSERT_TRUE(QTest::qWaitFor([&] { return rowItem("masterPopOut")->opacity() == 1.0; }));
  const double thumb = slider->property("thumbDiameter").toDouble();
  // Turns a volume into the point where the middle of the thumb stands for it. The thumb's middle
  // travels from half a thumb to the width less half a thumb: with a width of 120 and a thumb of
  // 20, 0.37 gives 10 + 0.37 * 100 = 47.
  const auto at = [&](double value) {
    return slider->mapToScene(QPointF(thumb / 2 + value * (slider->width() - thumb), slider->height() / 2)).toPoint();
  };
  // Faster than the 0.1 s throttle: the moves after the first are dropped.
  QTest::mousePress(row.get(), Qt::LeftButton, {}, at(0.8));
  for (double v : {0.7, 0.6, 0.5, 0.45, 0.37}) QTest::mouseMove(row.get(), at(v));
  // Released exactly where the last move ended, so the end of the drag brings no new position of
  // its own. If the release did not send the value, the device would stay near 0.8 and the check
  // for 0.37 would fail.
  QTest::mouseRelease(row.get(), Qt::LeftButton, {}, at(0.37));
  shoot("selector-volume-popout");
  // Read from the host's own device list, so it shows what reached the device and not what the
  // slider displays. The -1 for a missing device or volume lies outside the range of volumes and
  // cannot match.
  const auto speakersVolume = [] {
    for (const auto& d : stack->hostctl({"list"}).value("devices", Json::array())) {
      if (d.value("uid", std::string()) == kSelSpeakers && d.contains("master_volume") &&
          d["master_volume"].is_number()) {
        return d["master_volume"].get<double>();
      }
    }
    return -1.0;
  };
  // The pointer lands on whole pixels, so the volume can miss 0.37 by up to half a pixel of the
  // thumb's travel; the tolerance of 0.006 covers that from about 84 pixels of travel upwards.
  EXPECT_TRUE(QTest::qWaitFor([&] { return std::abs(speakersVolume() - 0.37) < 0.006; }, 10000))
      << speakersVolume() << " " << stack->hostctl({"list"}).dump();
  QMetaObject::invokeMethod(vm, "collapse");
  // Puts the full volume back for the test that follows.
  ASSERT_EQ(request({{"command", "setmastervolume"}, {"volume", 1.0}}).value("status", ""), "ok");
}

TEST_F(SelectorE2E, AdvancedTabResetsVolumesForgetsDevicesAndResetsDeviceSettings) {
  ASSERT_EQ(request({{"command", "set"}, {"pid", music}, {"gain", 0.5}}).value("status", ""), "ok");
  // Half gain takes about 6 dB from -12, giving -18. Confirming it here makes the later return to
  // -12 the work of the reset.
  ASSERT_TRUE(toneNear(kSelSpeakers, -18.0)) << stack->tone_dbfs(kSelSpeakers, 440).value_or(-999);

  // Declared before the view, so it is destroyed after it; the view's QML holds a pointer to it.
  SettingsViewModel settings(ui->state);
  QQuickView tab;
  tab.engine()->addImportPath(QStringLiteral("qrc:/"));
  tab.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&ui->state)},
                            {QStringLiteral("settingsVM"), QVariant::fromValue<QObject*>(&settings)}});
  tab.setResizeMode(QQuickView::SizeRootObjectToView);
  tab.resize(500, 400);
  tab.setSource(QUrl(QStringLiteral("qrc:/Kestrella/Settings/AdvancedTabView.qml")));
  ASSERT_EQ(tab.status(), QQuickView::Ready) << tab.errors().value(0).toString().toStdString();
  tab.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tab));
  auto* actions = tab.rootObject()->property("actions").value<QObject*>();
  const auto click = [&](QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(&tab, Qt::LeftButton, {},
                      item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
  };
  // Walks one action through as a user would: the row's button, the alert, its destructive button,
  // then the wait for the busy flag to drop. The flag tells that the action ended, not how, so the
  // error text is checked too. The three actions differ just in the names passed in.
  const auto confirm = [&](const char* rowName, const char* alertName, const char* busy) {
    click(tab.rootObject()
              ->findChild<QQuickItem*>(QLatin1String(rowName))
              ->findChild<QQuickItem*>(QStringLiteral("button")));
    auto* alert = tab.rootObject()->findChild<QObject*>(QLatin1String(alertName));
    ASSERT_TRUE(QTest::qWaitFor([&] { return alert->property("opened").toBool(); }));
    click(alert->property("footer").value<QQuickItem*>()->findChild<QQuickItem*>(QStringLiteral("destructiveButton")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !actions->property(busy).toBool(); }, 10000));
    EXPECT_EQ(settings.errorMessageText(), QString()) << alertName;
  };

  confirm("resetVolumesRow", "resetVolumesAlert", "isResettingVolumes");
  EXPECT_TRUE(toneNear(kSelSpeakers, -12.0)) << stack->tone_dbfs(kSelSpeakers, 440).value_or(-999);

  confirm("clearKnownDevicesRow", "clearKnownDevicesAlert", "isClearingKnownDevices");
  EXPECT_TRUE(known().empty()) << known().dump();

  // Sets a strategy other than the default first, so that follow_system afterwards shows the reset
  // took effect.
  ASSERT_EQ(request({{"command", "setdeviceswitchingstrategy"}, {"strategy", "auto"}}).value("status", ""), "ok");
  confirm("resetDeviceSettingsRow", "resetDeviceSettingsAlert", "isResettingDeviceSettings");
  EXPECT_EQ(strategy(), "follow_system");
  // A cleared priority may be absent or null; either form counts as reset.
  for (const auto& d : known()) EXPECT_TRUE(!d.contains("priority") || d["priority"].is_null()) << d.dump();
}

}  // namespace
