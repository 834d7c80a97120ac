// Preferences on a private settings file and autostart folder: defaults,
// values of the wrong type, the login item's reconciliation table, and the
// side effects on the windows.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include <functional>

#include "support.hpp"

namespace {

using namespace kestrella_ui;
using namespace kestrella_ui::test;
using Status = LoginItemService::Status;

struct Prefs {
  QTemporaryDir dir;
  QString conf = dir.filePath(QStringLiteral("Kestrella/Kestrella.conf"));
  QString desktop = dir.filePath(QStringLiteral("autostart/io.kestrella.Kestrella.desktop"));
  std::shared_ptr<CountingLoginItem> login = std::make_shared<CountingLoginItem>(desktop);

  void store(std::initializer_list<std::pair<const char*, QVariant>> values) {
    QSettings settings(conf, QSettings::IniFormat);
    for (const auto& [k, v] : values) settings.setValue(QString::fromLatin1(k), v);
  }
  void writeDesktop(const QByteArray& text) {
    QDir().mkpath(QFileInfo(desktop).absolutePath());
    QFile file(desktop);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  }
  QString stored(const char* key) const {
    QSettings settings(conf, QSettings::IniFormat);
    return settings.value(QString::fromLatin1(key)).toString();
  }
  std::unique_ptr<PreferencesManager> make() { return std::make_unique<PreferencesManager>(conf, login); }
};

bool isDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

TEST(Preferences, EmptyFileGivesTheDefaultsAndRegistersTheLoginItem) {
  Prefs p;
  auto prefs = p.make();
  EXPECT_TRUE(prefs->launchOnLogin());
  EXPECT_TRUE(prefs->showMenuBarIcon());
  EXPECT_TRUE(prefs->showInDock());
  EXPECT_TRUE(prefs->checkForUpdatesAutomatically());
  EXPECT_FALSE(prefs->startMinimized());
  EXPECT_FALSE(prefs->showSavedApps());
  EXPECT_EQ(prefs->appearanceMode(), AppearanceMode::system);
  EXPECT_EQ(p.stored("appearanceMode"), QStringLiteral("System"));
  EXPECT_EQ(p.login->registers, 1);
  QFile file(p.desktop);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"/opt/Kestrella/kestrella\"\n"))) << text.toStdString();
  EXPECT_EQ(p.login->real.status(), Status::enabled);
}

TEST(Preferences, ValuesOfTheWrongTypeFallBack) {
  Prefs p;
  p.store({{"appearanceMode", "dark"},
           {"showInDock", "yes"},
           {"startMinimized", true},
           {"showSavedApps", "true"},
           {"checkForUpdatesAutomatically", 1}});
  auto prefs = p.make();
  EXPECT_EQ(prefs->appearanceMode(), AppearanceMode::system);
  EXPECT_EQ(p.stored("appearanceMode"), QStringLiteral("System"));
  EXPECT_TRUE(prefs->showInDock());
  EXPECT_EQ(p.stored("showInDock"), QStringLiteral("yes"));  // kept until next set
  EXPECT_TRUE(prefs->startMinimized());
  EXPECT_TRUE(prefs->showSavedApps());
  EXPECT_TRUE(prefs->checkForUpdatesAutomatically());  // a number is not a Boolean
  EXPECT_EQ(appearanceModeFromRaw("Dark"), AppearanceMode::dark);
  EXPECT_FALSE(appearanceModeFromRaw("DARK").has_value());
}

TEST(Preferences, CorruptFileGivesDefaultsAndIsRewrittenAtTheNextSet) {
  Prefs p;
  QDir().mkpath(QFileInfo(p.conf).absolutePath());
  {
    QFile file(p.conf);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("[General\nstartMinimized=true\n\xff\xfe\x00garbage=\n[[[", 40));
  }
  auto prefs = p.make();
  EXPECT_FALSE(prefs->startMinimized());
  EXPECT_TRUE(prefs->launchOnLogin());
  prefs->setStartMinimized(true);
  QSettings reread(p.conf, QSettings::IniFormat);
  EXPECT_EQ(reread.status(), QSettings::NoError);
  EXPECT_EQ(reread.value("startMinimized").toString(), QStringLiteral("true"));
  EXPECT_EQ(reread.value("appearanceMode").toString(), QStringLiteral("System"));
}

