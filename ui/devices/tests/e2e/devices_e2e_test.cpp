// The Devices page's models and views against the real daemon: the host's
// built-in devices, the plug-in, a player "Music" at 440 Hz, and a state
// connected through its own connection manager. One stack for the program;
// the tests run in order and build on what the earlier ones left.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <cmath>
#include <memory>
#include <set>

#include "../../../state/tests/support.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/devices/device_management_view_model.hpp"
#include "kestrella_ui/settings/settings_view_model.hpp"
#include "kestrella_ui/state/audio_device_icon_provider.hpp"
#include "kestrella_ui/state/connection_manager.hpp"
#include "kestrella_ui/testing/shots.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using kestrella_e2e::Json;
using kestrella_e2e::LineClient;
using kestrella_e2e::Stack;
using namespace std::chrono_literals;

constexpr const char* kSpeakers = "BuiltInSpeakerDevice";
constexpr const char* kDac = "USB-DAC-0001";
constexpr const char* kHeadphones = "BT-HEADPHONES-01";
constexpr const char* kPlugin = "io.kestrella.device";

struct Banner {
  QString message;
  AppNotification::NotificationType type;
};

struct Ui {
  QTemporaryDir dir;
  std::shared_ptr<CountingLoginItem> login =
      std::make_shared<CountingLoginItem>(dir.filePath(QStringLiteral("autostart/k.desktop")));
  PreferencesManager preferences{dir.filePath(QStringLiteral("Kestrella/Kestrella.conf")), login};
  KestrellaState state;
  SettingsViewModel settings{state};
  DeviceManagementViewModel devices{state};
  // Every banner shown, in order: a later one may replace it at once.
  std::vector<Banner> banners;

  explicit Ui(const Stack& stack) : state(preferences, options(stack)) {
    QObject::connect(&state, &KestrellaState::currentNotificationChanged, &state, [this] {
      if (const auto& n = state.currentNotification()) banners.push_back({n->message, n->type});
    });
  }
  static ConnectionOptions options(const Stack& stack) {
    ConnectionOptions options;
    options.socketPath = QString::fromStdString(stack.socket().string());
    options.watchPower = false;
    return options;
  }
  bool connect() {
    bool done = false;
    state.connection().connect([&done] { done = true; });
    return QTest::qWaitFor([&] { return done && state.isConnected(); }, 10000);
  }
  bool load() {
    devices.loadDevices();
    return QTest::qWaitFor([&] { return !devices.isLoading(); }, 5000);
  }
  bool loadSettings() {
    settings.startLoad();
    return QTest::qWaitFor([&] { return !settings.isLoadingAudioPrefs(); }, 5000);
  }
  int rowOf(const char* uid) const {
    const auto& rows = devices.devices();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].id == QLatin1String(uid)) return static_cast<int>(i);
    }
    return -1;
  }
  const ManagedDevice* row(const char* uid) const {
    const int i = rowOf(uid);
    return i < 0 ? nullptr : &devices.devices()[static_cast<std::size_t>(i)];
  }
  QString lastUsedText(const char* uid) const {
    return devices.data(devices.index(rowOf(uid)), DeviceManagementViewModel::LastUsedTextRole).toString();
  }
  bool sawBanner(const QString& message, AppNotification::NotificationType type) const {
    return std::any_of(banners.begin(), banners.end(),
                       [&](const Banner& b) { return b.message == message && b.type == type; });
  }
  // Reloads until the row satisfies `check` (the list follows the host's
  // change a moment after the push that announced it).
  template <class F>
  bool waitRow(const char* uid, F check, int ms = 10000) {
    return QTest::qWaitFor(
        [&] {
          load();
          const auto* r = row(uid);
          return r && check(*r);
        },
        ms);
  }
};

// The Devices page on a state and its two models.
std::unique_ptr<QQuickView> makeView(Ui& ui) {
  auto view = std::make_unique<QQuickView>();
  // The static modules' qmldir files live under qrc:/Kestrella/<Name>.
  view->engine()->addImportPath(QStringLiteral("qrc:/"));
  view->setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&ui.state)},
                              {QStringLiteral("settingsVM"), QVariant::fromValue<QObject*>(&ui.settings)},
                              {QStringLiteral("devicesVM"), QVariant::fromValue<QObject*>(&ui.devices)}});
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(520, 700);
  view->setSource(QUrl(QStringLiteral("qrc:/Kestrella/Devices/DevicesTabView.qml")));
  EXPECT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
  view->show();
  return view;
}

