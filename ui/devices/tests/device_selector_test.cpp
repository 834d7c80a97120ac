// The main panel's output-device selector against a scripted daemon socket:
// what a load shows, the retry while the list fails, the choice of a device
// with and without the switch to manual, and the view's states.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include "../../state/tests/connected_state.hpp"
#include "device_selector_view_model.hpp"
#include "kestrella_ui/state/neighbour_windows.hpp"
#include "kestrella_ui/state/preferences.hpp"
#include "kestrella_ui/testing/shots.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;

bool selectorReply(ConnectedState& f, const std::string& command, std::string data) {
  std::erase(data, '\n');
  return f.answer(command, data);
}

bool selectorRefuse(ConnectedState& f, const std::string& command, const std::string& message) {
  const auto got = f.nextCommand();
  EXPECT_EQ(got, command);
  if (got != command) return false;
  f.write(R"({"status":"err","message":")" + message + R"("})");
  return true;
}

constexpr const char* kSelectorList = R"({"devices":[
  {"uid":"spk","name":"Speakers","manufacturer":"","is_default":false},
  {"uid":"dac","name":"USB DAC","manufacturer":"","is_default":true},
  {"uid":"bt","name":"Buds","manufacturer":"","is_default":false}]})";

struct SelectorFixture : ConnectedState {
  DeviceSelectorViewModel model{state.get()};
  int loads = 0;
  SelectorFixture() {
    QObject::connect(&model, &DeviceSelectorViewModel::loadFinished, &model, [this] { ++loads; });
  }
  // One load answered in the model's order; `known` empty: refused.
  bool load(const char* list, const char* output, const char* known) {
    const int before = loads;
    model.loadDevices();
    if (!selectorReply(*this, "listdevices", list) || !selectorReply(*this, "getoutputdevice", output)) return false;
    const bool knownOk = known[0] != '\0' ? selectorReply(*this, "getknowndevices", known)
                                          : selectorRefuse(*this, "getknowndevices", "busy");
    return knownOk && waitFor([&] { return loads > before; });
  }
  QStringList names() {
    QStringList out;
    for (const auto& d : model.availableDevicesModel()->rows()) out << d.name;
    return out;
  }
};

std::string selectorKnown(const char* uid, const char* name, bool excluded) {
  return std::string(R"({"device_uid":")") + uid + R"(","device_name":")" + name +
         R"(","is_bluetooth":false,"first_seen":1,"excluded":)" + (excluded ? "true" : "false") + "}";
}

TEST(DeviceSelectorLoad, ShowsTheOutputOrFallsBackOrKeepsTheDeviceThatWentAway) {
  const std::string hideDac = R"({"devices":[)" + selectorKnown("dac", "USB DAC", true) + "]}";
  const std::string hideAll = R"({"devices":[)" + selectorKnown("spk", "Speakers", true) + "," +
                              selectorKnown("dac", "USB DAC", true) + "," + selectorKnown("bt", "Buds", true) + "]}";
  const std::string gone = R"({"devices":[)" + selectorKnown("usb2", "USB Audio DAC", false) + "]}";
  const struct {
    const char* what;
    const char* list;
    const char* output;
    std::string known;  // empty: the request fails
    const char* unavailable;
    QStringList names;
    QString name;
    QString uid;
    bool warning;
  } cases[] = {
      // A case per row reads as a table.
      // clang-format off
      {"the output is listed", kSelectorList, R"({"device_uid":"bt"})", R"({"devices":[]})", "",
       {"Speakers", "USB DAC", "Buds"}, "Buds", "bt", false},
      {"the output is hidden: still named, out of the menu", kSelectorList, R"({"device_uid":"dac"})", hideDac, "",
       {"Speakers", "Buds"}, "USB DAC", "dac", false},
      {"hidden, gone and awaited: still named", kSelectorList, R"({"device_uid":"usb2"})",
       R"({"devices":[)" + selectorKnown("usb2", "USB Audio DAC", true) + "]}", "usb2",
       {"Speakers", "USB DAC", "Buds"}, "USB Audio DAC", "usb2", true},
      {"no output: the default", kSelectorList, R"({"device_uid":null})", R"({"devices":[]})", "",
       {"Speakers", "USB DAC", "Buds"}, "USB DAC", "dac", false},
      {"known devices fail: nothing hidden", kSelectorList, R"({"device_uid":"dac"})", "", "",
       {"Speakers", "USB DAC", "Buds"}, "USB DAC", "dac", false},
      {"every device hidden, none plays", kSelectorList, R"({"device_uid":null})", hideAll, "", {}, "No devices", "",
       false},
      {"every device hidden, the speakers play: named, nothing to pick", kSelectorList, R"({"device_uid":"spk"})",
       hideAll, "", {}, "Speakers", "spk", false},
      {"nothing listed", R"({"devices":[]})", R"({"device_uid":null})", R"({"devices":[]})", "", {}, "No devices", "",
       false},
      {"gone and awaited: named from the known devices", kSelectorList, R"({"device_uid":"usb2"})", gone, "usb2",
       {"Speakers", "USB DAC", "Buds"}, "USB Audio DAC", "usb2", true},
      {"gone and unknown: its UID", kSelectorList, R"({"device_uid":"usb3"})", R"({"devices":[]})", "usb3",
       {"Speakers", "USB DAC", "Buds"}, "usb3", "usb3", true},
      {"not listed, not the one that went away: the fallback", kSelectorList, R"({"device_uid":"usb3"})",
       R"({"devices":[]})", "other", {"Speakers", "USB DAC", "Buds"}, "USB DAC", "dac", false},
      // clang-format on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SelectorFixture f;
    f.state->setUnavailableDeviceUid(c.unavailable[0] ? std::optional<QString>(c.unavailable) : std::nullopt);
    ASSERT_TRUE(f.load(c.list, c.output, c.known.c_str()));
    EXPECT_EQ(f.names(), c.names);
    EXPECT_EQ(f.model.currentDeviceName(), c.name);
    EXPECT_EQ(f.model.currentDeviceUidText(), c.uid);
    EXPECT_EQ(f.model.isCurrentDeviceUnavailable(), c.warning);
    EXPECT_FALSE(f.model.retryPending());
  }
}

