#pragma once
// The system's accessibility display options, mirrored as flags a view
// model can follow without asking each time: reduce motion, reduce
// transparency and increase contrast. On this system they come from the
// desktop portal's settings (org.freedesktop.portal.Settings over the
// session bus); without a portal all three are false. Main thread only.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

namespace kestrella_ui {

struct AccessibilityOptions {
  bool reduceMotion = false;
  bool reduceTransparency = false;
  bool increaseContrast = false;
  bool operator==(const AccessibilityOptions&) const = default;
};

// Where the options come from; `changed` is the change notification.
class AccessibilitySource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  virtual AccessibilityOptions read() = 0;
  // Hands the options to `done` on this thread, at once or once they have
  // been read; the default reads at once.
  virtual void readAsync(std::function<void(AccessibilityOptions)> done) { done(read()); }

 signals:
  void changed();
};

// The portal's values as read (none when the portal has no such key):
// enable-animations false reduces motion; high-contrast true or the
// appearance contrast 1 increases contrast. Reduced transparency has no
// setting here and stays false.
AccessibilityOptions optionsFromPortal(const std::optional<QVariant>& enableAnimations,
                                       const std::optional<QVariant>& highContrast,
                                       const std::optional<QVariant>& contrast);

// The desktop portal on a bus (the session bus unless told otherwise).
class PortalAccessibilitySource : public AccessibilitySource {
  Q_OBJECT

 public:
  explicit PortalAccessibilitySource(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  // Blocks for each of the three settings.
  AccessibilityOptions read() override;
  // Asks for the three settings at once and answers when all three have
  // answered or timed out, without blocking the thread.
  void readAsync(std::function<void(AccessibilityOptions)> done) override;

 private slots:
  // SettingChanged(namespace, key, value).
  void onSettingChanged(const QDBusMessage& message);

 private:
  std::optional<QVariant> readSetting(const QString& ns, const QString& key);

  QDBusConnection bus_;
};

// Options a test sets; announce() is the change notification.
class FakeAccessibilitySource : public AccessibilitySource {
  Q_OBJECT

 public:
  using AccessibilitySource::AccessibilitySource;
  AccessibilityOptions options;
  int reads = 0;
  AccessibilityOptions read() override {
    ++reads;
    return options;
  }
  void announce() { emit changed(); }
};

class AccessibilityPreferences : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool reduceMotion READ reduceMotion NOTIFY reduceMotionChanged)
  Q_PROPERTY(bool reduceTransparency READ reduceTransparency NOTIFY reduceTransparencyChanged)
  Q_PROPERTY(bool increaseContrast READ increaseContrast NOTIFY increaseContrastChanged)

 public:
  // The one instance of the process, on the portal, made on first use.
  static AccessibilityPreferences& shared();

  // Asks the source at once and again after each of its change
  // notifications (in a later turn of the event loop). The options are
  // false until the first answer; an answer to an earlier request that
  // arrives after a later one is dropped.
  explicit AccessibilityPreferences(std::unique_ptr<AccessibilitySource> source, QObject* parent = nullptr);

  bool reduceMotion() const { return options_.reduceMotion; }
  bool reduceTransparency() const { return options_.reduceTransparency; }
  bool increaseContrast() const { return options_.increaseContrast; }

  // Reads the three options and assigns each, announcing every one, also
  // when it did not change (once the source has answered).
  void refresh();

 signals:
  void reduceMotionChanged();
  void reduceTransparencyChanged();
  void increaseContrastChanged();

 private:
  void apply(const AccessibilityOptions& read);

  std::unique_ptr<AccessibilitySource> source_;
  AccessibilityOptions options_;
  quint64 requests_ = 0;
};

}  // namespace kestrella_ui
