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
#include <QDBusMessage>
#include <QObject>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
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

// One event a reader receives: its kind ("object:state-changed:focused",
// "focus:"), its first detail (1: the state was set) and its source.
struct AtspiEvent {
  QString kind;
  int detail1 = 0;
  AtspiRef source;
};

// Receives the events of the accessibility bus (the connection's own
// subscription); Atspi keeps them until they are taken.
class AtspiEventSink : public QObject {
  Q_OBJECT
 public:
  std::vector<AtspiEvent> events;
 public slots:
  void onEvent(const QDBusMessage& message);
};

// One signal an application sent to the accessibility bus, as it came.
struct AtspiSignal {
  AtspiRef source;  // the sender and the element's path
  QString iface;    // e.g. "org.a11y.atspi.Event.Object"
  QString member;   // e.g. "StateChanged"
  QString detail;   // e.g. "focused"
};

// Collects the signals of the accessibility bus (see Atspi::listenToSignals()).
class AtspiSignalSink : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  std::vector<AtspiSignal> signals_;
 public slots:
  void onSignal(const QDBusMessage& message);
};

class Atspi {
 public:
  // Connects to the accessibility bus of the session bus at `sessionAddress`
  // (asking the session for it starts the launcher), trying again until
  // `limit` has passed. Check connected(); error() says what failed last.
  explicit Atspi(const QString& sessionAddress, std::chrono::milliseconds limit = std::chrono::seconds(60));
  ~Atspi();

  bool connected() const { return connected_; }
  QString error() const { return error_; }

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

  // Registers for `events` with the registry as a screen reader does
  // ("object:state-changed:focused", "object:state-changed:selected",
  // "focus:"): only then does a program's bridge send them. The events
  // received from then on are kept until taken.
  bool listen(const QStringList& events);
  // The events received so far (the bus is read for `settle` first), in
  // order; they are not kept.
  std::vector<AtspiEvent> takeEvents(std::chrono::milliseconds settle = std::chrono::milliseconds(200));

  // A reader's registration with the registry: from then on every
  // application sends `event` (e.g. "object:state-changed:focused") to the
  // bus. The registration lasts until deregistered or until this client
  // leaves the bus.
  bool registerEvent(const QString& event);
  bool deregisterEvent(const QString& event);
  // Receives the events a reader receives (object, focus and window
  // events); takeEvents() hands over those received so far.
  void listenToSignals();
  std::vector<AtspiSignal> takeSignals();

  // Waits until `walk(root)` holds an element `pick` accepts; that element.
  std::optional<AtspiElement> waitFor(const AtspiRef& root, const std::function<bool(const AtspiElement&)>& pick,
                                      std::chrono::milliseconds limit);

 private:
  QDBusConnection bus_;
  QString connectionName_;
  bool connected_ = false;
  QString error_;
  std::unique_ptr<AtspiEventSink> sink_;
  std::unique_ptr<AtspiSignalSink> signalSink_;
};

}  // namespace kestrella_ui::testing