TEST(DeviceSelectorLoad, ListChangesKeepTheRowsOfDevicesThatStay) {
  SelectorFixture f;
  ASSERT_TRUE(f.load(kSelectorList, R"({"device_uid":"spk"})", R"({"devices":[]})"));
  auto* list = f.model.availableDevicesModel();
  int resets = 0;
  int removed = 0;
  QObject::connect(list, &QAbstractItemModel::modelReset, list, [&] { ++resets; });
  QObject::connect(list, &QAbstractItemModel::rowsRemoved, list, [&] { ++removed; });
  ASSERT_TRUE(f.load(R"({"devices":[{"uid":"bt","name":"Buds","manufacturer":"","is_default":false},
      {"uid":"spk","name":"Speakers","manufacturer":"","is_default":false}]})",
                     R"({"device_uid":"spk"})", R"({"devices":[]})"));
  EXPECT_EQ(f.names(), (QStringList{"Buds", "Speakers"}));
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(removed, 1);
}

TEST(DeviceSelectorLoad, AFailedListRetriesWhileConnectedAndStopsAtADisconnect) {
  SelectorFixture f;
  ASSERT_TRUE(f.load(kSelectorList, R"({"device_uid":"spk"})", R"({"devices":[]})"));
  f.model.setRetryInterval(30);
  f.model.loadDevices();
  ASSERT_TRUE(selectorRefuse(f, "listdevices", "Error loading"));
  ASSERT_TRUE(waitFor([&] { return f.model.retryPending(); }));
  EXPECT_EQ(f.model.currentDeviceName(), QStringLiteral("Error loading"));
  EXPECT_EQ(f.model.currentDeviceUidText(), QString());
  // The list stays; the icon is the generic one without a UID.
  EXPECT_EQ(f.names(), (QStringList{"Speakers", "USB DAC", "Buds"}));
  EXPECT_EQ(f.model.currentDeviceIcon(), QStringLiteral("speaker.wave.2"));
  // Each failure brings the next load; the retry's own requests go out.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(selectorRefuse(f, "listdevices", "Error loading")) << i;
  ASSERT_TRUE(waitFor([&] { return f.model.retryPending(); }));
  f.daemon.closePeer();
  ASSERT_TRUE(waitFor([&] { return !f.state->isConnected(); }));
  EXPECT_FALSE(f.model.retryPending());
  EXPECT_TRUE(f.daemon.nothingWritten(200));
}

// Fault: a daemon that was merely busy (it takes the connection and closes
// it) or restarting made the control read "Error loading": the list could
// not be asked for, not failed. The last device the daemon named stays,
// marked, until a connection answers again.
TEST(DeviceSelectorLoad, AConnectionThatGoesWhileLoadingKeepsTheLastDeviceMarked) {
  SelectorFixture f;
  ASSERT_TRUE(f.load(kSelectorList, R"({"device_uid":"bt"})", R"({"devices":[]})"));
  EXPECT_FALSE(f.model.isCurrentDeviceStale());
  const int before = f.loads;
  f.model.loadDevices();
  ASSERT_EQ(f.nextCommand(), "listdevices");
  f.daemon.closePeer();
  ASSERT_TRUE(waitFor([&] { return f.loads > before && !f.state->isConnected(); }));
  EXPECT_EQ(f.model.currentDeviceName(), QStringLiteral("Buds"));
  EXPECT_EQ(f.model.currentDeviceUidText(), QStringLiteral("bt"));
  EXPECT_TRUE(f.model.isCurrentDeviceStale());
  EXPECT_EQ(f.names(), (QStringList{"Speakers", "USB DAC", "Buds"}));

  // Connected again: the next load answers and the mark goes.
  ASSERT_TRUE(f.connect());
  ASSERT_TRUE(f.load(kSelectorList, R"({"device_uid":"bt"})", R"({"devices":[]})"));
  EXPECT_FALSE(f.model.isCurrentDeviceStale());
  EXPECT_EQ(f.model.currentDeviceName(), QStringLiteral("Buds"));
}