// The named item of the page, by objectName.
QQuickItem* item(QQuickView& view, const char* name) {
  return view.rootObject() ? view.rootObject()->findChild<QQuickItem*>(QLatin1String(name)) : nullptr;
}

class DevicesE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    stack = new Stack();
    stack->write_saved_state({{"output_device", kSpeakers}});
    ASSERT_TRUE(stack->start_host());
    ASSERT_TRUE(stack->start_daemon());
    stack->start_player({.bundle_id = "org.example.music",
                         .app_name = "Music",
                         .frequency = 440,
                         .amplitude = 0.25,
                         .device = kPlugin,
                         .extra_args = {}});
    auto connected = LineClient::connect(stack->socket());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    control = new LineClient(std::move(*connected));
    ui = std::make_unique<Ui>(*stack);
    ASSERT_TRUE(ui->connect());
  }
  static void TearDownTestSuite() {
    view.reset();
    ui.reset();
    delete control;
    delete stack;
  }
  static Json request(const Json& line) {
    const auto reply = control->request(line);
    return reply ? *reply : Json();
  }
  static Json known() { return request({{"command", "getknowndevices"}})["data"]["devices"]; }
  static Json knownEntry(const char* uid) {
    for (const auto& d : known()) {
      if (d.value("device_uid", "") == uid) return d;
    }
    return nullptr;
  }
  // The next push of `type` on the control connection, while the event loop
  // runs (the interface's own requests go out meanwhile).
  static std::optional<Json> waitPush(const std::string& type) {
    std::optional<Json> got;
    (void)QTest::qWaitFor(
        [&] {
          got = control->wait_push(type, 10ms);
          return got.has_value();
        },
        5000);
    return got;
  }
  static std::string outputDeviceOf(LineClient& client) {
    return client.request({{"command", "getoutputdevice"}}).value_or(Json())["data"].value("device_uid", "");
  }
  static std::string outputDevice() {
    return request({{"command", "getoutputdevice"}})["data"].value("device_uid", "");
  }
  static bool toneOn(const std::string& uid) {
    return QTest::qWaitFor(
        [&] {
          const auto level = stack->tone_dbfs(uid, 440);
          return level && *level > -13.0;
        },
        10000);
  }
  // Grabs the page once `ready` holds (both models settled unless told).
  template <class F>
  static void shoot(const QString& name, F ready) {
    ASSERT_TRUE(view);
    ASSERT_TRUE(QTest::qWaitFor(ready, 10000)) << name.toStdString();
    EXPECT_FALSE(kestrella_ui::testing::saveShot(*view, name).isEmpty());
  }
  static bool settled() { return !ui->devices.isLoading() && !ui->settings.isLoadingAudioPrefs(); }

  static inline Stack* stack = nullptr;
  static inline LineClient* control = nullptr;
  static inline std::unique_ptr<Ui> ui;
  static inline std::unique_ptr<QQuickView> view;
};

TEST_F(DevicesE2E, LoadShowsTheThreeDevicesWithTheirIcons) {
  // The page asks for both models' values as it opens: the spinner first.
  view = makeView(*ui);
  ASSERT_TRUE(ui->devices.isLoading());
  shoot(QStringLiteral("devices-loading"), [] { return item(*view, "loadingRow")->isVisible(); });
  ASSERT_TRUE(QTest::qWaitFor(settled, 5000));
  ASSERT_EQ(ui->devices.count(), 3) << ui->devices.errorMessageText().toStdString();
  for (const char* uid : {kSpeakers, kDac, kHeadphones}) {
    ASSERT_NE(ui->row(uid), nullptr) << uid;
    EXPECT_TRUE(ui->row(uid)->isCurrentlyAvailable) << uid;
  }
  // Present only (the daemon knows it from no earlier use): Bluetooth by its transport.
  EXPECT_TRUE(ui->row(kHeadphones)->isBluetooth);
  auto& icons = AudioDeviceIconProvider::shared();
  EXPECT_EQ(icons.iconName(QString::fromLatin1(kSpeakers), ui->row(kSpeakers)->name), QStringLiteral("laptopcomputer"));
  EXPECT_EQ(icons.iconName(QString::fromLatin1(kDac), ui->row(kDac)->name), QStringLiteral("cable.connector"));
  EXPECT_EQ(icons.iconName(QString::fromLatin1(kHeadphones), ui->row(kHeadphones)->name), QStringLiteral("headphones"));
}

