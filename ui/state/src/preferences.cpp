/*
 * Keeps the user's preferences in memory, saves them to an INI file and brings the running
 * application into line with them. The setters store the field, emit its signal and then write;
 * some go on to the login item, the palette or the window flags. Keys whose write failed stay
 * pending, and a timer tries them again with the values current by then. The login item is a
 * desktop entry in the autostart folder, compared with the stored flag at construction and, in a
 * GUI application, on every activation. setUpForApplication() has to run before the first
 * shared(), which settles the file for good.
 */
#include "kestrella_ui/state/preferences.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPalette>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QWindow>

#include <algorithm>

#include "kestrella_ui/state/logger.hpp"
#include "kestrella_ui/state/window_palettes.hpp"

namespace kestrella_ui {

namespace {

// The bool setters spell these keys again as literals, and currentValue() compares against the
// constants. Both spellings have to stay equal, or a retry would take the value from QSettings
// instead of the field.
const QString kLaunchOnLogin = QStringLiteral("launchOnLogin");
const QString kShowMenuBarIcon = QStringLiteral("showMenuBarIcon");
const QString kShowInDock = QStringLiteral("showInDock");
const QString kStartMinimized = QStringLiteral("startMinimized");
const QString kCheckForUpdates = QStringLiteral("checkForUpdatesAutomatically");
const QString kAppearanceMode = QStringLiteral("appearanceMode");
const QString kShowSavedApps = QStringLiteral("showSavedApps");

// The back-off of a write that failed.
constexpr int kFirstRetryMs = 500;
constexpr int kLongestRetryMs = 5000;

// QSettings says only that a write failed; a write of about the same size
// beside the file says why (a read-only folder, a full disk, a size limit).
QString writeFailureReason(const QString& file) {
  const QFileInfo info(file);
  const QString folder = info.absolutePath();
  if (!QDir().mkpath(folder)) return QStringLiteral("Cannot create folder %1").arg(folder);
  // Qt replaces the XXXXXX with a unique suffix and deletes the probe when it goes out of scope,
  // so the settings file itself is not touched.
  QTemporaryFile probe(folder + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
  if (!probe.open()) return probe.errorString();
  // The extra 4096 bytes make the probe write something even for a missing file: size 0 gives 4096
  // bytes, size 1000 gives 5096.
  const QByteArray bytes(static_cast<qsizetype>(std::max<qint64>(info.size(), 0) + 4096), ' ');
  // The flush matters: write() may only fill a buffer, and a full disk would then show up after
  // the check.
  if (probe.write(bytes) != bytes.size() || !probe.flush()) return probe.errorString();
  // The probe succeeded, so the cause lies with the settings file itself and only a general
  // message is left.
  return QStringLiteral("%1 could not be written").arg(file);
}

// setColor(role, colour) sets every colour group, so a disabled control
// would draw exactly like an enabled one: its texts are dimmed here.
void dimDisabledTexts(QPalette& p, const QColor& dimmed) {
  for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, dimmed);
}

QPalette darkPalette() {
  QPalette p;
  const QColor window(40, 40, 42), base(30, 30, 32), text(235, 235, 240), button(58, 58, 62);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::ToolTipBase, button);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(150, 150, 155));
  p.setColor(QPalette::Highlight, QColor(10, 132, 255));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Light, QColor(80, 80, 85));
  p.setColor(QPalette::Midlight, QColor(68, 68, 72));
  p.setColor(QPalette::Mid, QColor(48, 48, 52));
  p.setColor(QPalette::Dark, QColor(20, 20, 22));
  p.setColor(QPalette::Shadow, Qt::black);
  // Has to follow the setColor() calls above: each of those sets the disabled group too and would
  // overwrite the dimmed texts.
  dimDisabledTexts(p, QColor(125, 125, 130));
  return p;
}