// Fault: a daemon at its connection cap takes each new connection and
// closes it at once; the interface tries again and again. The control read
// "Error loading" for most of such a spell (18 of 24 looks over 150 s), or
// named another device when the connection went between two requests of a
// load. A load that could not ask the daemon keeps the last device, marked
// as reconnecting, however far it got; the first connection that answers
// clears the mark.
TEST(DeviceSelectorLoad, ADaemonThatTurnsConnectionsAwayKeepsTheLastDeviceMarked) {
  SelectorFixture f;
  // What the view does: a load each time the row becomes connected.
  QObject::connect(f.state.get(), &KestrellaState::isConnectedChanged, &f.model, [&] {
    if (f.state->isConnected()) f.model.loadDevices();
  });
  ASSERT_TRUE(f.load(kSelectorList, R"({"device_uid":"bt"})", R"({"devices":[]})"));
  f.daemon.closePeer();
  ASSERT_TRUE(waitFor([&] { return !f.state->isConnected(); }));
  QStringList shown;
  QObject::connect(&f.model, &DeviceSelectorViewModel::currentChanged, &f.model, [&] {
    shown << f.model.currentDeviceName() + (f.model.isCurrentDeviceStale() ? " (reconnecting)" : "");
  });
  // Where the daemon closes: at once, once a load's first request came, or
  // after it answered one or two requests of the load.
  for (int answered : {-1, 0, 1, 2, -1, 1}) {
    SCOPED_TRACE(answered);
    auto connecting = kestrella_ui::testing::start(f.connection().client().connect());
    ASSERT_TRUE(f.daemon.accept());
    // The load's requests, answered as the daemon would until it closes.
    for (int served = 0; answered >= 0 && served <= answered; ++served) {
      const auto command = f.nextCommand(3000);
      ASSERT_TRUE(command.has_value()) << "request " << served;
      if (served == answered) break;  // taken, then the connection closes
      std::string data = *command == "listdevices"       ? std::string(kSelectorList)
                         : *command == "getoutputdevice" ? std::string(R"({"device_uid":"bt"})")
                                                         : std::string(R"({"devices":[]})");
      std::erase(data, '\n');
      f.write(R"({"status":"ok","data":)" + data + "}");
    }
    f.daemon.closePeer();
    ASSERT_TRUE(waitFor([&] { return connecting->done && !f.state->isConnected() && !f.model.loadPending(); }));
    QTest::qWait(20);
    EXPECT_EQ(f.model.currentDeviceName(), QStringLiteral("Buds"));
    EXPECT_EQ(f.model.currentDeviceUidText(), QStringLiteral("bt"));
    EXPECT_TRUE(f.model.isCurrentDeviceStale());
  }
  EXPECT_FALSE(shown.join(',').contains(QStringLiteral("Error loading"))) << shown.join(',').toStdString();
  for (const QString& name : shown) EXPECT_TRUE(name.startsWith(QStringLiteral("Buds"))) << name.toStdString();

  // Room again: the connection answers, the mark goes.
  ASSERT_TRUE(f.connect());
  ASSERT_TRUE(selectorReply(f, "listdevices", kSelectorList));
  ASSERT_TRUE(selectorReply(f, "getoutputdevice", R"({"device_uid":"bt"})"));
  ASSERT_TRUE(selectorReply(f, "getknowndevices", R"({"devices":[]})"));
  ASSERT_TRUE(waitFor([&] { return !f.model.isCurrentDeviceStale(); }));
  EXPECT_EQ(f.model.currentDeviceName(), QStringLiteral("Buds"));

  // A refusal by the daemon itself is still "Error loading".
  f.model.loadDevices();
  ASSERT_TRUE(selectorRefuse(f, "listdevices", "device enumeration failed"));
  ASSERT_TRUE(waitFor([&] { return f.model.currentDeviceName() == QStringLiteral("Error loading"); }));
  EXPECT_FALSE(f.model.isCurrentDeviceStale());
}

TEST(DeviceSelectorSelect, FollowingTheSystemSwitchesToManualThenSetsReloadsAndTells) {
  SelectorFixture f;
  setSettingsWindows(nullptr);
  recordingSettingsWindows().calls.clear();
  f.model.selectDevice(QStringLiteral("dac"));
  ASSERT_TRUE(selectorReply(f, "getdeviceswitchingstrategy", R"({"strategy":"follow_system"})"));
  const auto line = f.daemon.readLine();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->contains(R"("command":"setdeviceswitchingstrategy")")) << line->toStdString();
  EXPECT_TRUE(line->contains(R"("strategy":"manual")")) << line->toStdString();
  f.write(R"({"status":"ok","data":{}})");
  ASSERT_TRUE(selectorReply(f, "setoutputdevice", R"({"device_uid":"dac","success":true})"));
  ASSERT_TRUE(selectorReply(f, "listdevices", kSelectorList));
  ASSERT_TRUE(selectorReply(f, "getoutputdevice", R"({"device_uid":"dac"})"));
  ASSERT_TRUE(selectorReply(f, "getknowndevices", R"({"devices":[]})"));
  ASSERT_TRUE(waitFor([&] { return f.state->currentNotification().has_value(); }));
  EXPECT_EQ(f.model.currentDeviceName(), QStringLiteral("USB DAC"));
  const auto& banner = *f.state->currentNotification();
  EXPECT_EQ(banner.message, QStringLiteral("Switched to Manual mode"));
  EXPECT_EQ(banner.type, AppNotification::NotificationType::info);
  ASSERT_TRUE(banner.action);
  EXPECT_EQ(banner.action->label, QStringLiteral("Settings..."));
  banner.action->handler();
  EXPECT_EQ(recordingSettingsWindows().calls, (QStringList{"show", "select 3"}));
}