TEST_F(DevicesE2E, ATabShownAgainReloadsWhatChangedWhileAnotherTabWasShown) {
  ASSERT_TRUE(QTest::qWaitFor(settled, 5000));
  ASSERT_TRUE(ui->row(kDac) && ui->row(kDac)->isCurrentlyAvailable);
  const auto dacListed = [] {
    const auto* dac = ui->row(kDac);
    return dac != nullptr && dac->isCurrentlyAvailable;
  };
  // Another tab in front: the page is hidden while the DAC (not playing)
  // is unplugged.
  view->rootObject()->setVisible(false);
  const auto counter = ui->state.deviceChangeCounter();
  control->pushes().clear();
  ASSERT_FALSE(stack->hostctl({"remove", kDac}).is_null());
  ASSERT_TRUE(waitPush("device_list_changed").has_value());
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui->state.deviceChangeCounter() != counter; }, 5000));
  EXPECT_FALSE(ui->devices.isLoading());
  // Back in front: the page asks afresh without being told.
  view->rootObject()->setVisible(true);
  EXPECT_TRUE(QTest::qWaitFor([&] { return settled() && !dacListed(); }, 10000));
  ASSERT_FALSE(stack->hostctl({"add", kDac}).is_null());
  // Shown, it follows the change on its own.
  EXPECT_TRUE(QTest::qWaitFor([&] { return settled() && dacListed(); }, 10000));
  EXPECT_EQ(outputDevice(), kSpeakers);
}

TEST_F(DevicesE2E, SelectingTheDacMovesTheToneThere) {
  ASSERT_TRUE(ui->load());
  const auto* dac = ui->row(kDac);
  ASSERT_NE(dac, nullptr);
  ui->devices.selectDevice(*dac);
  ASSERT_TRUE(toneOn(kDac)) << stack->daemon_log();
  const auto level = stack->tone_dbfs(kDac, 440);
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, -12.0, 1.0);
  EXPECT_LT(stack->tone_dbfs(kSpeakers, 440).value_or(-200), -60.0);
  EXPECT_EQ(request({{"command", "getdeviceswitchingstrategy"}})["data"].value("strategy", ""), "follow_system");
  // A reload that a push started before the switch may answer first; the
  // switch's own pushes bring the next one.
  EXPECT_TRUE(
      QTest::qWaitFor([] { return settled() && ui->devices.selectedDeviceUid() == QString::fromLatin1(kDac); }, 5000))
      << ui->devices.selectedDeviceUid().value_or(QString()).toStdString();
}

TEST_F(DevicesE2E, UnpluggingThePlayingDacWarnsAndTheSpeakersTakeTheTone) {
  ui->banners.clear();
  ASSERT_FALSE(stack->hostctl({"remove", kDac}).is_null());
  ASSERT_TRUE(QTest::qWaitFor(
      [] {
        return ui->sawBanner(QStringLiteral("USB Audio DAC disconnected"), AppNotification::NotificationType::warning);
      },
      10000))
      << stack->daemon_log();
  EXPECT_TRUE(toneOn(kSpeakers)) << stack->daemon_log();
  ASSERT_TRUE(ui->waitRow(kDac, [](const ManagedDevice& r) { return !r.isCurrentlyAvailable; }));
  EXPECT_EQ(ui->lastUsedText(kDac), QStringLiteral("Just now"));

  ASSERT_FALSE(stack->hostctl({"add", kDac}).is_null());
  EXPECT_TRUE(ui->waitRow(kDac, [](const ManagedDevice& r) { return r.isCurrentlyAvailable; }));
}