QPalette lightPalette() {
  QPalette p;
  const QColor window(236, 236, 236), base(Qt::white), text(20, 20, 20), button(246, 246, 246);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::ToolTipBase, Qt::white);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(120, 120, 120));
  p.setColor(QPalette::Highlight, QColor(0, 122, 255));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Light, Qt::white);
  p.setColor(QPalette::Midlight, QColor(245, 245, 245));
  p.setColor(QPalette::Mid, QColor(190, 190, 190));
  p.setColor(QPalette::Dark, QColor(160, 160, 160));
  p.setColor(QPalette::Shadow, QColor(100, 100, 100));
  dimDisabledTexts(p, QColor(160, 160, 160));
  return p;
}

// A desktop entry's Exec value for one program path. Two layers: the
// command line quotes the path, escapes `"`, `` ` ``, `$` and `\` inside the
// quotes and doubles `%` (a lone one starts a field code the launcher would
// expand); then, as every string value of the file, backslashes are doubled
// and line breaks written as escapes, so a launcher reading the value back
// first undoes that layer and then sees the quoted path.
QString quotedExec(const QString& path) {
  // The path /opt/a$b%c becomes "/opt/a\$b%%c" in this first layer and "/opt/a\\$b%%c" in the
  // second. A backslash in the path ends up as four, since each layer doubles it.
  QString argument = QStringLiteral("\"");
  for (QChar c : path) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') argument += QLatin1Char('\\');
    argument += c;
    if (c == u'%') argument += c;
  }
  argument += QLatin1Char('"');
  QString value;
  for (QChar c : argument) {
    if (c == u'\\') {
      value += QStringLiteral("\\\\");
    } else if (c == u'\n') {
      value += QStringLiteral("\\n");
    } else if (c == u'\t') {
      value += QStringLiteral("\\t");
    } else if (c == u'\r') {
      value += QStringLiteral("\\r");
    } else {
      value += c;
    }
  }
  return value;
}

}  // namespace

QString rawValue(AppearanceMode mode) {
  switch (mode) {
    case AppearanceMode::system:
      return QStringLiteral("System");
    case AppearanceMode::light:
      return QStringLiteral("Light");
    case AppearanceMode::dark:
      return QStringLiteral("Dark");
  }
  // Reached only for a value outside the enumerators, which is then stored as the system mode.
  return QStringLiteral("System");
}

QPalette appearancePalette(AppearanceMode mode) {
  switch (mode) {
    case AppearanceMode::light:
      return lightPalette();
    case AppearanceMode::dark:
      return darkPalette();
    case AppearanceMode::system:
      break;
  }
  // A default palette sets no roles of its own, so once it is applied Qt fills them from the
  // platform theme.
  return QPalette();
}

std::optional<AppearanceMode> appearanceModeFromRaw(const QString& text) {
  // The inverse of rawValue(), and case-sensitive: "dark" gives nullopt, which leaves the choice
  // of a fallback to the caller.
  if (text == u"System") return AppearanceMode::system;
  if (text == u"Light") return AppearanceMode::light;
  if (text == u"Dark") return AppearanceMode::dark;
  return std::nullopt;
}

// --- The autostart login item ---

QString AutostartLoginItem::configHome() {
  const QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
  // A relative value is ignored as if unset: "conf" would otherwise depend on the working
  // directory, so it gives ~/.config instead.
  if (!xdg.isEmpty() && QDir::isAbsolutePath(QString::fromLocal8Bit(xdg))) return QString::fromLocal8Bit(xdg);
  return QDir::homePath() + QStringLiteral("/.config");
}

AutostartLoginItem::AutostartLoginItem()
    : AutostartLoginItem(configHome() + QStringLiteral("/autostart/io.kestrella.Kestrella.desktop"),
                         QCoreApplication::applicationFilePath()) {}

AutostartLoginItem::AutostartLoginItem(QString desktopFile, QString executable)
    : desktopFile_(std::move(desktopFile)), executable_(std::move(executable)) {}