TEST(DeviceSelectorSelect, AutoOrManualSendsOnlyTheDeviceAndAFailureIsShown) {
  for (const char* strategy : {"auto", "manual"}) {
    SCOPED_TRACE(strategy);
    SelectorFixture f;
    f.model.selectDevice(QStringLiteral("bt"));
    ASSERT_TRUE(selectorReply(f, "getdeviceswitchingstrategy", std::string(R"({"strategy":")") + strategy + "\"}"));
    ASSERT_TRUE(selectorReply(f, "setoutputdevice", R"({"device_uid":"spk","success":true})"));
    // The daemon kept another device: the reload names the one that plays.
    ASSERT_TRUE(selectorReply(f, "listdevices", kSelectorList));
    ASSERT_TRUE(selectorReply(f, "getoutputdevice", R"({"device_uid":"spk"})"));
    ASSERT_TRUE(selectorReply(f, "getknowndevices", R"({"devices":[]})"));
    ASSERT_TRUE(waitFor([&] { return f.loads == 1; }));
    EXPECT_EQ(f.model.currentDeviceName(), QStringLiteral("Speakers"));
    EXPECT_FALSE(f.state->currentNotification().has_value());
  }
  SelectorFixture f;
  f.model.selectDevice(QStringLiteral("gone"));
  ASSERT_TRUE(selectorReply(f, "getdeviceswitchingstrategy", R"({"strategy":"manual"})"));
  ASSERT_TRUE(selectorRefuse(f, "setoutputdevice", "device not found: gone"));
  ASSERT_TRUE(waitFor([&] { return !f.state->errorMessage().isEmpty(); }));
  EXPECT_EQ(f.state->errorMessage(), QStringLiteral("Failed to switch: device not found: gone"));
  EXPECT_TRUE(f.daemon.nothingWritten(100));  // no reload
  EXPECT_FALSE(f.state->currentNotification().has_value());
}

TEST(DeviceSelectorSelect, TheBannerActionOfAModelThatWentDoesNothing) {
  SelectorFixture f;
  auto model = std::make_unique<DeviceSelectorViewModel>(f.state.get());
  setSettingsWindows(nullptr);
  recordingSettingsWindows().calls.clear();
  model->selectDevice(QStringLiteral("dac"));
  ASSERT_TRUE(selectorReply(f, "getdeviceswitchingstrategy", R"({"strategy":"follow_system"})"));
  ASSERT_TRUE(f.nextCommand() == std::optional<std::string>("setdeviceswitchingstrategy"));
  f.write(R"({"status":"ok","data":{}})");
  ASSERT_TRUE(selectorReply(f, "setoutputdevice", R"({"device_uid":"dac","success":true})"));
  ASSERT_TRUE(selectorReply(f, "listdevices", kSelectorList));
  ASSERT_TRUE(selectorReply(f, "getoutputdevice", R"({"device_uid":"dac"})"));
  ASSERT_TRUE(selectorReply(f, "getknowndevices", R"({"devices":[]})"));
  ASSERT_TRUE(waitFor([&] { return f.state->currentNotification().has_value(); }));
  model.reset();
  f.state->currentNotification()->action->handler();
  EXPECT_TRUE(recordingSettingsWindows().calls.isEmpty());
}

// --- The view ---

std::unique_ptr<QQuickView> selectorView(KestrellaState& state) {
  auto view = std::make_unique<QQuickView>();
  view->engine()->addImportPath(QStringLiteral("qrc:/"));
  view->setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(&state)}});
  view->setResizeMode(QQuickView::SizeRootObjectToView);
  view->resize(420, 60);
  view->setSource(QUrl(QStringLiteral("qrc:/Kestrella/Devices/DeviceSelectorCompact.qml")));
  EXPECT_EQ(view->status(), QQuickView::Ready) << view->errors().value(0).toString().toStdString();
  view->show();
  return view;
}

QQuickItem* selectorItem(QQuickView& view, const char* name) {
  return view.rootObject() ? view.rootObject()->findChild<QQuickItem*>(QLatin1String(name)) : nullptr;
}

DeviceSelectorViewModel* selectorModelOf(QQuickView& view) {
  return qobject_cast<DeviceSelectorViewModel*>(view.rootObject()->property("viewModel").value<QObject*>());
}

QString selectorSpoken(QQuickItem* item, QAccessible::Text text) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
  return iface ? iface->text(text) : QString();
}

void selectorClick(QQuickView& view, QQuickItem* item) {
  ASSERT_NE(item, nullptr);
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());
}

TEST(DeviceSelectorView, WaitingThenNoDevicesUsableWhileDisconnected) {
  StateFixture f;
  f.state.setIsWaitingForDevice(true);
  auto view = selectorView(f.state);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  EXPECT_TRUE(selectorItem(*view, "waitingRow")->isVisible());
  EXPECT_EQ(selectorItem(*view, "noDevicesButton"), nullptr);  // the branch is not built
  f.state.setIsWaitingForDevice(false);
  QQuickItem* none = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (none = selectorItem(*view, "noDevicesButton")) && none->isVisible(); }));
  EXPECT_FALSE(selectorItem(*view, "waitingRow")->isVisible());
  EXPECT_TRUE(none->isEnabled());
  EXPECT_EQ(selectorSpoken(none, QAccessible::Name), QStringLiteral("No devices available"));
  EXPECT_EQ(selectorSpoken(none, QAccessible::Description), QStringLiteral("Opens the device settings"));
  setSettingsWindows(nullptr);
  recordingSettingsWindows().calls.clear();
  selectorClick(*view, none);
  EXPECT_EQ(recordingSettingsWindows().calls, (QStringList{"show", "select 3"}));
}