TEST_F(DevicesE2E, PriorityBasedRanksTheDevicesAndADragMovesTheToneToTheNewTop) {
  for (const auto& d : known()) ASSERT_FALSE(d.contains("priority") && !d["priority"].is_null()) << d.dump();
  const std::string playing = outputDevice();
  ASSERT_EQ(playing, kSpeakers);
  ui->settings.chooseDeviceSwitchingStrategy(QStringLiteral("auto"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return request({{"command", "getdeviceswitchingstrategy"}})["data"].value("strategy", "") == "auto";
      },
      10000));
  // Ranked 0, 1, 2, the output device first.
  std::set<int> priorities;
  for (const auto& d : known()) priorities.insert(d.value("priority", -1));
  EXPECT_EQ(priorities, (std::set<int>{0, 1, 2})) << known().dump();
  EXPECT_EQ(knownEntry(kSpeakers).value("priority", -1), 0);

  ASSERT_TRUE(ui->waitRow(kSpeakers, [](const ManagedDevice& r) { return r.priority == 0u; }));
  ASSERT_EQ(ui->devices.count(), 3);
  std::vector<std::string> order;
  for (const auto& r : ui->devices.devices()) order.push_back(r.id.toStdString());
  // The headphones, never used, rank last; the drag takes them to the top.
  ASSERT_EQ(order[2], kHeadphones);
  std::rotate(order.begin(), order.begin() + 2, order.end());

  control->pushes().clear();
  ui->devices.moveDevices(QList<int>{2}, 0);
  // At once on screen, before any reply.
  EXPECT_EQ(ui->devices.devices().front().id, QString::fromLatin1(kHeadphones));
  // One request per row, in the new order; the daemon announces each.
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto pushed = waitPush("known_device_changed");
    ASSERT_TRUE(pushed.has_value()) << i;
    EXPECT_EQ(pushed->value("device_uid", ""), order[i]) << i;
    EXPECT_EQ((*pushed)["device"].value("priority", -1), static_cast<int>(i)) << pushed->dump();
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(knownEntry(order[i].c_str()).value("priority", -1), static_cast<int>(i)) << order[i];
  }
  // The daemon now plays on the headphones, which it learnt are Bluetooth.
  EXPECT_TRUE(toneOn(kHeadphones)) << stack->daemon_log();
  EXPECT_TRUE(knownEntry(kHeadphones).value("is_bluetooth", false)) << knownEntry(kHeadphones).dump();
}

TEST_F(DevicesE2E, BluetoothHeadphonesAreWaitedForAndReconnectWithinTheGrace) {
  // Five seconds, stepped up as the user would.
  ASSERT_TRUE(ui->loadSettings());
  while (ui->settings.bluetoothGracePeriod() < 5) ui->settings.stepBluetoothGracePeriod(1);
  ASSERT_TRUE(QTest::qWaitFor(
      [] {
        return request({{"command", "getbluetoothgraceperiod"}})["data"].value("seconds", 0) == 5;
      },
      5000));
  ASSERT_TRUE(toneOn(kHeadphones)) << stack->daemon_log();
  ui->banners.clear();
  ASSERT_FALSE(stack->hostctl({"remove", kHeadphones}).is_null());
  ASSERT_TRUE(QTest::qWaitFor(
      [] {
        return ui->sawBanner(QStringLiteral("Waiting for Bluetooth Headphones to reconnect..."),
                             AppNotification::NotificationType::info);
      },
      5000))
      << stack->daemon_log();
  EXPECT_TRUE(QTest::qWaitFor([] { return ui->state.unavailableDeviceUid() == QLatin1String(kHeadphones); }, 5000));
  ASSERT_FALSE(stack->hostctl({"add", kHeadphones}).is_null());
  ASSERT_TRUE(QTest::qWaitFor(
      [] {
        return ui->sawBanner(QStringLiteral("Bluetooth Headphones reconnected"),
                             AppNotification::NotificationType::info);
      },
      4000))
      << stack->daemon_log();
  EXPECT_TRUE(QTest::qWaitFor([] { return !ui->state.unavailableDeviceUid().has_value(); }, 5000));
  EXPECT_TRUE(toneOn(kHeadphones)) << stack->daemon_log();
}

