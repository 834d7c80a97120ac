// The mirrored accessibility options: read at creation, refreshed once per
// change notification, every flag announced on every refresh; the portal's
// settings mapped onto them, also through a real bus with a stand-in
// portal.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <map>
#include <memory>
#include <mutex>

#include "kestrella_ui/state/accessibility_preferences.hpp"

namespace kestrella_ui {
namespace {

TEST(AccessibilityPreferences, CreationReadsTheSystemsCurrentOptions) {
  auto source = std::make_unique<FakeAccessibilitySource>();
  source->options = {true, true, false};
  auto* fake = source.get();
  AccessibilityPreferences prefs(std::move(source));
  EXPECT_EQ(fake->reads, 1);
  EXPECT_TRUE(prefs.reduceMotion());
  EXPECT_TRUE(prefs.reduceTransparency());
  EXPECT_FALSE(prefs.increaseContrast());
}

TEST(AccessibilityPreferences, TwoNotificationsTwoRefreshesEachAnnouncingAllThree) {
  auto source = std::make_unique<FakeAccessibilitySource>();
  auto* fake = source.get();
  AccessibilityPreferences prefs(std::move(source));
  QSignalSpy motion(&prefs, &AccessibilityPreferences::reduceMotionChanged);
  QSignalSpy transparency(&prefs, &AccessibilityPreferences::reduceTransparencyChanged);
  QSignalSpy contrast(&prefs, &AccessibilityPreferences::increaseContrastChanged);

  fake->options.increaseContrast = true;
  fake->announce();
  fake->announce();
  // The refreshes run in later turns of the event loop.
  EXPECT_EQ(fake->reads, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake->reads == 3; }));
  EXPECT_TRUE(prefs.increaseContrast());
  EXPECT_EQ(motion.size(), 2);  // unchanged, announced all the same
  EXPECT_EQ(transparency.size(), 2);
  EXPECT_EQ(contrast.size(), 2);
}

TEST(PortalMapping, SettingsToOptions) {
  struct Case {
    const char* what;
    std::optional<QVariant> animations, highContrast, contrast;
    AccessibilityOptions expected;
  };
  const Case cases[] = {
      {"no portal", std::nullopt, std::nullopt, std::nullopt, {}},
      {"animations on", QVariant(true), QVariant(false), QVariant(0u), {}},
      {"animations off", QVariant(false), std::nullopt, std::nullopt, {true, false, false}},
      {"high contrast", std::nullopt, QVariant(true), std::nullopt, {false, false, true}},
      {"appearance contrast 1", std::nullopt, std::nullopt, QVariant(1u), {false, false, true}},
      {"appearance contrast 0", std::nullopt, QVariant(false), QVariant(0u), {}},
      {"wrong types are ignored", QVariant(QStringLiteral("false")), QVariant(1), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(optionsFromPortal(c.animations, c.highContrast, c.contrast), c.expected) << c.what;
  }
}

TEST(PortalSource, WithoutABusEverythingIsFalse) {
  PortalAccessibilitySource source(QDBusConnection(QStringLiteral("not-connected")));
  EXPECT_EQ(source.read(), AccessibilityOptions{});
}

// --- The portal on a private bus ---

// The Settings interface of the portal, as far as the options need it.
class FakePortal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  std::mutex mutex;
  std::map<QString, QVariant> values;  // "namespace/key"

 public slots:
  QDBusVariant Read(const QString& ns, const QString& key) {
    std::lock_guard lock(mutex);
    const auto it = values.find(ns + QLatin1Char('/') + key);
    if (it == values.end()) {
      sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                     QStringLiteral("Requested setting not found"));
      return {};
    }
    // Wrapped twice, as the portal's Read does.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(it->second)));
  }
};

