/*
 * Reads the desktop's animation and contrast settings from the settings portal over D-Bus and
 * turns them into accessibility options. The source asks for three settings, either blocking one
 * after another or all at once, and optionsFromPortal() folds whatever was answered into one
 * result. When the portal announces a change to one of the three, the source emits changed() and
 * AccessibilityPreferences reads all of them again. Refreshes are numbered, and only the answer to
 * the newest one is applied.
 */
#include "kestrella_ui/state/accessibility_preferences.hpp"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QPointer>

#include <array>

namespace kestrella_ui {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kInterfaceNs = QStringLiteral("org.gnome.desktop.interface");
const QString kA11yNs = QStringLiteral("org.gnome.desktop.a11y.interface");
const QString kAppearanceNs = QStringLiteral("org.freedesktop.appearance");
const QString kEnableAnimations = QStringLiteral("enable-animations");
const QString kHighContrast = QStringLiteral("high-contrast");
const QString kContrast = QStringLiteral("contrast");

// A portal call that does not answer within this leaves the option false.
constexpr int kCallTimeoutMs = 1000;

// The portal's Read wraps the value in a variant, some versions twice.
QVariant unwrap(QVariant value) {
  // A bool inside two variants is bare after two passes, and the third pass finds nothing to peel
  // and stops. The bound ends the loop for deeper nesting too, which then comes back partly
  // wrapped.
  for (int depth = 0; depth < 3; ++depth) {
    if (value.canConvert<QDBusVariant>() && value.metaType() == QMetaType::fromType<QDBusVariant>()) {
      value = value.value<QDBusVariant>().variant();
    } else if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
      const auto argument = value.value<QDBusArgument>();
      if (argument.currentType() != QDBusArgument::VariantType) break;
      QDBusVariant inner;
      argument >> inner;
      value = inner.variant();
    } else {
      break;
    }
  }
  return value;
}

}  // namespace

// A value that is absent or of an unexpected type leaves its option at the default, so a failed
// read never switches anything on. Motion is inverted: enable-animations false gives reduceMotion
// true.
AccessibilityOptions optionsFromPortal(const std::optional<QVariant>& enableAnimations,
                                       const std::optional<QVariant>& highContrast,
                                       const std::optional<QVariant>& contrast) {
  AccessibilityOptions options;
  // The exact type is required because QVariant would also convert a string or a number to bool,
  // and such a value is not taken as an answer.
  if (enableAnimations && enableAnimations->metaType() == QMetaType::fromType<bool>()) {
    options.reduceMotion = !enableAnimations->toBool();
  }
  if (highContrast && highContrast->metaType() == QMetaType::fromType<bool>() && highContrast->toBool()) {
    options.increaseContrast = true;
  }
  // Either contrast setting can switch the option on, and neither switches it off again: with
  // high-contrast true and contrast 0 the result stays true. Only the value 1 counts here.
  if (contrast && contrast->canConvert<uint>()) {
    bool ok = false;
    if (contrast->toUInt(&ok) == 1 && ok) options.increaseContrast = true;
  }
  return options;
}

PortalAccessibilitySource::PortalAccessibilitySource(QDBusConnection bus, QObject* parent)
    : AccessibilitySource(parent), bus_(std::move(bus)) {
  if (!bus_.isConnected()) return;
  // The slot takes the whole message, so onSettingChanged() checks the arguments itself. If the
  // subscription fails, reading still works and only live changes are missed.
  if (!bus_.connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                    SLOT(onSettingChanged(QDBusMessage)))) {
    qWarning("accessibility: cannot follow the portal's SettingChanged");
  }
}

std::optional<QVariant> PortalAccessibilitySource::readSetting(const QString& ns, const QString& key) {
  if (!bus_.isConnected()) return std::nullopt;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
  call << ns << key;
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
  return unwrap(reply.arguments().constFirst());
}