LoginItemService::Status AutostartLoginItem::status() {
  QFile file(desktopFile_);
  // A file that is missing and one that cannot be read give the same answer.
  if (!file.open(QIODevice::ReadOnly)) return Status::notRegistered;
  // Reads at most 65536 bytes, so an oversized file cannot stall the caller; a key beyond that
  // point is not seen.
  const QString text = QString::fromUtf8(file.read(1 << 16));
  for (const QString& raw : text.split(QLatin1Char('\n'))) {
    const QString line = raw.trimmed();
    const auto eq = line.indexOf(QLatin1Char('='));
    if (eq < 0) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = line.mid(eq + 1).trimmed();
    // Either of two lines switches the entry off while the file stays in place. Keys and values
    // are compared exactly, after trimming, in whatever group they stand.
    if (key == u"Hidden" && value == u"true") return Status::notRegistered;
    if (key == u"X-GNOME-Autostart-enabled" && value == u"false") return Status::notRegistered;
  }
  // Existence is enough: the Exec line is not compared with executable_.
  return Status::enabled;
}

std::expected<void, QString> AutostartLoginItem::registerItem() {
  const QFileInfo info(desktopFile_);
  if (!QDir().mkpath(info.absolutePath())) {
    return std::unexpected(QStringLiteral("Cannot create folder %1").arg(info.absolutePath()));
  }
  // QSaveFile writes to a temporary file and replaces the entry only in commit(), so a failure
  // leaves the previous entry whole.
  QSaveFile file(desktopFile_);
  if (!file.open(QIODevice::WriteOnly)) return std::unexpected(file.errorString());
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Kestrella\n"
                            "Exec=%1\n"
                            "X-GNOME-Autostart-enabled=true\n")
                            .arg(quotedExec(executable_));
  file.write(entry.toUtf8());
  // A failed write() above is remembered by QSaveFile and makes commit() fail, so this one check
  // covers both.
  if (!file.commit()) return std::unexpected(file.errorString());
  return {};
}

std::expected<void, QString> AutostartLoginItem::unregisterItem() {
  QFile file(desktopFile_);
  // Nothing to remove counts as success, so unregistering twice is harmless.
  if (!file.exists()) return {};
  if (!file.remove()) return std::unexpected(file.errorString());
  return {};
}

// --- Preferences ---

QString PreferencesManager::defaultSettingsFile() {
  return AutostartLoginItem::configHome() + QStringLiteral("/Kestrella/Kestrella.conf");
}

namespace {
bool& isApplication() {
  static bool value = false;
  return value;
}
}  // namespace

// Only sets a flag that shared() reads once, on its first call; setting it later changes nothing.
void PreferencesManager::setUpForApplication() { isApplication() = true; }

PreferencesManager& PreferencesManager::shared() {
  // Built on the first call and never deleted, so the reference stays valid during the destruction
  // of other static objects.
  static PreferencesManager* const shared = [] {
    if (isApplication()) return new PreferencesManager(defaultSettingsFile(), std::make_shared<AutostartLoginItem>());
    // Any other program that draws or probes a view (the shot tool, a
    // test) neither writes the user's settings nor registers a login
    // item: it gets the defaults in a private file that goes with it.
    static QTemporaryDir privateFolder;
    // The null login item makes updateLoginItem() and syncLoginItem() return at once.
    return new PreferencesManager(privateFolder.filePath(QStringLiteral("Kestrella.conf")), nullptr);
  }();
  return *shared;
}