class PrivateBus {
 public:
  PrivateBus() {
    daemon_.start(QStringLiteral("dbus-daemon"),
                  {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(5000)) return;
    if (!QTest::qWaitFor([&] { return daemon_.canReadLine(); }, 5000)) return;
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    daemon_.terminate();
    daemon_.waitForFinished(5000);
  }
  QString address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
};

TEST(PortalSource, ReadsAndFollowsThePortalOnABus) {
  PrivateBus bus;
  if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon to start";

  // The portal answers from a thread of its own, so the source's blocking
  // call on this thread gets its reply.
  QThread portalThread;
  portalThread.start();
  auto* portal = new FakePortal;
  portal->moveToThread(&portalThread);
  {
    std::lock_guard lock(portal->mutex);
    portal->values[QStringLiteral("org.gnome.desktop.interface/enable-animations")] = false;
    // high-contrast unset: the portal answers "not found".
    portal->values[QStringLiteral("org.freedesktop.appearance/contrast")] = 1u;
  }
  QDBusConnection portalBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("portal-side"));
  ASSERT_TRUE(portalBus.isConnected());
  ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal,
                                       QDBusConnection::ExportAllSlots));

  QDBusConnection clientBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client-side"));
  ASSERT_TRUE(clientBus.isConnected());
  auto source = std::make_unique<PortalAccessibilitySource>(clientBus);
  auto* portalSource = source.get();
  AccessibilityPreferences prefs(std::move(source));
  ASSERT_TRUE(QTest::qWaitFor([&] { return prefs.reduceMotion() && prefs.increaseContrast(); }, 5000));
  EXPECT_FALSE(prefs.reduceTransparency());

  // The portal announces a change: the options are read again.
  {
    std::lock_guard lock(portal->mutex);
    portal->values[QStringLiteral("org.gnome.desktop.interface/enable-animations")] = true;
    portal->values[QStringLiteral("org.freedesktop.appearance/contrast")] = 0u;
  }
  QSignalSpy changed(portalSource, &AccessibilitySource::changed);
  QDBusMessage signal =
      QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                 QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
  signal << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations")
         << QVariant::fromValue(QDBusVariant(true));
  ASSERT_TRUE(portalBus.send(signal));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !prefs.reduceMotion(); }, 5000));
  EXPECT_FALSE(prefs.increaseContrast());
  EXPECT_EQ(changed.size(), 1);

  portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
  QDBusConnection::disconnectFromBus(QStringLiteral("portal-side"));
  QDBusConnection::disconnectFromBus(QStringLiteral("client-side"));
  portalThread.quit();
  portalThread.wait();
  delete portal;
}

// The start of the interface does not wait for the portal: the options
// are asked for without blocking this thread, so a portal that answers
// from this very thread (as any slow portal, whose answer would arrive
// only after the calls timed out) is read once the event loop runs.
TEST(PortalSource, ReadingDoesNotBlockTheThread) {
  PrivateBus bus;
  if (bus.address().isEmpty()) GTEST_SKIP() << "no dbus-daemon to start";
  FakePortal portal;
  portal.values[QStringLiteral("org.gnome.desktop.interface/enable-animations")] = false;
  portal.values[QStringLiteral("org.gnome.desktop.a11y.interface/high-contrast")] = true;
  QDBusConnection portalBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("same-thread-portal"));
  ASSERT_TRUE(portalBus.isConnected());
  ASSERT_TRUE(portalBus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
  ASSERT_TRUE(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                       QDBusConnection::ExportAllSlots));
  QDBusConnection clientBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("same-thread-client"));
  ASSERT_TRUE(clientBus.isConnected());
  {
    AccessibilityPreferences prefs(std::make_unique<PortalAccessibilitySource>(clientBus));
    EXPECT_TRUE(QTest::qWaitFor([&] { return prefs.reduceMotion() && prefs.increaseContrast(); }, 10000));
  }
  portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
  QDBusConnection::disconnectFromBus(QStringLiteral("same-thread-portal"));
  QDBusConnection::disconnectFromBus(QStringLiteral("same-thread-client"));
}

}  // namespace
}  // namespace kestrella_ui

#include "accessibility_preferences_test.moc"