// Answers every request until the selector has no load running or queued
// and none comes for a while; the number of device lists asked for. The
// selector's own flag, not a pause, says whether a load still goes on: on a
// busy machine the next request of a load, or the load a trigger queued,
// can come long after the last answer.
int answerLoadsUntilQuiet(SelectorFixture& f, const DeviceSelectorViewModel* model, const char* output) {
  int lists = 0;
  bool answered = false;
  QElapsedTimer quiet;
  quiet.start();
  const QDeadlineTimer giveUp(30000);
  while (!giveUp.hasExpired()) {
    const auto command = f.nextCommand(100);
    if (!command) {
      if (answered && !model->loadPending() && quiet.elapsed() >= 400) break;
      continue;
    }
    std::string data = R"({"devices":[]})";
    if (*command == "listdevices") {
      ++lists;
      data = kSelectorList;
    } else if (*command == "getoutputdevice") {
      data = output;
    }
    std::erase(data, '\n');
    f.write(R"({"status":"ok","data":)" + data + "}");
    answered = true;
    quiet.restart();
  }
  return lists;
}

// The panel's row is loaded by address and given the state once it is
// ready, so the state can arrive already connected: no connection change
// follows, and the menu must still be filled.
TEST(DeviceSelectorView, AStateThatArrivesAlreadyConnectedFillsTheMenu) {
  SelectorFixture f;
  QQuickView view;
  view.engine()->addImportPath(QStringLiteral("qrc:/"));
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.resize(420, 60);
  view.setSource(QUrl(QStringLiteral("qrc:/Kestrella/Devices/DeviceSelectorCompact.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_EQ(f.nextCommand(200), std::nullopt) << "nothing to load from without a state";
  view.rootObject()->setProperty("appState", QVariant::fromValue<QObject*>(f.state.get()));
  EXPECT_EQ(answerLoadsUntilQuiet(f, selectorModelOf(view), R"({"device_uid":"dac"})"), 1);
  EXPECT_EQ(selectorModelOf(view)->currentDeviceName(), QStringLiteral("USB DAC"));
  QQuickItem* none = selectorItem(view, "noDevicesButton");
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->isVisible());
}

TEST(DeviceSelectorView, TriggersThatComeTogetherMakeOneLoadAndOneDuringALoadMakesOneMore) {
  SelectorFixture f;
  auto view = selectorView(*f.state);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  auto* model = selectorModelOf(*view);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(answerLoadsUntilQuiet(f, model, R"({"device_uid":"dac"})"), 1) << "coming into view";

  // An unplug: the daemon's pushes for it come together.
  f.write(R"({"notification":"device_unavailable","device_uid":"dac","device_name":"USB DAC",)"
          R"("is_bluetooth":false,"awaiting_reconnect":false})"
          "\n"
          R"({"notification":"device_list_changed","reason":"device_removed"})"
          "\n"
          R"({"notification":"device_state_snapshot","output_device_uid":"dac","output_device_name":"USB DAC",)"
          R"("output_device_unavailable":true,"awaiting_reconnect":false,"available_devices":[],"sequence":1,)"
          R"("reason":"device_removed"})");
  EXPECT_EQ(answerLoadsUntilQuiet(f, model, R"({"device_uid":"dac"})"), 1) << "one device change";
  EXPECT_TRUE(model->isCurrentDeviceUnavailable());

  // Changes while a load waits for its answers: one more load, which reads
  // the state after them.
  f.write(R"({"notification":"device_list_changed","reason":"device_added"})");
  ASSERT_EQ(f.nextCommand(), std::optional<std::string>("listdevices"));
  f.write(R"({"notification":"device_list_changed","reason":"device_added"})");
  f.write(R"({"notification":"output_device_changed","device_uid":"spk","previous_device_uid":"dac",)"
          R"("reason":"user_selected"})");
  QTest::qWait(50);
  std::string list = kSelectorList;
  std::erase(list, '\n');
  f.write(R"({"status":"ok","data":)" + list + "}");
  EXPECT_EQ(answerLoadsUntilQuiet(f, model, R"({"device_uid":"spk"})"), 1) << "changes during a load";
  EXPECT_EQ(model->currentDeviceName(), QStringLiteral("Speakers"));
  EXPECT_FALSE(model->loadPending());
}

TEST(DeviceSelectorView, MenuLabelWarningOnlyForTheMatchingUidAndCheckmarksByName) {
  SelectorFixture f;
  auto view = selectorView(*f.state);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  auto* model = selectorModelOf(*view);
  ASSERT_NE(model, nullptr);
  // The branch loads as it comes into view while connected. Two devices
  // share the current name: both are ticked.
  ASSERT_TRUE(selectorReply(f, "listdevices", R"({"devices":[
      {"uid":"spk","name":"Speakers","manufacturer":"","is_default":true},
      {"uid":"spk2","name":"Speakers","manufacturer":"","is_default":false},
      {"uid":"dac","name":"USB DAC","manufacturer":"","is_default":false}]})"));
  ASSERT_TRUE(selectorReply(f, "getoutputdevice", R"({"device_uid":"spk2"})"));
  ASSERT_TRUE(selectorReply(f, "getknowndevices", R"({"devices":[]})"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->currentDeviceUidText() == QStringLiteral("spk2"); }));
  auto* button = selectorItem(*view, "deviceMenuButton");
  ASSERT_NE(button, nullptr);
  EXPECT_TRUE(button->isVisible());
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(button->property("accessibleValue").toString(), QStringLiteral("Speakers"));
  // What a screen reader reads of the button: a menu button with the
  // current device as its value, its text and the start of its description.
  auto* spoken = button->findChild<QQuickItem*>(QStringLiteral("deviceMenuAccessible"));
  ASSERT_NE(spoken, nullptr);
  EXPECT_EQ(selectorSpoken(spoken, QAccessible::Name), QStringLiteral("Output device"));
  EXPECT_EQ(selectorSpoken(spoken, QAccessible::Description), QStringLiteral("Speakers. Choose the output device"));
  EXPECT_EQ(selectorSpoken(spoken, QAccessible::Value), QStringLiteral("Speakers"));
  ASSERT_NE(QAccessible::queryAccessibleInterface(spoken), nullptr);
  QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(spoken)->textInterface();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(0, text->characterCount()), QStringLiteral("Speakers"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(spoken)->role(), QAccessible::ButtonMenu);
  EXPECT_FALSE(selectorItem(*view, "manageHint")->isVisible());
  // Hovered, it says the device whole in its tooltip.
  auto* tip = button->findChild<QObject*>(QStringLiteral("deviceToolTip"));
  ASSERT_NE(tip, nullptr);
  QTest::mouseMove(view.get(), QPoint(1, 1));
  QTest::mouseMove(view.get(), button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
  ASSERT_TRUE(QTest::qWaitFor([&] { return tip->property("opened").toBool(); }))
      << "hovering: " << button->property("isHovering").toBool();
  EXPECT_EQ(tip->property("contentItem").value<QQuickItem*>()->property("text").toString(),
            QStringLiteral("Output device: Speakers"));
  // (In this small window the tooltip lies over the button.)
  QTest::mouseMove(view.get(), QPoint(1, 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !tip->property("visible").toBool(); }));
  auto* menu = view->rootObject()->findChild<QObject*>(QStringLiteral("deviceMenu"));
  ASSERT_NE(menu, nullptr);
  selectorClick(*view, button);
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }));
  auto checkOf = [&](const char* uid) {
    auto* entry = menu->findChild<QQuickItem*>(QStringLiteral("device-") + QLatin1String(uid));
    if (entry == nullptr) {
      // Menu items live in the menu's content, found through its items.
      for (auto* item : view->rootObject()->window()->contentItem()->findChildren<QQuickItem*>()) {
        if (item->objectName() == QStringLiteral("device-") + QLatin1String(uid)) entry = item;
      }
    }
    auto* mark = entry ? entry->findChild<QQuickItem*>(QStringLiteral("checkmark")) : nullptr;
    return mark && mark->isVisible();
  };
  EXPECT_TRUE(checkOf("spk"));
  EXPECT_TRUE(checkOf("spk2"));
  EXPECT_FALSE(checkOf("dac"));
  QMetaObject::invokeMethod(menu, "close");

  // Recorded as gone but not the shown UID: no warning style.
  f.state->setUnavailableDeviceUid(QStringLiteral("dac"));
  ASSERT_TRUE(selectorReply(f, "listdevices", kSelectorList));  // the field change reloads
  ASSERT_TRUE(selectorReply(f, "getoutputdevice", R"({"device_uid":"spk"})"));
  ASSERT_TRUE(selectorReply(f, "getknowndevices", R"({"devices":[]})"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return model->currentDeviceUidText() == QStringLiteral("spk"); }));
  EXPECT_FALSE(selectorItem(*view, "manageHint")->isVisible());
  f.state->setUnavailableDeviceUid(QStringLiteral("spk"));
  ASSERT_TRUE(selectorReply(f, "listdevices", kSelectorList));
  ASSERT_TRUE(selectorReply(f, "getoutputdevice", R"({"device_uid":"spk"})"));
  ASSERT_TRUE(selectorReply(f, "getknowndevices", R"({"devices":[]})"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return selectorItem(*view, "manageHint")->isVisible(); }));
  EXPECT_EQ(selectorItem(*view, "currentIcon")->property("name").toString(),
            QStringLiteral("exclamationmark.triangle.fill"));

  // Disconnected: the menu is off.
  f.daemon.closePeer();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.state->isConnected(); }));
  EXPECT_FALSE(button->isEnabled());
}

}  // namespace