PreferencesManager::PreferencesManager(const QString& settingsFile, std::shared_ptr<LoginItemService> loginItem,
                                       QObject* parent)
    : QObject(parent),
      userDefaults_(std::make_unique<QSettings>(settingsFile, QSettings::IniFormat)),
      loginItem_(std::move(loginItem)) {
  // The timer is set up before anything below can write, because a failed write starts it.
  retry_.setSingleShot(true);
  connect(&retry_, &QTimer::timeout, this, &PreferencesManager::flushPending);
  // These reads assign the fields directly, without signals or writes. They have to come before
  // setAppearanceMode() below, whose write replaces a file that does not parse.
  launchOnLogin_ = readBool(kLaunchOnLogin, true);
  showMenuBarIcon_ = readBool(kShowMenuBarIcon, true);
  showInDock_ = readBool(kShowInDock, true);
  startMinimized_ = readBool(kStartMinimized, false);
  checkForUpdatesAutomatically_ = readBool(kCheckForUpdates, true);
  showSavedApps_ = readBool(kShowSavedApps, false);
  const QVariant stored =
      userDefaults_->status() == QSettings::FormatError ? QVariant() : userDefaults_->value(kAppearanceMode);
  // Goes through the setter, so the palette is applied and the mode is written even when nothing
  // was stored. Unknown text such as "dark" falls back to the system mode.
  setAppearanceMode(appearanceModeFromRaw(stored.toString()).value_or(AppearanceMode::system));
  // Needs launchOnLogin_ as read above. After an unparsable file the key is absent by now, so this
  // runs like a first launch.
  syncLoginItem();
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QPointer<PreferencesManager> self(this);
    if (loginItem_) {
      // The entry can be changed from outside while the application is in the background, so it is
      // compared again on each return to the foreground.
      activationObserver_ =
          connect(app, &QGuiApplication::applicationStateChanged, this, [self](Qt::ApplicationState s) {
            if (self && s == Qt::ApplicationActive) self->syncLoginItem();
          });
    }
    // Windows made later take the chosen look and taskbar policy too.
    app->installEventFilter(this);
  }
}