TEST_F(DevicesE2E, AnExclusionReachesTheDaemonAndShowsInThePriorityList) {
  ASSERT_TRUE(ui->load());
  const auto* dac = ui->row(kDac);
  ASSERT_NE(dac, nullptr);
  ASSERT_FALSE(dac->excluded);
  ui->devices.toggleExcluded(*dac);
  ASSERT_TRUE(QTest::qWaitFor([] { return knownEntry(kDac).value("excluded", false); }, 5000)) << known().dump();
  ASSERT_TRUE(ui->waitRow(kDac, [](const ManagedDevice& r) { return r.excluded; }));
  shoot(QStringLiteral("devices-priority"),
        [] { return settled() && item(*view, "priorityList")->isVisible() && ui->row(kDac)->excluded; });
}

TEST_F(DevicesE2E, ManualListWithAHiddenAndAnUnpluggedDevice) {
  ui->settings.chooseDeviceSwitchingStrategy(QStringLiteral("manual"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return request({{"command", "getdeviceswitchingstrategy"}})["data"].value("strategy", "") == "manual";
      },
      10000));
  // The DAC stays excluded (hidden in this mode); the headphones go away.
  ASSERT_FALSE(stack->hostctl({"remove", kHeadphones}).is_null());
  ASSERT_TRUE(ui->waitRow(kHeadphones, [](const ManagedDevice& r) { return !r.isCurrentlyAvailable; }));
  shoot(QStringLiteral("devices-manual"), [] {
    const auto* phones = ui->row(kHeadphones);
    return settled() && item(*view, "manualList")->isVisible() && phones && !phones->isCurrentlyAvailable &&
           ui->row(kDac)->excluded;
  });
  ASSERT_FALSE(stack->hostctl({"add", kHeadphones}).is_null());
  EXPECT_TRUE(ui->waitRow(kHeadphones, [](const ManagedDevice& r) { return r.isCurrentlyAvailable; }));
}

TEST_F(DevicesE2E, NinetySixKilohertzFromFollowingTheOutputDevice) {
  // "Follow output device" first, chosen in the menu.
  ASSERT_TRUE(ui->loadSettings());
  if (!ui->settings.nativeSampleRate()) ui->settings.chooseSampleRate(0);
  ASSERT_TRUE(QTest::qWaitFor(
      [] {
        return request({{"command", "getnativesamplerate"}})["data"].value("enabled", false);
      },
      5000));
  ASSERT_TRUE(QTest::qWaitFor([] { return ui->settings.nativeSampleRate(); }, 5000));
  const std::string playing = outputDevice();
  ASSERT_TRUE(toneOn(playing)) << playing;
  control->pushes().clear();
  ui->settings.chooseSampleRate(96000);
  // The daemon stops following the device, then takes the rate.
  ASSERT_TRUE(waitPush("native_sample_rate_changed").has_value());
  ASSERT_TRUE(waitPush("sample_rate_changed").has_value());
  EXPECT_FALSE(request({{"command", "getnativesamplerate"}})["data"].value("enabled", true));
  ASSERT_TRUE(QTest::qWaitFor(
      [] {
        const Json list = stack->hostctl({"list"});
        for (const auto& d : list.value("devices", Json::array())) {
          if (d.value("uid", "") == kPlugin) return d.value("nominal_rate", 0.0) == 96000.0;
        }
        return false;
      },
      10000))
      << stack->hostctl({"list"}).dump();
  EXPECT_TRUE(
      QTest::qWaitFor([] { return ui->settings.sampleRate() == 96000u && !ui->settings.nativeSampleRate(); }, 5000));
  EXPECT_TRUE(ui->settings.errorMessageText().isEmpty()) << ui->settings.errorMessageText().toStdString();
  // At the new rate the tone is back at its level: a half-second window that
  // reads -12 +-1 dBFS (on a busy machine the window right after the switch
  // may still hold the gap the restart left).
  double level = -200;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        level = stack->tone_dbfs(playing, 440).value_or(-200);
        return std::abs(level + 12.0) <= 1.0;
      },
      10000))
      << "last window: " << level << " dBFS\n"
      << stack->daemon_log();
}