namespace {

// The whole device row in both appearances: the device menu opens above its
// button (never over it, so a second click cannot land on an item), its
// surface and text follow the palette, and the master volume pop-out sits
// at the button's trailing edge.
TEST(DeviceSelectorView, MenuAboveItsButtonAndPopOutInBothAppearances) {
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    SelectorFixture f;
    f.preferences.setAppearanceMode(mode);
    f.preferences.applyAppearance();
    // The row at the bottom of a panel-sized window, as in the panel.
    QTemporaryDir dir;
    const QString page = dir.filePath(QStringLiteral("RowAtTheBottom.qml"));
    {
      QFile file(page);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(
          "import QtQuick\nimport Kestrella.Devices\n"
          "Item { id: page; width: 580; height: 260; property var appState: null\n"
          "  property alias row: row\n"
          "  DeviceSelectorRow { id: row; anchors.left: parent.left; anchors.right: parent.right;\n"
          "    anchors.bottom: parent.bottom; appState: page.appState } }\n");
    }
    QQuickView view;
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(f.state.get())}});
    view.setColor(QGuiApplication::palette().window().color());
    view.setSource(QUrl::fromLocalFile(page));
    ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QQuickItem* row = view.rootObject()->property("row").value<QQuickItem*>();
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(selectorReply(f, "listdevices", kSelectorList));
    ASSERT_TRUE(selectorReply(f, "getoutputdevice", R"({"device_uid":"dac"})"));
    ASSERT_TRUE(selectorReply(f, "getknowndevices", R"({"devices":[]})"));
    QQuickItem* button = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      button = row->findChild<QQuickItem*>(QStringLiteral("deviceMenuButton"));
      return button && button->isVisible();
    }));
    auto* menu = row->findChild<QObject*>(QStringLiteral("deviceMenu"));
    ASSERT_NE(menu, nullptr);
    selectorClick(view, button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->property("opened").toBool(); }));
    QTest::qWait(200);
    auto* menuItem = menu->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(menuItem, nullptr);
    const QRectF menuRect = menuItem->mapRectToScene(QRectF(0, 0, menuItem->width(), menuItem->height()));
    const QRectF buttonRect = button->mapRectToScene(QRectF(0, 0, button->width(), button->height()));
    EXPECT_LE(menuRect.bottom(), buttonRect.top()) << "the menu opens above its button";
    const QImage shot = view.grabWindow();
    const QPoint surface = menuRect.topLeft().toPoint() + QPoint(menuRect.width() - 8, 4);
    EXPECT_EQ(shot.pixelColor(surface).lightnessF() < 0.5, dark) << "the menu follows the palette";
    EXPECT_FALSE(kestrella_ui::testing::saveShot(view, QString::fromLatin1(dark ? "device-menu-dark" : "device-menu"))
                     .isEmpty());
    QMetaObject::invokeMethod(menu, "close");

    auto* vm = row->property("volumeVM").value<QObject*>();
    ASSERT_NE(vm, nullptr);
    QMetaObject::invokeMethod(vm, "expand");
    QTest::qWait(300);
    auto* master = row->findChild<QQuickItem*>(QStringLiteral("masterVolumeButton"));
    auto* popOut = row->findChild<QQuickItem*>(QStringLiteral("masterPopOut"));
    ASSERT_TRUE(master && popOut);
    EXPECT_TRUE(popOut->isVisible());
    EXPECT_EQ(popOut->mapToScene(QPointF(0, 0)).x(), master->mapToScene(QPointF(master->width(), 0)).x())
        << "at the button's trailing edge";
    EXPECT_EQ(popOut->height(), master->height());
    EXPECT_FALSE(
        kestrella_ui::testing::saveShot(view, QString::fromLatin1(dark ? "master-popout-dark" : "master-popout"))
            .isEmpty());
    QMetaObject::invokeMethod(vm, "collapse");

    // The connection goes (a busy or restarting daemon): the last device
    // stays, marked, and is spoken so.
    f.daemon.closePeer();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.state->isConnected(); }));
    auto* hint = row->findChild<QQuickItem*>(QStringLiteral("staleHint"));
    ASSERT_NE(hint, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hint->isVisible(); }));
    auto* spoken = button->findChild<QQuickItem*>(QStringLiteral("deviceMenuAccessible"));
    ASSERT_NE(spoken, nullptr);
    EXPECT_EQ(selectorSpoken(spoken, QAccessible::Value), QStringLiteral("USB DAC (reconnecting)"));
    QTest::qWait(300);  // the pop-out's fade
    EXPECT_FALSE(kestrella_ui::testing::saveShot(
                     view, QString::fromLatin1(dark ? "device-row-reconnecting-dark" : "device-row-reconnecting"))
                     .isEmpty());
  }
}

}  // namespace