PreferencesManager::~PreferencesManager() {
  // The application may already be gone when the manager is destroyed, hence the null check.
  if (auto* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

bool PreferencesManager::readBool(const QString& key, bool fallback) const {
  // A file that does not parse gives the defaults, whatever part of it read.
  if (userDefaults_->status() == QSettings::FormatError) return fallback;
  const QVariant value = userDefaults_->value(key);
  // A value set in this process is still a bool, while one loaded from an INI file is a string;
  // both forms have to be accepted. Other text, such as "1", gives the fallback.
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (value.typeId() == QMetaType::QString) {
    const QString text = value.toString();
    if (text == u"true") return true;
    if (text == u"false") return false;
  }
  return fallback;
}

void PreferencesManager::writeValue(const QString& key, const QVariant& value) {
  if (userDefaults_->status() == QSettings::FormatError) {
    // An unreadable file gave the defaults; start it afresh, as at a first
    // launch.
    const QString path = userDefaults_->fileName();
    const auto format = userDefaults_->format();
    // Destroyed before the file is removed, so that the old object cannot write to the path
    // afterwards. The path and format were copied out first for the same reason.
    userDefaults_.reset();
    QFile::remove(path);
    userDefaults_ = std::make_unique<QSettings>(path, format);
  }
  if (value.isValid()) {
    userDefaults_->setValue(key, value);
  } else {
    // An invalid QVariant means "delete this key", and flushPending() follows the same rule when
    // it repeats a write.
    userDefaults_->remove(key);
  }
  // Recorded before the flush, so a failure leaves the key queued. Being a set, it holds a key
  // once however often its value changes.
  pendingKeys_.insert(key);
  flushPending();
}

void PreferencesManager::setValue(const QString& key, const QVariant& value) { writeValue(key, value); }

// Supplies the values for a repeated write. Known keys come from the fields, so the newest setting
// is written and not the one that failed; other keys come from QSettings.
QVariant PreferencesManager::currentValue(const QString& key) const {
  if (key == kLaunchOnLogin) return launchOnLogin_;
  if (key == kShowMenuBarIcon) return showMenuBarIcon_;
  if (key == kShowInDock) return showInDock_;
  if (key == kStartMinimized) return startMinimized_;
  if (key == kCheckForUpdates) return checkForUpdatesAutomatically_;
  if (key == kAppearanceMode) return rawValue(appearanceMode_);
  if (key == kShowSavedApps) return showSavedApps_;
  return userDefaults_->value(key);
}

void PreferencesManager::flushPending() {
  if (pendingKeys_.isEmpty()) return;
  // setValue() only changes memory; sync() writes the file, and only then does status() tell how
  // it went.
  userDefaults_->sync();
  QSettings::Status status = userDefaults_->status();
  if (status != QSettings::NoError) {
    // A QSettings whose write failed keeps reporting that failure for good,
    // and the object stays the one others hold (the global shortcut, the
    // installer's guidance): whether this write went through is told by a
    // new one over the same file, given the pending values again.
    const QString path = userDefaults_->fileName();
    const auto format = userDefaults_->format();
    auto check = std::make_unique<QSettings>(path, format);
    if (check->status() == QSettings::FormatError) {
      // The object is released before its unparsable file is deleted, and a new one then starts
      // from an empty store holding just the pending keys.
      check.reset();
      QFile::remove(path);
      check = std::make_unique<QSettings>(path, format);
    }
    for (const QString& key : std::as_const(pendingKeys_)) {
      const QVariant value = currentValue(key);
      if (value.isValid()) {
        check->setValue(key, value);
      } else {
        check->remove(key);
      }
    }
    check->sync();
    status = check->status();
  }
  if (status == QSettings::NoError) {
    // One successful sync covers all pending keys. Resetting the delay makes the next run of
    // failures start at 500 ms again.
    pendingKeys_.clear();
    retry_.stop();
    retryDelayMs_ = 0;
    if (!saveError_.isEmpty()) {
      qCInfo(lcShell).noquote() << QStringLiteral("Preferences are saved again to ") + userDefaults_->fileName();
      saveError_.clear();
      emit saveErrorChanged();
    }
    return;
  }
  const QString reason = writeFailureReason(userDefaults_->fileName());
  if (saveError_.isEmpty()) {
    // Once per run of failures; the retries that fail again are quiet.
    qCWarning(lcShell).noquote()
        << QStringLiteral("Cannot save preferences to %1: %2 (trying again)").arg(userDefaults_->fileName(), reason);
  }
  // Listeners hear about a new reason, not about each retry that fails for the same one.
  if (reason != saveError_) {
    saveError_ = reason;
    emit saveErrorChanged();
  }
  // A setter that fails while a retry is already waiting leaves the timer alone; otherwise
  // frequent changes would keep pushing the retry back and lengthening the delay.
  if (!retry_.isActive()) {
    // Successive failures wait 500, 1000, 2000 and 4000 ms, then 5000 ms each time, since the
    // doubled 8000 is capped.
    retryDelayMs_ = retryDelayMs_ == 0 ? kFirstRetryMs : std::min(retryDelayMs_ * 2, kLongestRetryMs);
    retry_.start(retryDelayMs_);
  }
}

QString PreferencesManager::saveWarning() const {
  if (saveError_.isEmpty()) return {};
  return QStringLiteral("Kestrella cannot save its preferences: ") + saveError_;
}

void PreferencesManager::setBool(bool& field, bool value, const char* key, void (PreferencesManager::*changed)()) {
  // Assigned before the signal, so a slot reading the property sees the new value. There is no
  // check for an unchanged value: setting the same one again still signals and writes.
  field = value;
  emit(this->*changed)();
  // Passes the field and not the argument: if a slot changed the setting again, that later value
  // is the one written.
  writeValue(QString::fromLatin1(key), field);
}

void PreferencesManager::setLaunchOnLogin(bool value) {
  setBool(launchOnLogin_, value, "launchOnLogin", &PreferencesManager::launchOnLoginChanged);
  // During syncLoginItem() the value comes from the login item itself, so applying it back is
  // skipped.
  if (!isSyncingLoginItem_) updateLoginItem();
}

void PreferencesManager::setShowMenuBarIcon(bool value) {
  setBool(showMenuBarIcon_, value, "showMenuBarIcon", &PreferencesManager::showMenuBarIconChanged);
}

void PreferencesManager::setShowInDock(bool value) {
  setBool(showInDock_, value, "showInDock", &PreferencesManager::showInDockChanged);
  applyDockVisibility();
}

void PreferencesManager::setStartMinimized(bool value) {
  setBool(startMinimized_, value, "startMinimized", &PreferencesManager::startMinimizedChanged);
}

void PreferencesManager::setCheckForUpdatesAutomatically(bool value) {
  setBool(checkForUpdatesAutomatically_, value, "checkForUpdatesAutomatically",
          &PreferencesManager::checkForUpdatesAutomaticallyChanged);
}

void PreferencesManager::setShowSavedApps(bool value) {
  setBool(showSavedApps_, value, "showSavedApps", &PreferencesManager::showSavedAppsChanged);
}

void PreferencesManager::setAppearanceMode(AppearanceMode mode) {
  appearanceMode_ = mode;
  emit appearanceModeChanged();
  writeValue(kAppearanceMode, rawValue(appearanceMode_));
  applyAppearance();
}

void PreferencesManager::applyAppearance() {
  // Without a GUI application there is no palette to set, yet the preference is still stored by
  // the caller.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
  // The application palette, and each window's own (which Qt Quick
  // Controls draw with), on every window, those made later too.
  QGuiApplication::setPalette(appearancePalette(appearanceMode_));
  WindowPalettes::follow();
}

void PreferencesManager::applyDockVisibility() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return;
  // Read before the flags change, so that the window that had the focus can be raised and
  // activated again afterwards.
  QWindow* key = QGuiApplication::focusWindow();
  for (QWindow* window : QGuiApplication::topLevelWindows()) window->setFlag(Qt::Tool, !showInDock_);
  if (key != nullptr) {
    key->raise();
    key->requestActivate();
  }
}

bool PreferencesManager::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) {
    if (auto* window = qobject_cast<QWindow*>(watched); window && window->isTopLevel()) {
      // Equality here means a mismatch, because the flag should be the opposite of showInDock_.
      // With showInDock_ false, a plain window gives false == false and gets the flag; a Tool
      // window is left as it is.
      if (window->flags().testFlag(Qt::Tool) == showInDock_) window->setFlag(Qt::Tool, !showInDock_);
    }
  }
  // The base class returns false, so the event still reaches the window.
  return QObject::eventFilter(watched, event);
}