TEST(Preferences, LoginItemReconciliation) {
  struct Case {
    const char* what;
    std::optional<QByteArray> desktop;  // none: no file
    std::optional<bool> storedLaunch;
    std::optional<Status> forced;
    bool launchOnLogin;
    int registers;
    int unregisters;
  } cases[] = {
      {"file removed, key stored true", std::nullopt, true, {}, false, 0, 0},
      {"Hidden=true, key stored true", "[Desktop Entry]\nExec=x\nHidden=true\n", true, {}, false, 0, 0},
      {"GNOME disabled, key stored true", "[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", true, {}, false, 0, 0},
      {"present, key stored false", "[Desktop Entry]\nExec=x\n", false, {}, true, 0, 0},
      {"present, key stored true", "[Desktop Entry]\nExec=x\n", true, {}, true, 0, 0},
      {"present, no key", "[Desktop Entry]\nExec=x\n", std::nullopt, {}, true, 0, 0},
      {"absent, no key: registers", std::nullopt, std::nullopt, {}, true, 1, 0},
      {"absent, key stored false", std::nullopt, false, {}, false, 0, 0},
      {"requires approval, key stored false", std::nullopt, false, Status::requiresApproval, false, 0, 0},
      {"requires approval, key stored true", std::nullopt, true, Status::requiresApproval, true, 0, 0},
  };
  for (const auto& c : cases) {
    Prefs p;
    if (c.desktop) p.writeDesktop(*c.desktop);
    if (c.storedLaunch) p.store({{"launchOnLogin", *c.storedLaunch}});
    p.login->forcedStatus = c.forced;
    auto prefs = p.make();
    EXPECT_EQ(prefs->launchOnLogin(), c.launchOnLogin) << c.what;
    EXPECT_EQ(p.login->registers, c.registers) << c.what;
    EXPECT_EQ(p.login->unregisters, c.unregisters) << c.what;
    if (c.storedLaunch && *c.storedLaunch != c.launchOnLogin) {
      EXPECT_EQ(p.stored("launchOnLogin"), c.launchOnLogin ? "true" : "false") << c.what;
    }
  }
}

// The login item is registered at the first launch only: one the user
// removed afterwards is not registered again by a later launch.
TEST(Preferences, OnlyTheFirstLaunchRegistersTheLoginItem) {
  Prefs p;
  p.make().reset();
  EXPECT_EQ(p.login->registers, 1);
  ASSERT_TRUE(QFile::remove(p.desktop));
  auto later = p.make();
  EXPECT_EQ(p.login->registers, 1);
  EXPECT_FALSE(QFile::exists(p.desktop));
  EXPECT_FALSE(later->launchOnLogin());
}

TEST(Preferences, LaterActivationFollowsTheSystemSetting) {
  Prefs p;
  auto prefs = p.make();          // registers at the first launch
  prefs->setLaunchOnLogin(true);  // the user's own choice is stored and registers
  EXPECT_EQ(p.login->registers, 2);
  ASSERT_TRUE(QFile::exists(p.desktop));
  QFile::remove(p.desktop);  // turned off in the session's settings
  prefs->syncLoginItem();
  EXPECT_FALSE(prefs->launchOnLogin());
  EXPECT_EQ(p.login->unregisters, 0);
  prefs->syncLoginItem();  // stays off, nothing registered behind the user's back
  EXPECT_EQ(p.login->registers, 2);
  p.writeDesktop("[Desktop Entry]\nExec=x\n");  // turned on again there
  prefs->syncLoginItem();
  EXPECT_TRUE(prefs->launchOnLogin());
  EXPECT_EQ(p.login->registers, 2);
  prefs->setLaunchOnLogin(true);
  EXPECT_EQ(p.login->registers, 3);
  EXPECT_TRUE(QFile::exists(p.desktop));
  prefs->setLaunchOnLogin(false);
  EXPECT_EQ(p.login->unregisters, 1);
  EXPECT_FALSE(QFile::exists(p.desktop));
}

TEST(Preferences, UnwritableAutostartFolderLogsAndKeepsThePreference) {
  Prefs p;
  {
    QFile plain(p.dir.filePath(QStringLiteral("autostart")));  // a file where the folder goes
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  }
  LogCapture log;
  auto prefs = p.make();
  EXPECT_TRUE(prefs->launchOnLogin());
  ASSERT_EQ(log.lines().size(), 1);
  EXPECT_TRUE(log.lines()[0].startsWith(QStringLiteral("ERROR Failed to update login item: ")))
      << log.lines()[0].toStdString();
  EXPECT_GT(log.lines()[0].size(), QStringLiteral("ERROR Failed to update login item: ").size());
}