TEST_F(DevicesE2E, TheChosenRateIsWhatTheRestartedDaemonRunsAndTheTabShows) {
  // 96 kHz was chosen above; the daemon goes down and comes back.
  ASSERT_EQ(request({{"command", "getsamplerate"}})["data"].value("sample_rate", 0u), 96000u);
  stack->stop_daemon();
  ASSERT_TRUE(stack->start_daemon()) << stack->daemon_log();
  auto connected = LineClient::connect(stack->socket());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  LineClient fresh = std::move(*connected);
  // The plug-in links up again and the output is rebuilt: still 96 kHz.
  ASSERT_TRUE(QTest::qWaitFor([&] { return toneOn(outputDeviceOf(fresh)); }, 20000)) << stack->daemon_log();
  EXPECT_EQ(fresh.request({{"command", "getsamplerate"}}).value_or(Json())["data"].value("sample_rate", 0u), 96000u)
      << stack->daemon_log();
  // A settings window opened now shows it.
  Ui again(*stack);
  ASSERT_TRUE(again.connect());
  auto page = makeView(again);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !again.settings.isLoadingAudioPrefs(); }, 5000));
  EXPECT_EQ(again.settings.sampleRate(), 96000u);
  EXPECT_FALSE(again.settings.nativeSampleRate());
  auto* menu = item(*page, "sampleRateRow")->findChild<QQuickItem*>(QStringLiteral("menu"));
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(menu->property("displayText").toString().contains(QStringLiteral("96")))
      << menu->property("displayText").toString().toStdString();
}

// A rate the daemon refuses (the plug-in cannot run 176.4 kHz), chosen by
// keys in the menu: the daemon keeps its rate, the menu shows it again, and
// the page says why right under the menu, in plain text a reader is told
// of (an alert). A rate it takes then clears the message.
TEST_F(DevicesE2E, ARefusedRateIsSaidUnderTheMenu) {
  // A window opened on the daemon that came back above, at 96 kHz.
  auto connected = LineClient::connect(stack->socket());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  LineClient daemon = std::move(*connected);
  auto daemonRate = [&] {
    return daemon.request({{"command", "getsamplerate"}}).value_or(Json())["data"].value("sample_rate", 0u);
  };
  Ui fresh(*stack);
  ASSERT_TRUE(fresh.connect());
  auto page = makeView(fresh);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fresh.settings.isLoadingAudioPrefs(); }, 5000));
  ASSERT_EQ(fresh.settings.sampleRate(), 96000u);
  ASSERT_FALSE(fresh.settings.nativeSampleRate());
  page->requestActivate();
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->isActive(); }, 5000));
  auto* menu = item(*page, "sampleRateRow")->findChild<QQuickItem*>(QStringLiteral("menu"));
  ASSERT_NE(menu, nullptr);
  auto* popup = menu->property("popup").value<QObject*>();
  ASSERT_NE(popup, nullptr);
  // Alt+Down opens the list on 96 kHz; Down and Return choose 176.4 kHz.
  auto choose = [&](Qt::Key step, int steps) {
    menu->forceActiveFocus(Qt::TabFocusReason);
    QTest::keyClick(page.get(), Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 5000));
    for (int i = 0; i < steps; ++i) QTest::keyClick(page.get(), step);
    QTest::keyClick(page.get(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->property("visible").toBool(); }, 5000));
  };
  choose(Qt::Key_Down, 1);
  QQuickItem* alert = item(*page, "sampleRateError");
  ASSERT_NE(alert, nullptr);
  const QString refusal = QStringLiteral("Failed to set sample rate: Sample rate 176400 Hz was refused");
  ASSERT_TRUE(QTest::qWaitFor([&] { return alert->isVisible(); }, 10000)) << stack->daemon_log();
  EXPECT_EQ(alert->property("text").toString(), refusal);
  EXPECT_EQ(alert->property("textFormat").toInt(), int(Qt::PlainText));
  QAccessibleInterface* told = QAccessible::queryAccessibleInterface(alert);
  ASSERT_NE(told, nullptr);
  EXPECT_EQ(told->role(), QAccessible::AlertMessage);
  EXPECT_EQ(told->text(QAccessible::Name), refusal);
  EXPECT_FALSE(item(*page, "errorLine")->isVisible()) << "said once, where it was chosen";
  EXPECT_TRUE(menu->property("displayText").toString().startsWith(QStringLiteral("96")))
      << menu->property("displayText").toString().toStdString();
  EXPECT_EQ(daemonRate(), 96000u);
  EXPECT_NE(stack->daemon_log().find("Invalid sample rate requested: 176400 Hz"), std::string::npos);
  // The message as a user sees it, light and dark.
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    fresh.preferences.setAppearanceMode(mode);
    fresh.preferences.applyAppearance();
    page->setColor(QGuiApplication::palette().window().color());
    QTest::qWait(100);
    EXPECT_FALSE(kestrella_ui::testing::saveShot(*page, QString::fromLatin1(dark ? "devices-sample-rate-refused-dark"
                                                                                 : "devices-sample-rate-refused"))
                     .isEmpty());
    // The list opened by a click: below the box, on the rate that stands.
    QTest::mouseClick(page.get(), Qt::LeftButton, {},
                      menu->mapToScene(QPointF(menu->width() / 2, menu->height() / 2)).toPoint());
    ASSERT_TRUE(QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(menu->property("highlightedIndex").toInt(), menu->property("currentIndex").toInt());
    EXPECT_FALSE(kestrella_ui::testing::saveShot(
                     *page, QString::fromLatin1(dark ? "devices-sample-rate-list-dark" : "devices-sample-rate-list"))
                     .isEmpty());
    QTest::keyClick(page.get(), Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !popup->property("visible").toBool(); }, 5000));
  }
  fresh.preferences.setAppearanceMode(AppearanceMode::system);
  fresh.preferences.applyAppearance();

  // 48 kHz (two up from 96 kHz) is taken: the message goes.
  choose(Qt::Key_Up, 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !alert->isVisible(); }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return daemonRate() == 48000u; }, 10000));
  EXPECT_TRUE(fresh.settings.errorMessageText().isEmpty()) << fresh.settings.errorMessageText().toStdString();
}