void PreferencesManager::updateLoginItem() {
  if (!loginItem_) return;
  const auto result = launchOnLogin_ ? loginItem_->registerItem() : loginItem_->unregisterItem();
  // A failure is only logged; launchOnLogin_ keeps the user's choice until a later sync compares
  // it with the entry.
  if (!result) qCCritical(lcShell).noquote() << QStringLiteral("Failed to update login item: ") + result.error();
}

void PreferencesManager::syncLoginItem() {
  if (!loginItem_) return;
  const auto status = loginItem_->status();
  // Tells a choice already made from a first launch. The field cannot show this, since it is true
  // by default.
  const bool stored = userDefaults_->status() != QSettings::FormatError && userDefaults_->contains(kLaunchOnLogin);
  // Keeps the setLaunchOnLogin() calls below from registering or removing the item whose state
  // they are copying.
  isSyncingLoginItem_ = true;
  switch (status) {
    case LoginItemService::Status::notRegistered:
    case LoginItemService::Status::notFound:
      if (stored) {
        // The entry was removed or disabled elsewhere, and that wins over the stored true.
        if (launchOnLogin_) setLaunchOnLogin(false);
      } else {
        // The first launch: register, and remember that it was done, so
        // that a login item the user removes later stays removed.
        isSyncingLoginItem_ = false;
        updateLoginItem();
        // Written directly, since the value has not changed and needs no signal. With the key
        // present, the next sync takes the branch above.
        writeValue(kLaunchOnLogin, launchOnLogin_);
      }
      break;
    case LoginItemService::Status::enabled:
      // An enabled entry wins over a stored false in the same way.
      if (!launchOnLogin_) setLaunchOnLogin(true);
      break;
    // Neither on nor off yet, so the preference is left alone.
    case LoginItemService::Status::requiresApproval:
      break;
  }
  isSyncingLoginItem_ = false;
}

}  // namespace kestrella_ui
