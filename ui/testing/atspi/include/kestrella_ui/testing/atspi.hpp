#pragma once
// Assistive technology's view of a running program, for tests: a private
// session bus, the accessibility bus it starts on demand (the system's
// at-spi-bus-launcher and registry), and a client that walks a program's
// tree of elements the way a screen reader does: role, name, description,
// states, value, text and actions, over D-Bus.
//
// The program under test needs DBUS_SESSION_BUS_ADDRESS (sessionEnv()),
// a platform with an accessibility bridge (xcb) and
// QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.

#include <QDBusConnection>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace kestrella_ui::testing {

// A session bus of the test's own (dbus-daemon --session). Empty address
// when dbus-daemon could not start.
class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  QString address() const { return address_; }
  // The environment entries a program needs to use this bus.
  std::vector<std::string> env() const;

 private:
  QProcess daemon_;
  QString address_;
};

// One element: its bus name and object path.
struct AtspiRef {
  QString service;
  QString path;
  bool operator==(const AtspiRef&) const = default;
  bool isNull() const { return service.isEmpty() || path == QStringLiteral("/org/a11y/atspi/null"); }
};

// What a walk reads of one element.
struct AtspiElement {
  AtspiRef ref;
  QString role;  // the role's name, e.g. "slider", "push button"
  QString name;
  QString description;
  QStringList states;      // e.g. "enabled", "showing", "checked"
  QStringList interfaces;  // e.g. "org.a11y.atspi.Value"
  int depth = 0;

  bool has(const QString& state) const { return states.contains(state); }
  bool implements(const QString& iface) const { return interfaces.contains(QStringLiteral("org.a11y.atspi.") + iface); }
};

class Atspi {
 public:
  // Connects to the accessibility bus of the session bus at `sessionAddress`
  // (asking the session for it starts the launcher). Check connected().
  explicit Atspi(const QString& sessionAddress);
  ~Atspi();

  bool connected() const { return connected_; }

  // The root element of the application named `name`, once it has
  // registered with the accessibility registry.
  std::optional<AtspiRef> application(const QString& name, std::chrono::milliseconds limit);

  QList<AtspiRef> children(const AtspiRef& ref);
  AtspiElement read(const AtspiRef& ref, int depth = 0);
  // Every element under `root` (itself first), depth first.
  std::vector<AtspiElement> walk(const AtspiRef& root, int maxDepth = 64);

  std::optional<double> currentValue(const AtspiRef& ref);
  bool setCurrentValue(const AtspiRef& ref, double value);
  // The element's text (Text interface), whole.
  QString text(const AtspiRef& ref);
  QStringList actions(const AtspiRef& ref);
  bool doAction(const AtspiRef& ref, const QString& action);
  // On the screen.
  QRect extents(const AtspiRef& ref);

  // Waits until `walk(root)` holds an element `pick` accepts; that element.
  std::optional<AtspiElement> waitFor(const AtspiRef& root, const std::function<bool(const AtspiElement&)>& pick,
                                      std::chrono::milliseconds limit);

 private:
  QDBusConnection bus_;
  QString connectionName_;
  bool connected_ = false;
};

}  // namespace kestrella_ui::testing
