// The Devices page's models and views against the real daemon: the host's
// built-in devices, the plug-in, a player "Music" at 440 Hz, and a state
// connected through its own connection manager. One stack for the program;
// the tests run in order and build on what the earlier ones left.
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTest>

#include <memory>

#include "../../../shell/tests/support.hpp"
#include "kestrella_e2e/stack.hpp"
#include "kestrella_ui/audio_device_icon_provider.hpp"
#include "kestrella_ui/connection_manager.hpp"
#include "kestrella_ui/device_management_view_model.hpp"
#include "kestrella_ui/settings_view_model.hpp"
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

struct Ui {
  QTemporaryDir dir;
  std::shared_ptr<CountingLoginItem> login =
      std::make_shared<CountingLoginItem>(dir.filePath(QStringLiteral("autostart/k.desktop")));
  PreferencesManager preferences{dir.filePath(QStringLiteral("Kestrella/Kestrella.conf")), login};
  KestrellaState state;
  SettingsViewModel settings{state};
  DeviceManagementViewModel devices{state};
  explicit Ui(const Stack& stack) : state(preferences, options(stack)) {}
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
  const ManagedDevice* row(const char* uid) const {
    for (const auto& d : devices.devices()) {
      if (d.id == QLatin1String(uid)) return &d;
    }
    return nullptr;
  }
};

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
                         .device = "io.kestrella.device",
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
  // The Devices page on the connected models, drawn and saved.
  static QString shoot(const QString& name) {
    if (!view) {
      view = std::make_unique<QQuickView>();
      // The static modules' qmldir files live under qrc:/Kestrella/<Name>.
      view->engine()->addImportPath(QStringLiteral("qrc:/"));
      view->setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&ui->state)},
                                  {QStringLiteral("settingsVM"), QVariant::fromValue<QObject*>(&ui->settings)},
                                  {QStringLiteral("devicesVM"), QVariant::fromValue<QObject*>(&ui->devices)}});
      view->setResizeMode(QQuickView::SizeRootObjectToView);
      view->resize(520, 760);
      view->setSource(QUrl(QStringLiteral("qrc:/Kestrella/Devices/DevicesTabView.qml")));
      EXPECT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
      view->show();
    }
    QTest::qWait(300);
    return kestrella_ui::testing::saveShot(*view, name);
  }

  static inline Stack* stack = nullptr;
  static inline LineClient* control = nullptr;
  static inline std::unique_ptr<Ui> ui;
  static inline std::unique_ptr<QQuickView> view;
};

TEST_F(DevicesE2E, LoadShowsTheThreeDevicesWithTheirIcons) {
  ASSERT_TRUE(ui->load());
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

TEST_F(DevicesE2E, SelectingTheDacMovesTheToneThere) {
  ASSERT_TRUE(ui->load());
  const auto* dac = ui->row(kDac);
  ASSERT_NE(dac, nullptr);
  ui->devices.selectDevice(*dac);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto level = stack->tone_dbfs(kDac, 440);
        return level && *level > -13.0;
      },
      10000))
      << stack->daemon_log();
  const auto level = stack->tone_dbfs(kDac, 440);
  ASSERT_TRUE(level);
  EXPECT_NEAR(*level, -12.0, 1.0);
  EXPECT_LT(stack->tone_dbfs(kSpeakers, 440).value_or(-200), -60.0);
  EXPECT_EQ(request({{"command", "getdeviceswitchingstrategy"}})["data"].value("strategy", ""), "follow_system");
  EXPECT_EQ(ui->devices.selectedDeviceUid(), QString::fromLatin1(kDac));
}

TEST_F(DevicesE2E, ManualListWithAHiddenAndAnUnpluggedDevice) {
  request({{"command", "setdeviceswitchingstrategy"}, {"strategy", "manual"}});
  ui->settings.startLoad();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->settings.isLoadingAudioPrefs(); }, 5000));
  ASSERT_TRUE(ui->load());
  const auto* headphones = ui->row(kHeadphones);
  ASSERT_NE(headphones, nullptr);
  ui->devices.toggleExcluded(*headphones);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const Json known = request({{"command", "getknowndevices"}});
        for (const auto& d : known["data"]["devices"]) {
          if (d.value("device_uid", "") == kHeadphones) return d.value("excluded", false);
        }
        return false;
      },
      5000));
  stack->hostctl({"remove", kDac});
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        ui->load();
        const auto* dac = ui->row(kDac);
        return dac && !dac->isCurrentlyAvailable;
      },
      10000));
  EXPECT_FALSE(shoot(QStringLiteral("devices-manual")).isEmpty());
  stack->hostctl({"add", kDac});
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        ui->load();
        const auto* dac = ui->row(kDac);
        return dac && dac->isCurrentlyAvailable;
      },
      10000));
}

TEST_F(DevicesE2E, PriorityBasedRanksEveryDeviceAndShowsTheExclusion) {
  ui->settings.chooseDeviceSwitchingStrategy(QStringLiteral("auto"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return request({{"command", "getdeviceswitchingstrategy"}})["data"].value("strategy", "") == "auto"; },
      10000));
  const Json known = request({{"command", "getknowndevices"}})["data"]["devices"];
  std::set<int> priorities;
  for (const auto& d : known) priorities.insert(d.value("priority", -1));
  EXPECT_EQ(priorities, (std::set<int>{0, 1, 2})) << known.dump();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->devices.isLoading() && ui->devices.count() == 3; }, 5000));
  EXPECT_FALSE(shoot(QStringLiteral("devices-priority")).isEmpty());
}

TEST_F(DevicesE2E, WithTheDaemonStoppedAnExclusionComesBackWithTheError) {
  stack->stop_daemon();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !ui->state.isConnected(); }, 10000));
  const auto* dac = ui->row(kDac);
  ASSERT_NE(dac, nullptr);
  const bool before = dac->excluded;
  ui->devices.toggleExcluded(*dac);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui->devices.errorMessage().has_value(); }, 5000));
  EXPECT_EQ(ui->devices.errorMessage(), QStringLiteral("Failed to update device: Not connected to daemon"));
  EXPECT_EQ(ui->row(kDac)->excluded, before);
  EXPECT_FALSE(shoot(QStringLiteral("devices-error")).isEmpty());
}

}  // namespace