// The Exec line as written, for paths with each character the desktop-entry
// format treats specially: quoted, escaped inside the quotes, `%` doubled,
// and then every backslash doubled once more for the string value.
TEST(Preferences, AutostartExecLineIsEscapedInBothLayers) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/opt/Kestrella/kestrella", R"("/opt/Kestrella/kestrella")"},
      {"/opt/My Apps/kestrella", R"("/opt/My Apps/kestrella")"},
      {R"(/opt/back\slash/kestrella)", R"("/opt/back\\\\slash/kestrella")"},
      {"/opt/100%/kestrella", R"("/opt/100%%/kestrella")"},
      {R"(/opt/"q"/kestrella)", R"("/opt/\\"q\\"/kestrella")"},
      {"/opt/$HOME/`id`/kestrella", R"("/opt/\\$HOME/\\`id\\`/kestrella")"},
      {"/opt/line\nbreak/kestrella", R"("/opt/line\nbreak/kestrella")"},
  };
  for (const Case& c : cases) {
    QTemporaryDir dir;
    const QString desktop = dir.filePath(QStringLiteral("autostart/k.desktop"));
    AutostartLoginItem item(desktop, QString::fromUtf8(c.path));
    ASSERT_TRUE(item.registerItem().has_value()) << c.path;
    QFile file(desktop);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    const QString line = QStringLiteral("\nExec=%1\n").arg(QString::fromUtf8(c.exec));
    EXPECT_TRUE(text.contains(line)) << c.path << "\n" << text.toStdString();
  }
}

TEST(Preferences, ConfigHomeHonoursXdg) {
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  qputenv("XDG_CONFIG_HOME", "/somewhere/config");
  EXPECT_EQ(PreferencesManager::defaultSettingsFile(), QStringLiteral("/somewhere/config/Kestrella/Kestrella.conf"));
  EXPECT_EQ(AutostartLoginItem().desktopFile(),
            QStringLiteral("/somewhere/config/autostart/io.kestrella.Kestrella.desktop"));
  qunsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(PreferencesManager::defaultSettingsFile(),
            QDir::homePath() + QStringLiteral("/.config/Kestrella/Kestrella.conf"));
  if (!saved.isEmpty()) qputenv("XDG_CONFIG_HOME", saved);
}

TEST(Preferences, StoredDarkReachesWindowsMadeLater) {
  Prefs p;
  p.store({{"appearanceMode", "Dark"}});
  auto prefs = p.make();  // no window exists yet
  EXPECT_EQ(prefs->appearanceMode(), AppearanceMode::dark);
  QWindow later;
  later.show();
  EXPECT_TRUE(isDark(QGuiApplication::palette()));
  prefs->setAppearanceModeText(QStringLiteral("Light"));
  EXPECT_FALSE(isDark(QGuiApplication::palette()));
  EXPECT_EQ(p.stored("appearanceMode"), QStringLiteral("Light"));
  prefs->setAppearanceMode(AppearanceMode::system);
  EXPECT_EQ(QGuiApplication::palette().resolveMask(), 0u);
}

// A disabled button or label must not look like an enabled one in either
// chosen appearance.
TEST(Preferences, DisabledTextsAreDimmedInBothAppearances) {
  for (const auto mode : {AppearanceMode::light, AppearanceMode::dark}) {
    const QPalette p = appearancePalette(mode);
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
      EXPECT_NE(p.color(QPalette::Disabled, role), p.color(QPalette::Active, role))
          << "mode " << int(mode) << ", role " << int(role);
      EXPECT_EQ(p.color(QPalette::Inactive, role), p.color(QPalette::Active, role));
    }
  }
}

TEST(Preferences, NoTaskbarEntryForWindowsNowAndLater) {
  Prefs p;
  auto prefs = p.make();
  QWindow before;
  before.show();
  prefs->setShowInDock(false);
  EXPECT_TRUE(before.flags().testFlag(Qt::Tool));
  QWindow after;
  after.show();
  EXPECT_TRUE(after.flags().testFlag(Qt::Tool));
  prefs->setShowInDock(true);
  EXPECT_FALSE(before.flags().testFlag(Qt::Tool));
  EXPECT_FALSE(after.flags().testFlag(Qt::Tool));
}

}  // namespace