TEST_F(DevicesE2E, WithTheDaemonStoppedAnExclusionComesBackWithTheError) {
  stack->stop_daemon();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->state.isConnected(); }, 10000));
  // A reload the last pushes started has ended (it may have failed).
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->devices.isLoading(); }, 10000));
  const auto* dac = ui->row(kDac);
  ASSERT_NE(dac, nullptr);
  const bool before = dac->excluded;
  ui->devices.toggleExcluded(*dac);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui->devices.errorMessage().has_value(); }, 5000));
  EXPECT_EQ(ui->devices.errorMessage(), QStringLiteral("Failed to update device: Not connected to daemon"));
  EXPECT_EQ(ui->row(kDac)->excluded, before);
  shoot(QStringLiteral("devices-error"), [] {
    return !ui->devices.isLoading() && item(*view, "errorLine")->isVisible() &&
           ui->devices.errorMessage() == QStringLiteral("Failed to update device: Not connected to daemon");
  });
}

// A machine with no output device but the plug-in's: nothing to list.
TEST(DevicesEmptyE2E, NoDevicesFound) {
  kestrella_e2e::StackOptions options;
  options.host_config = Json{{"devices", Json::array()}};
  Stack empty(std::move(options));
  ASSERT_TRUE(empty.start_host());
  ASSERT_TRUE(empty.start_daemon()) << empty.daemon_log();
  Ui ui(empty);
  ASSERT_TRUE(ui.connect());
  auto page = makeView(ui);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui.devices.isLoading() && !ui.settings.isLoadingAudioPrefs(); }, 5000));
  EXPECT_EQ(ui.devices.count(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return item(*page, "emptyRow")->isVisible(); }, 5000));
  EXPECT_FALSE(kestrella_ui::testing::saveShot(*page, QStringLiteral("devices-empty")).isEmpty());
}

}  // namespace