namespace {

// The device row at the bottom of a panel-sized window, its device menu
// loaded; `row` is the DeviceSelectorRow.
struct RowWindow {
  SelectorFixture f;
  QTemporaryDir dir;
  QQuickView view;
  QQuickItem* row = nullptr;
  // The master volumes sent, in order.
  std::vector<double> sent;
  int polls = 0;

  explicit RowWindow(AppearanceMode mode) {
    f.preferences.setAppearanceMode(mode);
    f.preferences.applyAppearance();
    const QString page = dir.filePath(QStringLiteral("Row.qml"));
    QFile file(page);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "import QtQuick\nimport Kestrella.Devices\n"
        "Item { id: page; width: 580; height: 200; property var appState: null\n"
        "  property alias row: row\n"
        "  DeviceSelectorRow { id: row; anchors.left: parent.left; anchors.right: parent.right;\n"
        "    anchors.bottom: parent.bottom; appState: page.appState } }\n");
    file.close();
    view.engine()->addImportPath(QStringLiteral("qrc:/"));
    view.setInitialProperties({{QStringLiteral("appState"), QVariant::fromValue<QObject*>(f.state.get())}});
    view.setColor(QGuiApplication::palette().window().color());
    view.setSource(QUrl::fromLocalFile(page));
    if (view.status() != QQuickView::Ready) {
      ADD_FAILURE() << view.errors().value(0).toString().toStdString();
      return;
    }
    view.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.requestActivate();
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.isActive(); }));
    row = view.rootObject()->property("row").value<QQuickItem*>();
    EXPECT_TRUE(selectorReply(f, "listdevices", kSelectorList));
    EXPECT_TRUE(selectorReply(f, "getoutputdevice", R"({"device_uid":"dac"})"));
    EXPECT_TRUE(selectorReply(f, "getknowndevices", R"({"devices":[]})"));
  }
  QQuickItem* item(const char* name) { return row->findChild<QQuickItem*>(QString::fromLatin1(name)); }
  // The daemon's side while the pop-out polls: answers every request for
  // `ms`, remembering the volumes set.
  void serve(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
      const auto line = f.daemon.readLine(20);
      if (!line) continue;
      const QJsonObject request = QJsonDocument::fromJson(*line).object();
      const QString command = request.value(QStringLiteral("command")).toString();
      if (command == QStringLiteral("getmastervolume")) {
        ++polls;
        f.write(QStringLiteral(R"({"status":"ok","data":{"volume":%1,"mute":false}})")
                    .arg(f.state->masterVolume())
                    .toStdString());
      } else if (command == QStringLiteral("setmastervolume")) {
        sent.push_back(request.value(QStringLiteral("volume")).toDouble());
        f.write(R"({"status":"ok","data":{}})");
      } else {
        f.write(R"({"status":"ok","data":{}})");
      }
    }
  }
  void key(Qt::Key k) {
    QTest::keyClick(&view, k);
    serve(150);
  }
};