// Fault: with writes failing, a changed switch showed its new value while
// the file kept the old one, nothing was logged or shown, and the next
// launch lost the choice. A failed write stays pending, is logged once, is
// reported in saveError until a write succeeds, and reaches the file by
// itself once the disk takes writes again.
TEST(Preferences, AWriteThatFailsIsShownRetriedAndKeptAfterARestart) {
  struct Fault {
    const char* name;
    const char* reason;  // the start of saveError
    std::function<void(Prefs&)> apply;
    std::function<void(Prefs&)> remove;
  };
  struct rlimit sizeLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &sizeLimit), 0);
  const Fault faults[] = {
      // A file may not grow at all (as on a full disk, the write itself fails).
      {"a file-size limit", "File too large",
       [&](Prefs&) {
         ::signal(SIGXFSZ, SIG_IGN);
         struct rlimit none = sizeLimit;
         none.rlim_cur = 0;
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
       },
       [&](Prefs&) {
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &sizeLimit), 0);
         ::signal(SIGXFSZ, SIG_DFL);
       }},
      // The folder's place taken by a plain file.
      {"the folder is a file", "Cannot create folder ",
       [](Prefs& p) {
         const QString folder = QFileInfo(p.conf).absolutePath();
         ASSERT_TRUE(QFile::rename(folder, folder + QStringLiteral(".aside")));
         QFile blocker(folder);
         ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
       },
       [](Prefs& p) {
         const QString folder = QFileInfo(p.conf).absolutePath();
         ASSERT_TRUE(QFile::remove(folder));
         ASSERT_TRUE(QFile::rename(folder + QStringLiteral(".aside"), folder));
       }},
      // A read-only folder (root writes there all the same).
      {"a read-only folder", "Permission denied",
       [](Prefs& p) {
         ASSERT_TRUE(
             QFile::setPermissions(QFileInfo(p.conf).absolutePath(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
       },
       [](Prefs& p) {
         ASSERT_TRUE(QFile::setPermissions(QFileInfo(p.conf).absolutePath(),
                                           QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
       }},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    if (QLatin1String(f.name) == QLatin1String("a read-only folder") && ::geteuid() == 0) continue;
    Prefs p;
    p.store({{"startMinimized", false}});
    auto prefs = p.make();
    ASSERT_TRUE(prefs->saveError().isEmpty());
    QFile before(p.conf);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray onDisk = before.readAll();
    before.close();

    // Held by others (the global shortcut) for the whole run.
    QSettings& held = prefs->userDefaults();
    LogCapture log;
    f.apply(p);
    prefs->setStartMinimized(true);
    const QString error = prefs->saveError();
    const QStringList lines = log.lines();
    f.remove(p);
    // The switch holds the choice, the file does not, and the user is told.
    EXPECT_TRUE(prefs->startMinimized());
    EXPECT_TRUE(error.startsWith(QLatin1String(f.reason))) << error.toStdString();
    EXPECT_TRUE(prefs->hasPendingWrites());
    EXPECT_TRUE(prefs->retryScheduled());
    QFile after(p.conf);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), onDisk);
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("WARN Cannot save preferences to ") + p.conf))
        << lines[0].toStdString();

    // A second change while it still fails: tried at once, not logged again.
    f.apply(p);
    prefs->setShowSavedApps(true);
    const QString stillError = prefs->saveError();
    f.remove(p);
    EXPECT_FALSE(stillError.isEmpty());
    EXPECT_EQ(log.lines().filter(QStringLiteral("Cannot save preferences")).size(), 1);

    // The disk takes writes again: the retry writes both, unasked.
    ASSERT_TRUE(QTest::qWaitFor([&] { return prefs->saveError().isEmpty(); }, 30000));
    EXPECT_FALSE(prefs->hasPendingWrites());
    EXPECT_EQ(log.lines().filter(QStringLiteral("Preferences are saved again")).size(), 1);
    EXPECT_EQ(p.stored("startMinimized"), QStringLiteral("true"));
    EXPECT_EQ(p.stored("showSavedApps"), QStringLiteral("true"));
    // What others hold is still the settings file: a key written through it
    // reaches the disk.
    ASSERT_EQ(&prefs->userDefaults(), &held);
    held.setValue(QStringLiteral("shortcuts/toggleKestrellaWindow"), QStringLiteral("Ctrl+Alt+K"));
    held.sync();
    EXPECT_EQ(p.stored("shortcuts/toggleKestrellaWindow"), QStringLiteral("Ctrl+Alt+K"));

    // The next launch keeps them.
    prefs.reset();
    auto again = p.make();
    EXPECT_TRUE(again->startMinimized());
    EXPECT_TRUE(again->showSavedApps());
    EXPECT_TRUE(again->saveError().isEmpty());
  }
}