// Three blocking calls in a row: with a portal that does not answer, the caller can wait for about
// three seconds, 1000 ms for each setting.
AccessibilityOptions PortalAccessibilitySource::read() {
  return optionsFromPortal(readSetting(kInterfaceNs, kEnableAnimations), readSetting(kA11yNs, kHighContrast),
                           readSetting(kAppearanceNs, kContrast));
}

// Without a bus, done runs before this method returns; otherwise it runs later from the event
// loop, once all three calls have finished. The watchers are children of this object, so
// destroying it first means done is not called.
void PortalAccessibilitySource::readAsync(std::function<void(AccessibilityOptions)> done) {
  if (!bus_.isConnected()) {
    done(optionsFromPortal(std::nullopt, std::nullopt, std::nullopt));
    return;
  }
  // Shared by the three callbacks, which keep it alive after this method has returned.
  struct Pending {
    std::array<std::optional<QVariant>, 3> values;
    int left = 3;
    std::function<void(AccessibilityOptions)> done;
  };
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  const std::array<std::pair<QString, QString>, 3> settings{
      {{kInterfaceNs, kEnableAnimations}, {kA11yNs, kHighContrast}, {kAppearanceNs, kContrast}}};
  for (std::size_t i = 0; i < settings.size(); ++i) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("Read"));
    call << settings[i].first << settings[i].second;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    // The captured index puts each answer in its own place, whatever order the replies arrive in.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [pending, i](QDBusPendingCallWatcher* finished) {
      finished->deleteLater();
      const QDBusMessage reply = finished->reply();
      if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        pending->values[i] = unwrap(reply.arguments().constFirst());
      }
      // Failed and timed-out calls are counted as well; otherwise one missing answer would hold
      // back the other two.
      if (--pending->left == 0) {
        pending->done(optionsFromPortal(pending->values[0], pending->values[1], pending->values[2]));
      }
    });
  }
}

void PortalAccessibilitySource::onSettingChanged(const QDBusMessage& message) {
  const QList<QVariant> arguments = message.arguments();
  if (arguments.size() < 2) return;
  const QString ns = arguments.at(0).toString();
  const QString key = arguments.at(1).toString();
  // Namespace and key must match as a pair. The new value in the message is not used, since a
  // change leads to a complete read.
  const bool ours = (ns == kInterfaceNs && key == kEnableAnimations) || (ns == kA11yNs && key == kHighContrast) ||
                    (ns == kAppearanceNs && key == kContrast);
  if (ours) emit changed();
}

AccessibilityPreferences& AccessibilityPreferences::shared() {
  // Made once, thread-safely, and kept until the process ends.
  static AccessibilityPreferences* instance =
      new AccessibilityPreferences(std::make_unique<PortalAccessibilitySource>());
  return *instance;
}

AccessibilityPreferences::AccessibilityPreferences(std::unique_ptr<AccessibilitySource> source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {
  // Each notification refreshes in a turn of its own, so refreshes never
  // overlap.
  connect(source_.get(), &AccessibilitySource::changed, this, &AccessibilityPreferences::refresh, Qt::QueuedConnection);
  // With no bus the answer is applied right here, inside the constructor, before anyone can have
  // connected to the signals.
  refresh();
}

void AccessibilityPreferences::refresh() {
  // If request 2 starts while request 1 is still out, requests_ is 2 and the answer to 1 is
  // dropped, even when it arrives last.
  const quint64 request = ++requests_;
  QPointer<AccessibilityPreferences> self(this);
  source_->readAsync([self, request](AccessibilityOptions read) {
    if (self && request == self->requests_) self->apply(read);
  });
}

// All three signals go out on every refresh, changed or not. The options are written one by one,
// so a receiver of the first signal still sees the previous values of the other two.
void AccessibilityPreferences::apply(const AccessibilityOptions& read) {
  options_.reduceMotion = read.reduceMotion;
  emit reduceMotionChanged();
  options_.reduceTransparency = read.reduceTransparency;
  emit reduceTransparencyChanged();
  options_.increaseContrast = read.increaseContrast;
  emit increaseContrastChanged();
}

}  // namespace kestrella_ui