// Fault: the master volume's slider showed only while the pointer hovered
// its button, and Tab never reached it: no way to set the master volume by
// keys. Up or Down on the button opens the pop-out with the slider focused,
// each arrow there sets the volume (sent, as a gesture), Escape closes it
// with the focus back on the button; Space on the button still mutes.
TEST(DeviceSelectorView, TheMasterSliderIsReachedAndSetByKeys) {
  for (const AppearanceMode mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const bool dark = mode == AppearanceMode::dark;
    SCOPED_TRACE(dark ? "dark" : "light");
    RowWindow w(mode);
    ASSERT_NE(w.row, nullptr);
    w.f.state->setMasterVolume(0.5f);
    QQuickItem* button = w.item("masterVolumeButton");
    QQuickItem* slider = w.item("masterSlider");
    QQuickItem* popOut = w.item("masterPopOut");
    ASSERT_TRUE(button && slider && popOut);
    EXPECT_FALSE(popOut->isVisible());
    QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(spoken, nullptr);
    EXPECT_TRUE(spoken->state().checkable) << "a toggle: its mute is heard";
    EXPECT_FALSE(spoken->state().checked);

    button->forceActiveFocus(Qt::TabFocusReason);
    w.key(Qt::Key_Down);
    ASSERT_TRUE(QTest::qWaitFor([&] { return popOut->isVisible() && slider->hasActiveFocus(); }));
    w.serve(300);  // the fade
    EXPECT_FALSE(kestrella_ui::testing::saveShot(
                     w.view, QString::fromLatin1(dark ? "master-popout-keys-dark" : "master-popout-keys"))
                     .isEmpty());
    w.key(Qt::Key_Up);
    w.key(Qt::Key_Up);
    w.key(Qt::Key_Right);
    w.serve(300);
    ASSERT_FALSE(w.sent.empty()) << "no master volume sent";
    EXPECT_NEAR(w.sent.back(), 0.65, 1e-6);
    EXPECT_NEAR(w.f.state->masterVolume(), 0.65, 1e-6);
    EXPECT_GT(w.polls, 0) << "opened by the user: it follows the daemon meanwhile";
    w.key(Qt::Key_Down);
    w.serve(200);
    EXPECT_NEAR(w.sent.back(), 0.6, 1e-6);
    EXPECT_TRUE(popOut->isVisible()) << "the pop-out stays while its slider has the focus";

    w.key(Qt::Key_Escape);
    ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasActiveFocus(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !popOut->isVisible(); }));
    const auto count = w.sent.size();
    // Space on the button mutes; the arrows open the slider again.
    QTest::keyClick(&w.view, Qt::Key_Space);
    bool muteSent = false;
    for (int i = 0; i < 50 && !muteSent; ++i) {
      const auto line = w.f.daemon.readLine(100);
      if (!line) continue;
      muteSent = line->contains(R"("command":"setmastermute")") && line->contains(R"("mute":true)");
      w.f.write(R"({"status":"ok","data":{}})");
    }
    EXPECT_TRUE(muteSent);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.f.state->masterMute(); }));
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(button)->state().checked);
    EXPECT_EQ(w.sent.size(), count);
    w.key(Qt::Key_Up);
    EXPECT_TRUE(QTest::qWaitFor([&] { return slider->hasActiveFocus(); }));
    // The focus leaving the slider closes it, unless the pointer holds it.
    button->forceActiveFocus(Qt::TabFocusReason);
    w.serve(300);
    EXPECT_FALSE(popOut->isVisible());
    EXPECT_FALSE(w.row->property("expanded").toBool());
  }
}

}  // namespace
